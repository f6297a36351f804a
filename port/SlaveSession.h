#pragma once
// Descriptors of a pty slave that no watch of the slave's node sees.
//
// An open of /dev/pts/N queues an inotify event on that node, one the
// kernel may merge with an application's open queued just before it; an
// open of /dev/tty queues its events on /dev/tty instead, and gives a
// descriptor of the caller's controlling terminal. So a small child process
// of its own session, whose controlling terminal is the slave, opens
// /dev/tty whenever asked and passes the descriptor back over a socket pair.
// Such a descriptor counts toward the slave's holders like any other (the
// master shows no hang-up while it is open), and acts on the same terminal.
//
// The child only waits for requests: it ignores the terminal's signals (a
// signal character the device sends while an application set ISIG), and
// ends when the socket closes, when the program ends (its death signal), or
// when it is killed. A session leader leaving a pty as its controlling
// terminal does not hang it up. While the slave is the child's controlling
// terminal, no application can make it its own.

#include "platform/Fd.h"

#include <QString>
#include <sys/types.h>
#include <utility>

class SlaveSession {
public:
    SlaveSession() = default;
    ~SlaveSession() { Stop(); }
    SlaveSession(const SlaveSession&) = delete;
    SlaveSession& operator=(const SlaveSession&) = delete;
    SlaveSession(SlaveSession&& o) noexcept : link_(std::move(o.link_)), child_(std::exchange(o.child_, -1)) {}
    // Ends this one's child, and takes the other's.
    SlaveSession& operator=(SlaveSession&& o) noexcept
    {
        if (this != &o) {
            Stop();
            link_ = std::move(o.link_);
            child_ = std::exchange(o.child_, -1);
        }
        return *this;
    }

    // Starts the child for the terminal that `slave` is a descriptor of (a
    // pty slave that is nobody's controlling terminal); an earlier child
    // ends first. On failure returns "call: errno text" and runs no child.
    QString Start(int slave);
    // Ends the child and waits for it; nothing when none runs.
    void Stop();
    bool Running() const { return link_.Valid(); }

    // A new descriptor of the terminal (read-only, non-blocking,
    // close-on-exec), for its settings, queues and lock. Invalid on
    // failure, errno telling why: EBUSY, an exclusive lock (TIOCEXCL) that
    // the child may not pass; EIO or ENXIO, the terminal was hung up and is
    // no longer the child's; ECHILD, no child answers.
    fd::UniqueFd Open() const;

private:
    fd::UniqueFd link_;  // our end of the socket pair
    pid_t child_ = -1;
};
