#pragma once
// The read and write notices of one non-blocking descriptor, delivered from
// the event loop. Both start switched off; the owner switches them as a
// bounded pipe wants them: read on only while its consumer has room (so a
// full consumer pushes back on the source instead of growing a buffer),
// write on only while data waits (a writable descriptor would otherwise
// wake the loop on every pass).
//
// The watch may end from inside one of its own notices (a handler deleting
// the port or closing the link): Reset() silences the notifiers at once and
// deletes them only once control is back in the loop.

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace fd {

class Notifiers {
public:
    Notifiers() = default;
    ~Notifiers() { Reset(); }
    Notifiers(const Notifiers&) = delete;
    Notifiers& operator=(const Notifiers&) = delete;

    // Starts watching fd, both notices off; an earlier watch ends first.
    // The callbacks run with `context` as the receiving object.
    void Watch(int fd, QObject* context, std::function<void()> onReadable, std::function<void()> onWritable);
    // Ends the watch; nothing is called after it returns.
    void Reset();

    // Switches the two notices; ignored while nothing is watched.
    void Enable(bool read, bool write);
    void Silence() { Enable(false, false); }

private:
    QSocketNotifier* read_ = nullptr;
    QSocketNotifier* write_ = nullptr;
};

}  // namespace fd
