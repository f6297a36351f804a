/*
 * Wraps read, write, send, recv, connect and close on raw descriptors: each I/O call retries EINTR
 * through RetryEintr, and Outcome sorts its return into done, try again or error.
 */
#include "platform/Fd.h"

#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace fd {

namespace {
// errno is read only when n is negative, right after the call, so nothing in between can change
// it.
IoResult Outcome(ssize_t n)
{
    if (n >= 0)
        return {IoResult::Done, n, 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return {IoResult::Again, 0, 0};
    return {IoResult::Error, 0, errno};
}
}  // namespace

IoResult Read(int fd, char* buf, size_t size)
{
    return Outcome(RetryEintr([&] { return ::read(fd, buf, size); }));
}

IoResult ReadAfter(int fd, char* first, char* buf, size_t size)
{
    // The first iovec takes exactly one byte and the second the rest, so a count of 1 means only
    // *first was filled.
    iovec parts[2] = {{first, 1}, {buf, size}};
    return Outcome(RetryEintr([&] { return ::readv(fd, parts, 2); }));
}

IoResult Write(int fd, const char* buf, size_t size)
{
    return Outcome(RetryEintr([&] { return ::write(fd, buf, size); }));
}

IoResult Send(int fd, const char* buf, size_t size)
{
    return Outcome(RetryEintr([&] { return ::send(fd, buf, size, MSG_NOSIGNAL | MSG_DONTWAIT); }));
}

IoResult Recv(int fd, char* buf, size_t size, int flags)
{
    return Outcome(RetryEintr([&] { return ::recv(fd, buf, size, flags | MSG_DONTWAIT); }));
}

int Waiting(int fd)
{
    int n = 0;
    // An invalid descriptor or a failing ioctl reports 0, as does an empty buffer.
    if (fd < 0 || ::ioctl(fd, FIONREAD, &n) < 0)
        return 0;
    return n;
}

int Connect(int fd, const sockaddr* address, socklen_t size)
{
    // EINPROGRESS is the normal answer of a non-blocking connect.
    if (::connect(fd, address, size) == 0 || errno == EINPROGRESS || errno == EINTR)
        return 0;
    return errno;
}

int SocketError(int fd)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        return errno;
    return err;
}

QString ErrorText(const char* call, int error)
{
    return QStringLiteral("%1: %2").arg(QString::fromUtf8(call), QString::fromLocal8Bit(std::strerror(error)));
}

void UniqueFd::Reset(int fd)
{
    // Closes the held descriptor before taking the new one; Reset() with no argument only closes.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

}  // namespace fd
