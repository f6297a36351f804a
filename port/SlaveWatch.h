#pragma once
// Notices an application opening or closing a pty slave without polling:
// inotify IN_OPEN and IN_CLOSE_* on the slave's node. The owner confirms
// with the master's hang-up state what the notice means (inotify alone
// cannot tell the last close from any other).

#include "platform/Fd.h"
#include "platform/Notifiers.h"

#include <QObject>
#include <QString>
#include <functional>

class SlaveWatch {
public:
    // onChange runs from the event loop, with `context` as the receiver,
    // after opens or closes of the watched slave; sawOpen tells whether an
    // open was among them.
    SlaveWatch(QObject* context, std::function<void(bool sawOpen)> onChange);
    SlaveWatch(const SlaveWatch&) = delete;
    SlaveWatch& operator=(const SlaveWatch&) = delete;

    // Watches `slave` from now on in place of the node watched so far,
    // starting inotify on first use. On failure returns "call: errno text"
    // and keeps the earlier watch; else empty.
    QString Follow(const QString& slave);
    // Ends the watch; may be called from inside onChange.
    void Stop();

private:
    void OnReadable();

    QObject* context_;
    std::function<void(bool)> onChange_;
    fd::UniqueFd inotify_;
    int watch_ = -1;
    fd::Notifiers notices_;
};
