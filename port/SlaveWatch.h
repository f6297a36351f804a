#pragma once
// Counts the holders of a pty slave without polling: inotify IN_OPEN and
// IN_CLOSE_* on the slave's node come once per open file description (a dup
// or a fork shares one; the close comes when its last reference goes, also
// when the holder is killed). Failed opens and O_PATH opens give none.
//
// The kernel merges an event into the one queued before it when both are
// alike and unread, so two opens between two reads would count as one. The
// slave's directory is watched as well: each open or close then queues two
// events that differ, and no two alike are ever adjacent. When the queue
// overflows, events are lost and the count with them (Change::overflow).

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
        bool overflow = false;  // events were lost: the count is no longer known
    };

    // onChange runs from the event loop, with `context` as the receiver,
    // after each read of the queue (also for events of other nodes of the
    // slave's directory, with nothing in the Change).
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
    // Holders as counted so far.
    int Holders() const { return count_; }

private:
    void OnReadable();

    QObject* context_;
    std::function<void(const Change&)> onChange_;
    fd::UniqueFd inotify_;
    int node_ = -1;  // the watch of the slave's node; its directory's is not counted
    int count_ = 0;  // opens minus closes since Follow, plus its base
    fd::Notifiers notices_;
};
