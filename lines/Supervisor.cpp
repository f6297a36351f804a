/*
 * Answers trapped ioctls on the port's pty. OnNotification receives a seccomp notification and
 * lets through calls not aimed at the port. For the rest it either answers locally or records a
 * Call in calls_ under a fresh id and sends Tolvane a Request. OnReply looks the call up by the
 * reply's id, writes results into the caller's memory and responds. Step polls the listener, the
 * port socket and an optional signalfd, forwards signals and sweeps calls whose caller has gone;
 * Run repeats it until the child's exit is seen.
 */
#include "lines/Supervisor.h"

#include "lines/Ioctls.h"
#include "lines/Tracee.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t CompatArch = AUDIT_ARCH_I386;
#else
constexpr std::uint32_t CompatArch = 0;
#endif

// The number of bytes copied to or from the caller: 44 for the termios2 requests, 36 for the
// others.
std::size_t TermiosSize(std::uint32_t request)
{
    return request == io::TCGETS2_ || request == io::TCSETS2_ || request == io::TCSETSW2_ || request == io::TCSETSF2_
               ? sizeof(io::KernelTermios2)
               : sizeof(io::KernelTermios);
}

bool IsGet(std::uint32_t r) { return r == io::TCGETS_ || r == io::TCGETS2_; }
bool IsSet(std::uint32_t r)
{
    return r == io::TCSETS_ || r == io::TCSETSW_ || r == io::TCSETSF_ || r == io::TCSETS2_ || r == io::TCSETSW2_ ||
           r == io::TCSETSF2_;
}

// The signals passed on to the program.
bool Forwarded(int sig)
{
    switch (sig) {
    case SIGHUP: case SIGINT: case SIGQUIT: case SIGTERM: case SIGUSR1: case SIGUSR2: case SIGWINCH: case SIGALRM:
        return true;
    default: return false;
    }
}

}  // namespace

Supervisor::Supervisor(PortClient& port, int listener, pid_t child) : port_(port), listener_(listener), child_(child)
{
    // The kernel may report a larger seccomp_notif than these headers define; the receive buffer
    // takes the larger size.
    seccomp_notif_sizes sizes {};
    std::size_t size = sizeof(seccomp_notif);
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) == 0)
        size = std::max<std::size_t>(size, sizes.seccomp_notif);
    notifBuf_.assign(size, 0);
}

// True while the notification is still pending, which means the calling thread still waits in its
// ioctl.
bool Supervisor::Valid(std::uint64_t notif) const
{
    std::uint64_t id = notif;
    return ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

void Supervisor::Respond(std::uint64_t notif, int error)
{
    seccomp_notif_resp r {};
    r.id = notif;
    // The kernel takes a negative errno; 0 with val 0 makes the caller's ioctl return 0.
    r.error = error ? -error : 0;
    r.val = 0;
    // ENOENT: the caller is gone; nothing to do.
    ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &r);
}

void Supervisor::Continue(std::uint64_t notif)
{
    seccomp_notif_resp r {};
    r.id = notif;
    r.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &r);
}

// The Call is stored before sending, so the reply can find it. If the send fails, PortGone answers
// it with EIO along with the others.
void Supervisor::Ask(const Call& call, lines::Op op, std::uint32_t arg)
{
    if (!port_.Connected()) {
        Respond(call.notif, EIO);
        return;
    }
    const std::uint64_t id = nextId_++;
    Call c = call;
    c.op = op;
    calls_[id] = c;
    lines::Request req;
    req.op = op;
    req.id = id;
    req.arg = arg;
    if (!port_.Send(req))
        PortGone();
}

// Runs the caller's termios request on a duplicate of its descriptor from tracee::TakeFd, so the
// pty itself applies it. Returns 0 or an errno.
int Supervisor::Termios(const Call& call, void* data)
{
    const int fd = tracee::TakeFd(call.tid, call.fd);
    if (fd < 0)
        return -fd;
    const int r = ::ioctl(fd, call.request, data);
    const int e = errno;
    ::close(fd);
    return r == 0 ? 0 : e;
}

