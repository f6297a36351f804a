#pragma once
// Pseudo-terminals and terminal settings, as the port control needs them.
// termios calls on a pty master act on its slave.

#include "platform/Fd.h"

#include <QString>
#include <cstdint>

namespace pty {

struct Pty {
    fd::UniqueFd master;  // O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC
    QString slave;        // /dev/pts/N
};

// A new pty in raw 8N1 mode with echo off, whose slave has been opened and
// closed once so that the master reports POLLHUP from the start while nobody
// holds the slave (a fresh master reports nothing until a first close).
// On failure returns "call: errno text" and leaves `out` alone; else empty.
QString Open(Pty& out);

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

}  // namespace pty
