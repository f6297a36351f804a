/*
 * Turns a pty master's packet mode and EXTPROC on and off, gathers the status bytes the owner
 * passes to Status() in status_, and turns them into Events in Take(), which reads the line
 * settings again only after TIOCPKT_IOCTL and compares them with last_.
 */
#include "port/LineWatch.h"

#include <cerrno>
#include <sys/ioctl.h>

QString LineWatch::Start(int master)
{
    if (!pty::SetPacketMode(master, true))
        return fd::ErrorText("ioctl(TIOCPKT)", errno);
    pty::Line now;
    // Reading the settings here gives last_ its first value, so a later tcsetattr that leaves them
    // unchanged raises no settings event.
    if (!pty::SetExtproc(master, true) || !pty::ReadLine(master, now)) {
        const int error = errno;
        pty::SetPacketMode(master, false);
        return fd::ErrorText("tcsetattr", error);
    }
    on_ = true;
    last_ = now;
    return {};
}

bool LineWatch::Stop(int master)
{
    if (!on_)
        return true;
    if (!pty::SetPacketMode(master, false))
        return false;
    pty::SetExtproc(master, false);
    Forget();
    return true;
}

void LineWatch::Forget()
{
    on_ = false;
    status_ = 0;
}

void LineWatch::AbsorbOwnFlush(int master)
{
    // Only FLUSHREAD is dropped; any other bits read with it, such as an application's
    // TIOCPKT_IOCTL, stay for Take().
    if (on_)
        status_ |= pty::TakeStatus(master) & ~TIOCPKT_FLUSHREAD;
}

LineWatch::Events LineWatch::Take(int master)
{
    const unsigned char status = status_;
    status_ = 0;
    Events e;
    e.purgeInput = status & TIOCPKT_FLUSHREAD;
    e.purgeOutput = status & TIOCPKT_FLUSHWRITE;
    if (status & TIOCPKT_IOCTL) {
        pty::SetExtproc(master, true);
        pty::Line now;
        if (pty::ReadLine(master, now) && now != last_) {
            last_ = now;
            e.settings = true;
        }
    }
    return e;
}
