/*
 * Wraps the POSIX pty and termios calls the port control uses. Open makes a master, sets it raw or
 * copies another terminal's settings, and opens the slave itself. The other helpers each read or
 * change settings with one tcgetattr/tcsetattr pair or read the master's packet-mode status byte.
 * No state is kept between calls.
 */
#include "platform/Pty.h"

#include "platform/Files.h"
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace pty {

namespace {
// Maps termios speed constants to bits per second; any constant not listed, B0 included, gives 0,
// which callers take as no usable speed.
std::int32_t SpeedToBps(speed_t s)
{
    switch (s) {
    case B50: return 50;
    case B75: return 75;
    case B110: return 110;
    case B134: return 134;
    case B150: return 150;
    case B200: return 200;
    case B300: return 300;
    case B600: return 600;
    case B1200: return 1200;
    case B1800: return 1800;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    case B460800: return 460800;
    case B500000: return 500000;
    case B576000: return 576000;
    case B921600: return 921600;
    case B1000000: return 1000000;
    case B1152000: return 1152000;
    case B1500000: return 1500000;
    case B2000000: return 2000000;
    case B2500000: return 2500000;
    case B3000000: return 3000000;
    case B3500000: return 3500000;
    case B4000000: return 4000000;
    default: return 0;
    }
}

// The one get/modify/set of terminal settings. False when the terminal
// refuses either step (errno tells why).
template <class F>
bool Change(int fd, F&& change)
{
    termios t {};
    if (::tcgetattr(fd, &t) != 0)
        return false;
    change(t);
    return fd::RetryEintr([&] { return ::tcsetattr(fd, TCSANOW, &t); }) == 0;
}

void Raw(termios& t)
{
    ::cfmakeraw(&t);
    // cfmakeraw already clears size and parity; these masks also drop two stop bits and hardware
    // flow control, then set 8 data bits, the receiver on and modem lines ignored.
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    // VMIN 1 with VTIME 0: a read waits for at least one byte, with no inter-byte timer.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

}  // namespace

bool MakeRaw(int fd) { return Change(fd, Raw); }

QString Open(Pty& out, int like)
{
    // O_NONBLOCK lets the event loop watch the master; O_NOCTTY keeps it from becoming the
    // controlling terminal.
    fd::UniqueFd m(fd::RetryEintr([] { return ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }));
    if (!m.Valid())
        return fd::ErrorText("posix_openpt", errno);
    if (::grantpt(m.Get()) != 0)
        return fd::ErrorText("grantpt", errno);
    if (::unlockpt(m.Get()) != 0)
        return fd::ErrorText("unlockpt", errno);
    char name[128];
    if (const int e = ::ptsname_r(m.Get(), name, sizeof name); e != 0)
        return fd::ErrorText("ptsname_r", e);
    termios from {};
    // A negative `like`, or one whose settings cannot be read, falls back to the default raw setup
    // instead of failing.
    const bool copy = like >= 0 && ::tcgetattr(like, &from) == 0;
    const bool set = Change(m.Get(), [&](termios& t) {
        if (copy) {
            t = from;
            return;
        }
        // A new port starts at 9600 bits per second, as a serial port
        // usually does, so a program that never sets a speed sees a familiar one.
        Raw(t);
        ::cfsetispeed(&t, B9600);
        ::cfsetospeed(&t, B9600);
    });
    if (!set)
        return fd::ErrorText("tcsetattr", errno);
    // DecodeFileName turns the kernel's name into a QString; OpenSlave reverses it with
    // EncodeFileName to reopen the same path.
    const QString slave = DecodeFileName(name);
    fd::UniqueFd s = OpenSlave(slave);
    if (!s.Valid())
        return fd::ErrorText("open(pty slave)", errno);
    out.master = std::move(m);
    out.own = std::move(s);
    out.slave = slave;
    return {};
}

fd::UniqueFd OpenSlave(const QString& path)
{
    const QByteArray name = EncodeFileName(path);
    return fd::UniqueFd(fd::RetryEintr([&] { return ::open(name.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }));
}

bool ClearForNextOpen(int slave, bool unlock)
{
    // TCIFLUSH on the slave also empties its flip buffer; the same flush
    // through the master (TCSAFLUSH) misses bytes still in transit.
    if (fd::RetryEintr([&] { return ::tcflush(slave, TCIFLUSH); }) != 0)
        return false;
    // TIOCNXCL is tried only when `unlock` is set, and only after the flush succeeded.
    return !unlock || ::ioctl(slave, TIOCNXCL) == 0;
}

bool HungUp(int fd)
{
    pollfd p {fd, POLLIN, 0};
    // A timeout of 0 makes this a snapshot; POLLHUP appears in revents even though only POLLIN was
    // asked for.
    return fd::RetryEintr([&] { return ::poll(&p, 1, 0); }) > 0 && (p.revents & POLLHUP);
}

std::int32_t OutputBaud(int fd)
{
    termios t {};
    return ::tcgetattr(fd, &t) == 0 ? SpeedToBps(::cfgetospeed(&t)) : 0;
}

double UartBytesPerSecond(int fd)
{
    termios t {};
    if (::tcgetattr(fd, &t) != 0)
        return 0;
    // Example: CS8, no parity, one stop bit at 9600 gives 1+8+1 = 10 bits per character, so 960
    // bytes per second; at B0 the speed maps to 0 and so does the result.
    int bits = 1;  // start bit
    switch (t.c_cflag & CSIZE) {
    case CS5: bits += 5; break;
    case CS6: bits += 6; break;
    case CS7: bits += 7; break;
    default: bits += 8; break;
    }
    if (t.c_cflag & PARENB)
        bits += 1;
    bits += (t.c_cflag & CSTOPB) ? 2 : 1;
    return double(SpeedToBps(::cfgetospeed(&t))) / bits;
}

bool ReadLine(int fd, Line& out)
{
    termios t {};
    if (::tcgetattr(fd, &t) != 0)
        return false;
    out.baud = SpeedToBps(::cfgetospeed(&t));
    out.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
    out.rtscts = t.c_cflag & CRTSCTS;
    out.xonxoff = t.c_iflag & (IXON | IXOFF);
    return true;
}

ModemFlags ReadModemFlags(int fd)
{
    termios t {};
    if (::tcgetattr(fd, &t) != 0)
        return {};
    return {::cfgetospeed(&t) == B0, bool(t.c_cflag & HUPCL)};
}

bool SetExtproc(int fd, bool on)
{
    termios t {};
    if (::tcgetattr(fd, &t) != 0)
        return false;
    if (bool(t.c_lflag & EXTPROC) == on)
        return true;
    // Written back as just read: an application's tcsetattr that comes
    // between the two calls is lost, so keep them together.
    t.c_lflag = on ? (t.c_lflag | EXTPROC) : (t.c_lflag & ~tcflag_t(EXTPROC));
    return fd::RetryEintr([&] { return ::tcsetattr(fd, TCSANOW, &t); }) == 0;
}

bool SetPacketMode(int master, bool on)
{
    int value = on ? 1 : 0;
    return ::ioctl(master, TIOCPKT, &value) == 0;
}

unsigned char TakeStatus(int master)
{
    // With one byte of room, a data packet yields only its TIOCPKT_DATA header (0), so no data is
    // consumed; a status packet yields its status byte. Any read that does not return exactly one
    // byte gives 0.
    unsigned char status = TIOCPKT_DATA;
    return fd::RetryEintr([&] { return ::read(master, &status, 1); }) == 1 ? status : 0;
}

}  // namespace pty
