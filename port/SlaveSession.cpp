#include "port/SlaveSession.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// How long the child may take to answer; it only opens a file.
constexpr int AnswerMs = 2000;

// One datagram: an errno (0 for none) and, with 0, a descriptor.
bool SendAnswer(int sock, int error, int fd)
{
    iovec part {&error, sizeof error};
    alignas(cmsghdr) char room[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg {};
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    if (fd >= 0) {
        msg.msg_control = room;
        msg.msg_controllen = sizeof room;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    return ::syscall(SYS_sendmsg, sock, &msg, MSG_NOSIGNAL) >= 0;
}

[[noreturn]] void Exit() { ::syscall(SYS_exit_group, 0); __builtin_unreachable(); }

// The child's whole life. Only system calls from here on: another thread of
// the parent may have held any lock at the fork.
[[noreturn]] void Serve(int sock, int slave, pid_t parent)
{
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::syscall(SYS_getppid) != parent)
        Exit();
    struct sigaction dfl {}, ign {};
    dfl.sa_handler = SIG_DFL;
    ign.sa_handler = SIG_IGN;
    for (int sig = 1; sig < NSIG; ++sig)
        ::sigaction(sig, &dfl, nullptr);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE})
        ::sigaction(sig, &ign, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    int error = 0;
    if (::syscall(SYS_setsid) < 0 || ::syscall(SYS_ioctl, slave, TIOCSCTTY, 0) < 0)
        error = errno;
    // Nothing of the parent's stays open here: the master and the slave
    // must close when the parent closes them.
    if (sock > 0)
        ::syscall(SYS_close_range, 0u, unsigned(sock - 1), 0u);
    ::syscall(SYS_close_range, unsigned(sock + 1), ~0u, 0u);
    if (!SendAnswer(sock, error, -1) || error != 0)
        Exit();

    for (;;) {
        char request;
        const long n = ::syscall(SYS_read, sock, &request, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            Exit();
        // Read-only: the port never writes through it, and its ioctls need no more.
        const int fd = int(::syscall(SYS_openat, AT_FDCWD, "/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        const bool sent = SendAnswer(sock, fd < 0 ? errno : 0, fd);
        if (fd >= 0)
            ::syscall(SYS_close, fd);
        // Our copy is closed: from here the descriptor is the parent's alone.
        if (!sent || !SendAnswer(sock, 0, -1))
            Exit();
    }
}

// Waits for the child's next datagram: its errno, and a descriptor when it
// passed one. False when it does not answer in time or the link is gone.
bool Receive(int sock, int& error, fd::UniqueFd* passed)
{
    pollfd p {sock, POLLIN, 0};
    if (fd::RetryEintr([&] { return ::poll(&p, 1, AnswerMs); }) <= 0)
        return false;
    int value = 0;
    iovec part {&value, sizeof value};
    alignas(cmsghdr) char room[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg {};
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    msg.msg_control = room;
    msg.msg_controllen = sizeof room;
    const ssize_t n = fd::RetryEintr([&] { return ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT); });
    if (n <= 0)
        return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
            fd::UniqueFd got(fd);
            if (passed)
                *passed = std::move(got);
        }
    }
    error = n == ssize_t(sizeof value) ? value : EPROTO;
    return true;
}

}  // namespace

QString SlaveSession::Start(int slave)
{
    Stop();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return fd::ErrorText("socketpair", errno);
    fd::UniqueFd ours(pair[0]), theirs(pair[1]);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0)
        return fd::ErrorText("fork", errno);
    if (child == 0)
        Serve(theirs.Get(), slave, parent);
    theirs.Reset();
    link_ = std::move(ours);
    child_ = child;
    int error = 0;
    if (!Receive(link_.Get(), error, nullptr))
        error = ECHILD;
    if (error != 0) {
        Stop();
        return fd::ErrorText("TIOCSCTTY", error);
    }
    return {};
}

void SlaveSession::Stop()
{
    link_.Reset();
    if (child_ > 0) {
        ::kill(child_, SIGKILL);
        fd::RetryEintr([&] { return ::waitpid(child_, nullptr, 0); });
    }
    child_ = -1;
}

fd::UniqueFd SlaveSession::Open() const
{
    const char request = 1;
    fd::UniqueFd got;
    int error = 0;
    if (!link_.Valid() || !fd::Send(link_.Get(), &request, 1).count || !Receive(link_.Get(), error, &got)) {
        errno = ECHILD;
        return {};
    }
    int done = 0;
    if (!Receive(link_.Get(), done, nullptr)) {
        errno = ECHILD;
        return {};
    }
    if (error != 0 || !got.Valid()) {
        errno = error != 0 ? error : EPROTO;
        return {};
    }
    return got;
}
