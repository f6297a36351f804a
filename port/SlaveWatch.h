#pragma once
// Follows the opens and closes of a pty slave without polling: inotify
// IN_OPEN and IN_CLOSE_* on the slave's node, once per open file description
// (a dup or a fork shares one; the close comes when its last reference goes,
// also when the holder is killed, and just before the kernel lets go of the
// terminal). Failed opens, O_PATH opens and descriptors taken through a
// controlling terminal (/dev/tty, see SlaveSession.h) give none. Only the
// node is watched: the opens and closes of other terminals never reach here.
//
// The kernel merges an event into the one queued before it when both are
// alike and unread, so an open read here stands for one or more opens, a
// close for one or more closes: the count is what the events say, and may be
// below or above the true number of holders. (Watching the slave's directory
// too would keep two alike from ever being adjacent, but it carries every
// terminal's events.) The port keeps its sessions right by other means
// (VSPortLib_TLB.cpp, Settle):
// - its own descriptor comes through SlaveSession, so every event here is
//   an application's, and an open can never merge with one of the port's;
// - an open, merged or not, means a holder came: that is all a session's
//   start needs;
// - at each close the port lets its descriptor go and reads the master's
//   hang-up state, which the kernel sets when the slave's last descriptor
//   is released and clears in every open before the open's event is
//   queued. It reads it until no event came between the reading and the
//   next read of this queue: then nobody holds the slave (the count is put
//   back to 0), or someone does. An open read after the last close is a
//   holder that is still there; otherwise the port keeps its descriptor
//   let go and waits for the hang-up, which the master reports by itself
//   (a close's event comes just before the kernel releases the descriptor,
//   so a last close can be read before its hang-up shows).
// When the queue overflows, events are lost and the count with them
// (Change::overflow); the hang-up state tells then too.

#include "platform/Fd.h"
#include "platform/Notifiers.h"

#include <QObject>
#include <QString>
#include <functional>
#include <vector>

class SlaveWatch {
public:
    // What one read of the queue found.
    struct Change {
        // In order: true where the count rose above 0 (a first holder came),
        // false where it fell back to 0 or below (the last one went).
        std::vector<bool> steps;
        bool sawOpen = false;   // an open of the slave was among the events
        bool sawClose = false;  // a close was
        bool overflow = false;  // events were lost: the count is no longer known
        bool Empty() const { return !sawOpen && !sawClose && !overflow; }
    };

    // onChange runs from the event loop, with `context` as the receiver,
    // after each read of the queue that found anything.
    SlaveWatch(QObject* context, std::function<void(const Change&)> onChange);
    SlaveWatch(const SlaveWatch&) = delete;
    SlaveWatch& operator=(const SlaveWatch&) = delete;

    // Watches `slave` afresh: a new queue, whose count starts at `base`
    // (-1 when an open of the caller's own is about to come and must not
    // count). Events of the earlier watch that were not read are dropped.
    // On failure returns "call: errno text" and keeps the earlier watch.
    QString Follow(const QString& slave, int base = 0);
    // Ends the watch; may be called from inside onChange.
    void Stop();

    // Reads what is queued now and counts it, without calling onChange.
    Change Poll();
    // Holders as counted so far, and whether the last event counted was an
    // open (false before any).
    int Holders() const { return count_; }
    bool LastWasOpen() const { return lastOpen_; }
    // The count as the caller knows it to be now; the events read from here
    // on count from it.
    void SetHolders(int n) { count_ = n; }
    // Times the queue woke the event loop since Follow.
    int Notices() const { return noticeCount_; }

private:
    void OnReadable();

    QObject* context_;
    std::function<void(const Change&)> onChange_;
    fd::UniqueFd inotify_;
    int count_ = 0;  // opens minus closes since Follow, plus its base
    bool lastOpen_ = false;
    int noticeCount_ = 0;
    fd::Notifiers notices_;
};
