#include "platform/Fd.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace fd {

namespace {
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

IoResult Write(int fd, const char* buf, size_t size)
{
    return Outcome(RetryEintr([&] { return ::write(fd, buf, size); }));
}

QString ErrorText(const char* call, int error)
{
    return QStringLiteral("%1: %2").arg(QString::fromUtf8(call), QString::fromLocal8Bit(std::strerror(error)));
}

void UniqueFd::Reset(int fd)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

}  // namespace fd
