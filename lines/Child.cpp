/*
 * Forks the program: the child installs the seccomp filter, passes its listener over a
 * close-on-exec socket pair, waits for a one-byte acknowledgement and execs. The parent then reads
 * again, where end-of-file means exec succeeded and a NoExec message carries the exec errno. Every
 * failure path reaps the child before returning. ExitLike reproduces the program's wait status as
 * this process's own end.
 */
#include "lines/Child.h"

#include "lines/Filter.h"

#include <cerrno>
#include <cstring>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace child {

namespace {

enum Kind : int { Listener = 1, NoFilter = 2, NoExec = 3 };
struct Message {
    int kind;
    int error;
};

// True only when the whole Message went out; fd, when non-negative, travels as SCM_RIGHTS
// ancillary data.
bool SendMessage(int s, Message m, int fd = -1)
{
    msghdr h {};
    iovec v {&m, sizeof m};
    h.msg_iov = &v;
    h.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        h.msg_control = control;
        h.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t n;
    do
        n = ::sendmsg(s, &h, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == ssize_t(sizeof m);
}

// 0 bytes: the socket closed (the program's exec succeeded).
ssize_t ReceiveMessage(int s, Message& m, int& fd)
{
    msghdr h {};
    iovec v {&m, sizeof m};
    h.msg_iov = &v;
    h.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    ssize_t n;
    do
        n = ::recvmsg(s, &h, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    fd = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return n;
}

// Exit 125 marks a failure before exec, 127 a failed exec.
[[noreturn]] void RunChild(int s, char* const* argv, const sigset_t& mask)
{
    const int listener = filter::Install();
    if (listener < 0) {
        SendMessage(s, {NoFilter, -listener});
        ::_exit(125);
    }
    if (!SendMessage(s, {Listener, 0}, listener))
        ::_exit(125);
    ::close(listener);
    // Exec waits until the parent holds the listener, so no trapped ioctl is left with nobody to
    // answer it.
    char ack;
    if (::read(s, &ack, 1) != 1)
        ::_exit(125);  // the command is gone
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    ::execvp(argv[0], argv);
    // Reached only when execvp fails; the socket is still open, so the parent gets this errno
    // instead of end-of-file.
    SendMessage(s, {NoExec, errno});
    ::_exit(127);
}

}  // namespace

Started Start(char* const* argv, const sigset_t& mask)
{
    Started out;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        out.filterError = errno;
        return out;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        out.filterError = errno;
        ::close(sv[0]);
        ::close(sv[1]);
        return out;
    }
    if (pid == 0) {
        ::close(sv[0]);
        RunChild(sv[1], argv, mask);
    }
    ::close(sv[1]);
    Message m {};
    int fd = -1;
    const ssize_t n = ReceiveMessage(sv[0], m, fd);
    // Records the errno, closes the socket and any received listener, and reaps the child so it
    // does not linger.
    auto fail = [&](int* field, int error) {
        *field = error;
        ::close(sv[0]);
        if (fd >= 0)
            ::close(fd);
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return out;
    };
    // A NoFilter message passes on the child's errno; any other mismatch, such as a short read or
    // no descriptor, becomes EPROTO.
    if (n != ssize_t(sizeof m) || m.kind != Listener || fd < 0)
        return fail(&out.filterError, n == ssize_t(sizeof m) && m.kind == NoFilter ? m.error : EPROTO);
    const char ack = 1;
    if (::write(sv[0], &ack, 1) != 1)
        return fail(&out.filterError, errno);
    int unused = -1;
    // The close-on-exec socket closes at a successful exec, so only a full NoExec message counts
    // as failure.
    const ssize_t after = ReceiveMessage(sv[0], m, unused);
    if (after == ssize_t(sizeof m) && m.kind == NoExec)
        return fail(&out.execError, m.error);
    ::close(sv[0]);
    out.pid = pid;
    out.listener = fd;
    return out;
}

// A signal death is replayed with core dumps off, default handling and the signal unblocked; 128 +
// sig covers a signal that does not kill, so SIGTERM (15) gives 143.
void ExitLike(int status)
{
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const rlimit none {0, 0};
        ::setrlimit(RLIMIT_CORE, &none);  // the program's core, if any, is its own
        ::signal(sig, SIG_DFL);
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, sig);
        ::sigprocmask(SIG_UNBLOCK, &s, nullptr);
        ::raise(sig);
        ::_exit(128 + sig);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
}

}  // namespace child