void Supervisor::OnNotification()
{
    std::fill(notifBuf_.begin(), notifBuf_.end(), 0);
    auto* n = reinterpret_cast<seccomp_notif*>(notifBuf_.data());
    if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, n) != 0)
        return;  // the caller went before we took it
    // An i386 caller passes a 32-bit pointer, so the upper half of the register is dropped.
    const bool compat = CompatArch != 0 && n->data.arch == CompatArch;
    Call c {};
    c.notif = n->id;
    c.tid = pid_t(n->pid);
    c.fd = int(std::uint32_t(n->data.args[0]));
    c.request = std::uint32_t(n->data.args[1]);
    c.arg = compat ? std::uint32_t(n->data.args[2]) : n->data.args[2];
    // TCSBRK with a nonzero argument is tcdrain, not a break, so the kernel handles it.
    if (!tracee::IsDevice(c.tid, c.fd, port_.Device()) || (c.request == io::TCSBRK_ && c.arg != 0)) {
        Continue(c.notif);  // not the port, or a tcdrain
        return;
    }
    // The thread id named a thread of ours when /proc was read.
    if (!Valid(c.notif))
        return;
    switch (c.request) {
    case io::TIOCMGET_: Ask(c, lines::Op::Get, 0); return;
    case io::TIOCMSET_:
    case io::TIOCMBIS_:
    case io::TIOCMBIC_: {
        std::uint32_t bits = 0;
        // The modem bits are read from the caller's memory. A thread that is gone gives ESRCH; any
        // other read failure gives EFAULT.
        if (int e = tracee::Read(c.tid, c.arg, &bits, sizeof bits)) {
            Respond(c.notif, e == ESRCH ? ESRCH : EFAULT);
            return;
        }
        const lines::Op op = c.request == io::TIOCMSET_ ? lines::Op::Set : c.request == io::TIOCMBIS_ ? lines::Op::Bis : lines::Op::Bic;
        Ask(c, op, bits);
        return;
    }
    case io::TIOCMIWAIT_: Ask(c, lines::Op::Wait, std::uint32_t(c.arg)); return;
    case io::TIOCGICOUNT_: Ask(c, lines::Op::Count, 0); return;
    case io::TCSBRK_: Ask(c, lines::Op::Break, 250); return;
    case io::TCSBRKP_: {
        // Tenths of a second, as the kernel takes them; 0 is the usual quarter.
        const std::uint64_t tenths = std::min<std::uint64_t>(c.arg, 600);
        // An argument of 3 asks for a 300 ms break; values above 600 are capped at 60000 ms.
        Ask(c, lines::Op::Break, tenths ? std::uint32_t(tenths * 100) : 250);
        return;
    }
    case io::TIOCSBRK_: Ask(c, lines::Op::BreakOn, 0); return;
    case io::TIOCCBRK_: Ask(c, lines::Op::BreakOff, 0); return;
    default: break;
    }
    if (IsGet(c.request)) {
        Ask(c, lines::Op::GetFrame, 0);
        return;
    }
    if (IsSet(c.request)) {
        const std::size_t size = TermiosSize(c.request);
        if (int e = tracee::Read(c.tid, c.arg, c.data, size)) {
            Respond(c.notif, e == ESRCH ? ESRCH : EFAULT);
            return;
        }
        io::KernelTermios t;
        std::memcpy(&t, c.data, sizeof t);
        // asked keeps the requested size and parity bits for Tolvane, while the pty receives CS8
        // with no parity.
        const std::uint32_t asked = t.c_cflag;
        // The pty itself gets the frame it keeps, so that no kernel refuses it.
        t.c_cflag = (t.c_cflag & ~io::FrameBits) | io::CS8_;
        std::memcpy(c.data, &t, sizeof t);
        // If the pty refuses the other settings, the caller gets that errno and Tolvane is not
        // asked.
        if (int e = Termios(c, c.data)) {
            Respond(c.notif, e);
            return;
        }
        Ask(c, lines::Op::SetFrame, asked);
        return;
    }
    Continue(c.notif);
}

