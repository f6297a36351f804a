#pragma once
// What applications do to a created port's line settings and queues,
// learnt from its pty master in packet mode (TIOCPKT) with EXTPROC in the
// slave's local flags:
//  - every tcsetattr of an application, also one that changes nothing or
//    clears EXTPROC, sets TIOCPKT_IOCTL; the new settings are then read
//    through the master. The port's own tcsetattr (EXTPROC put back) sets
//    it too: only a change of the line settings counts.
//  - tcflush sets TIOCPKT_FLUSHREAD for the application's input queue
//    (bytes the port wrote that it had not read), TIOCPKT_FLUSHWRITE for
//    its output queue (bytes it wrote that the port had not read); the
//    kernel has dropped those bytes by then.
//  - the kernel ORs status bits together until the master is read, so what
//    several calls did between two reads comes as one.
// A status is read before any data queued at that moment, also data the
// application wrote before the call: the kernel keeps no order between them.
//
// EXTPROC also tells the slave's line discipline that input processing is
// done elsewhere: while it is set, what the port writes reaches the
// application unprocessed whatever its settings ask (no canonical lines,
// echo, ICRNL, ISIG or IXON). Output processing (OPOST) is unchanged.
//
// The owner reads the master; this class only splits off the status bytes
// and says what they mean. No call throws.

#include "platform/Pty.h"

#include <QString>

class LineWatch {
public:
    struct Events {
        bool settings = false;     // the line settings differ from the last ones seen
        bool purgeInput = false;   // TIOCPKT_FLUSHREAD
        bool purgeOutput = false;  // TIOCPKT_FLUSHWRITE
    };

    // Turns packet mode and EXTPROC on for `master`, which is not in packet
    // mode yet (the first, or one that replaces it), and notes its line
    // settings. On failure returns
    // "call: errno text", leaves this watch as it was and `master` out of
    // packet mode (EXTPROC may stay set); else empty.
    QString Start(int master);
    // Packet mode and EXTPROC off, statuses not taken dropped. False when
    // the master stays in packet mode (errno tells why); a failure to clear
    // EXTPROC is ignored.
    bool Stop(int master);
    // Forgets a master that was closed, without touching it.
    void Forget();
    bool On() const { return on_; }

    // The first byte of one read of the master: true when the read was a
    // status (noted for Take), false when data follow it.
    bool Status(char first)
    {
        if (first == 0)  // TIOCPKT_DATA
            return false;
        status_ |= static_cast<unsigned char>(first);
        return true;
    }

    // After the port flushed the slave's input itself: takes the status
    // that raised, so that it is no application's purge.
    void AbsorbOwnFlush(int master);

    // What the statuses noted since the last call mean. Puts EXTPROC back
    // when an application cleared it; when that fails, later changes go
    // unseen until an application sets it again.
    Events Take(int master);

private:
    bool on_ = false;
    unsigned char status_ = 0;
    pty::Line last_;
};
