#pragma once
// Pseudo-terminals and terminal settings, as the port control needs them.
// termios calls on a pty master act on its slave.

#include "platform/Fd.h"

#include <QString>
#include <cstdint>

namespace pty {

struct Pty {
    fd::UniqueFd master;  // O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC
    fd::UniqueFd own;     // the slave, held open by its maker and never read
    QString slave;        // /dev/pts/N
};

// A new pty in raw 8N1 mode at 9600 with echo off, or with the settings of
// the terminal `like` when one is given, and its slave opened as `own`.
// While `own` is open, the kernel keeps the slave's settings, the input
// queued for it and its exclusive lock across every other close (the last
// two are for ClearForNextOpen to drop), and the master reports no hang-up.
// On failure returns "call: errno text" and leaves `out` alone; else empty.
QString Open(Pty& out, int like = -1);

// Opens a pty slave as Pty::own is opened. Invalid on failure (errno tells
// why; EBUSY: another process set an exclusive lock).
fd::UniqueFd OpenSlave(const QString& path);

// Through a descriptor of the slave, leaves it as a serial port's last
// close would for the next open: the bytes queued for its readers (in the
// line discipline and still in transit from the master) dropped, and with
// `unlock` its exclusive lock (TIOCEXCL) cleared. Neither can be done
// through the master. False when the terminal refuses (errno tells why).
bool ClearForNextOpen(int slave, bool unlock);

// Raw 8N1, echo off, VMIN 1 / VTIME 0, receiver on, modem lines ignored;
// the speed is kept. False when the terminal refuses (errno tells why).
bool MakeRaw(int fd);

// True when the terminal reports POLLHUP now (for a master: no process
// holds its slave open, once it has been opened and closed). Never blocks.
bool HungUp(int fd);

// The output speed in bits per second; 0 for B0, an unknown speed, or when
// the settings cannot be read.
std::int32_t OutputBaud(int fd);

// Bytes per second a UART moves at the output speed and the frame set now
// (start bit, data bits, parity bit, stop bits); 0 when the speed is 0.
double UartBytesPerSecond(int fd);

// What a serial link carries of the settings an application made (a pty
// forces 8 data bits and no parity, so those are not among them).
struct Line {
    std::int32_t baud = 0;  // as OutputBaud
    int stopBits = 1;       // 1 or 2 (CSTOPB)
    bool rtscts = false;    // CRTSCTS
    bool xonxoff = false;   // IXON or IXOFF
    bool operator==(const Line&) const = default;
};

// Reads the settings into `out`. False when they cannot be read (errno
// tells why); `out` is left alone then.
bool ReadLine(int fd, Line& out);

// What the settings say of the modem lines: the speed is B0 (hang up), and
// HUPCL (drop them at the last close). Both false when they cannot be read.
struct ModemFlags {
    bool b0 = false;
    bool hupcl = false;
};
ModemFlags ReadModemFlags(int fd);

// Sets or clears EXTPROC in the local flags (of a slave, through its
// master), the other settings as they are; writes nothing when the flag is
// already so. False when the terminal refuses (errno tells why).
bool SetExtproc(int fd, bool on);

// Packet mode (TIOCPKT) on a master. While it is on, every read of the
// master gives one packet: TIOCPKT_DATA (0) followed by data, or a status
// byte alone (TIOCPKT_FLUSHREAD, TIOCPKT_IOCTL, ... ORed together since the
// last read). Turning it on drops any status noted before. False when the
// master refuses (errno tells why).
bool SetPacketMode(int master, bool on);

// Takes the status a master in packet mode holds for its next read,
// leaving the data queued behind it alone (a read of one byte carries a
// status or no data at all); 0 when there is none or the read fails.
unsigned char TakeStatus(int master);

}  // namespace pty