void Supervisor::OnReply(const PortClient::Answer& a)
{
    // A reply whose id is no longer in calls_, because it was swept or answered, is dropped.
    auto it = calls_.find(a.reply.id);
    if (it == calls_.end())
        return;
    Call c = it->second;
    calls_.erase(it);
    if (!Valid(c.notif))
        return;
    if (a.reply.error != 0) {
        Respond(c.notif, a.reply.error);
        return;
    }
    int e = 0;
    if (c.request == io::TIOCMGET_) {
        const std::uint32_t bits = a.reply.bits;
        e = tracee::Write(c.tid, c.arg, &bits, sizeof bits);
    } else if (c.request == io::TIOCGICOUNT_) {
        io::Icounter ic {};
        const lines::Counts& k = a.reply.counts;
        ic = {k.cts, k.dsr, k.rng, k.dcd, k.rx, k.tx, k.frame, k.overrun, k.parity, k.brk, k.bufOverrun, {}};
        e = tracee::Write(c.tid, c.arg, &ic, sizeof ic);
    } else if (IsGet(c.request)) {
        io::KernelTermios2 t {};
        e = Termios(c, &t);
        if (e == 0) {
            // The pty's settings are read again and only the frame bits are replaced with
            // Tolvane's.
            t.t.c_cflag = (t.t.c_cflag & ~io::FrameBits) | (a.reply.bits & io::FrameBits);
            if (!Valid(c.notif))
                return;
            e = tracee::Write(c.tid, c.arg, &t, TermiosSize(c.request));
        }
    }
    // A vanished caller gets no response. Other errors are narrowed to the listed ones, and
    // anything else becomes EFAULT.
    if (e == ESRCH)
        return;
    Respond(c.notif, e ? (e == EFAULT || e == EIO || e == ENOTTY || e == EINVAL ? e : EFAULT) : 0);
}

void Supervisor::OnReplies()
{
    while (auto a = port_.Receive())
        OnReply(*a);
    // Receive returns nullopt both when no reply waits and when the connection ended; Connected
    // tells the two apart.
    if (!port_.Connected())
        PortGone();
}

// Every pending call fails with EIO, and later Ask calls also answer EIO because the port is
// closed.
void Supervisor::PortGone()
{
    port_.Close();
    for (auto& [id, c] : calls_)
        Respond(c.notif, EIO);
    calls_.clear();
}

void Supervisor::Sweep()
{
    for (auto it = calls_.begin(); it != calls_.end();) {
        if (Valid(it->second.notif)) {
            ++it;
            continue;
        }
        // A TIOCMIWAIT whose caller has gone is cancelled by id so that Tolvane stops waiting for
        // it.
        if (it->second.op == lines::Op::Wait) {
            lines::Request req;
            req.op = lines::Op::Cancel;
            req.id = it->first;
            if (!port_.Send(req)) {
                PortGone();
                return;
            }
        }
        it = calls_.erase(it);
    }
}

bool Supervisor::Step(int sigfd, int timeoutMs)
{
    pollfd p[3] = {
        {listener_, POLLIN, 0},
        {port_.Fd(), short(POLLIN | (port_.WantWrite() ? POLLOUT : 0)), 0},
        {sigfd, POLLIN, 0},
    };
    // While calls are pending, the wait is capped at 100 ms so that Sweep notices callers that
    // went away.
    const int timeout = calls_.empty() ? timeoutMs : std::min(timeoutMs < 0 ? 100 : timeoutMs, 100);
    const int n = ::poll(p, sigfd >= 0 ? 3 : 2, timeout);
    if (n < 0 && errno != EINTR)
        return false;
    if (p[0].revents & POLLIN)
        OnNotification();
    if (p[1].revents & POLLOUT && !port_.Flush())
        PortGone();
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR))
        OnReplies();
    if (sigfd >= 0 && (p[2].revents & POLLIN)) {
        signalfd_siginfo si;
        while (::read(sigfd, &si, sizeof si) == ssize_t(sizeof si)) {
            const int sig = int(si.ssi_signo);
            // From the terminal (SI_KERNEL) the program has it already.
            if (Forwarded(sig) && si.ssi_code <= 0 && pid_t(si.ssi_pid) != child_)
                ::kill(child_, sig);
        }
        int status = 0;
        // In Step, the child's exit is checked only after something arrives on sigfd.
        if (!childDone_ && ::waitpid(child_, &status, WNOHANG) == child_) {
            childDone_ = true;
            status_ = status;
        }
    }
    if (!calls_.empty())
        Sweep();
    // False once the listener reports a hangup or error with nothing left to read.
    return !(p[0].revents & (POLLHUP | POLLERR) && !(p[0].revents & POLLIN));
}

int Supervisor::Run(int sigfd)
{
    while (!childDone_)
        if (!Step(sigfd, -1) && !childDone_) {
            // Nobody is under the filter any more: only the program's own end is left to wait for.
            int status = 0;
            if (::waitpid(child_, &status, 0) == child_) {
                childDone_ = true;
                status_ = status;
            }
        }
    return status_;
}

// A zero-timeout check that the listener has not hung up or failed.
bool Supervisor::Others() const
{
    pollfd p {listener_, POLLIN, 0};
    return ::poll(&p, 1, 0) >= 0 && !(p.revents & (POLLHUP | POLLERR)) ;
}

void Supervisor::ServeRest()
{
    while (Step(-1, -1)) {
    }
}
