#pragma once
// Thin helpers over POSIX file descriptors. EINTR is retried here and
// nowhere else; EAGAIN comes back as "not now", never as an error.

#include <QString>
#include <cerrno>
#include <sys/socket.h>
#include <sys/types.h>
#include <utility>

namespace fd {

// Runs a system call until it ends with anything but EINTR.
template <class F>
auto RetryEintr(F&& call)
{
    for (;;) {
        auto r = call();
        if (!(r == -1 && errno == EINTR))
            return r;
    }
}

// The outcome of one read or write: Count bytes moved (0 = end of file for
// a read), or Again (nothing can move now), or Error with its errno.
struct IoResult {
    enum Kind { Done, Again, Error };
    Kind kind = Done;
    ssize_t count = 0;
    int error = 0;
};
IoResult Read(int fd, char* buf, size_t size);
// A read whose first byte goes to *first and the rest, at most size, to buf
// (Count counts both).
IoResult ReadAfter(int fd, char* first, char* buf, size_t size);
IoResult Write(int fd, const char* buf, size_t size);

// The same for a socket, never blocking whatever the descriptor's mode.
// Send never raises SIGPIPE (a closed peer is Error EPIPE); Recv takes
// flags such as MSG_PEEK.
IoResult Send(int fd, const char* buf, size_t size);
IoResult Recv(int fd, char* buf, size_t size, int flags = 0);

// Bytes waiting to be read (FIONREAD); 0 when none or it cannot be told.
int Waiting(int fd);

// Starts a non-blocking connect: 0 once it is under way or done, else the
// errno that refused it at once. EINTR is "under way": the kernel goes on
// with the connect, and a second call would only report EALREADY.
int Connect(int fd, const sockaddr* address, socklen_t size);
// The error a non-blocking connect ended with (SO_ERROR): 0 for none, or
// the errno of getsockopt itself when that fails.
int SocketError(int fd);

// "call: errno text", for exceptions and reports.
QString ErrorText(const char* call, int error);

// Owns one descriptor and closes it (close is not retried: on Linux the
// descriptor is gone even when close reports EINTR).
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept
    {
        if (this != &o)
            Reset(std::exchange(o.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    void Reset(int fd = -1);

private:
    int fd_ = -1;
};

}  // namespace fd
