/*
 * Builds a classic BPF seccomp program that traps native ioctl calls, and i386 ones on x86-64,
 * whose request's low 32 bits appear in Requests(). Those calls return USER_NOTIF; every other
 * call returns ALLOW. Jump targets come from fixed instruction positions, so checkAt must match
 * the prologue actually pushed. Available reads the kernel's list of offered seccomp actions.
 */
#include "lines/Filter.h"

#include "lines/Ioctls.h"

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace filter {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t NativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t NativeArch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr std::uint32_t NativeArch = AUDIT_ARCH_I386;
#else
#error "tolvane-lines: add this architecture's AUDIT_ARCH"
#endif

// The low 32 bits of the request: ioctl's cmd is an unsigned int, and
// callers may leave anything in the upper half of the register.
constexpr std::uint32_t RequestOffset = offsetof(seccomp_data, args[1])
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
                                        + 4
#endif
    ;

sock_filter Stmt(std::uint16_t code, std::uint32_t k) { return BPF_STMT(code, k); }
sock_filter Jump(std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) { return BPF_JUMP(code, k, jt, jf); }

}  // namespace

const std::vector<std::uint32_t>& Requests()
{
    static const std::vector<std::uint32_t> r = {
        io::TIOCMGET_, io::TIOCMSET_, io::TIOCMBIS_, io::TIOCMBIC_, io::TIOCMIWAIT_, io::TIOCGICOUNT_,
        io::TCSBRK_, io::TCSBRKP_, io::TIOCSBRK_, io::TIOCCBRK_,
        io::TCGETS_, io::TCSETS_, io::TCSETSW_, io::TCSETSF_,
        io::TCGETS2_, io::TCSETS2_, io::TCSETSW2_, io::TCSETSF2_,
    };
    return r;
}

int Install()
{
    const auto& reqs = Requests();
    std::vector<sock_filter> p;
    // Layout: [arch checks] CHECK: load request, one compare each; ALLOW; TRAP.
#if defined(__x86_64__)
    const std::size_t checkAt = 7;
#else
    const std::size_t checkAt = 5;
#endif
    // checkAt is the prologue length: four shared instructions, plus three for the i386 branch on
    // x86-64 or one jump elsewhere. With the 18 listed requests on x86-64: checkAt 7, allowAt 26,
    // trapAt 27.
    const std::size_t allowAt = checkAt + 1 + reqs.size();
    const std::size_t trapAt = allowAt + 1;
    // BPF jump offsets count from the next instruction and fit in eight bits, so each is computed
    // as its jump is pushed.
    auto to = [&](std::size_t target) { return std::uint8_t(target - (p.size() + 1)); };

    p.push_back(Stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    // A native match falls through to load nr; otherwise it skips two instructions, to the i386
    // check on x86-64 or to the jump to ALLOW elsewhere.
    p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, NativeArch, 0, 2));
    p.push_back(Stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, to(checkAt), to(allowAt)));
#if defined(__x86_64__)
    // The accumulator still holds the arch, because the mismatching path skipped the nr load.
    p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 0, to(allowAt)));
    p.push_back(Stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, 54 /* i386 ioctl */, to(checkAt), to(allowAt)));
#else
    p.push_back(Stmt(BPF_JMP | BPF_JA, std::uint32_t(allowAt - (p.size() + 1))));
#endif
    // Only the request's low word is compared; the first listed request that matches jumps to the
    // trap.
    p.push_back(Stmt(BPF_LD | BPF_W | BPF_ABS, RequestOffset));
    for (std::uint32_t r : reqs)
        p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, r, to(trapAt), 0));
    p.push_back(Stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    p.push_back(Stmt(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));

    sock_fprog prog {};
    prog.len = static_cast<unsigned short>(p.size());
    prog.filter = p.data();
    // An unprivileged process needs no-new-privs before it may install a filter.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -errno;
    const long fd = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
    return fd < 0 ? -errno : int(fd);
}

bool Available()
{
    std::ifstream f("/proc/sys/kernel/seccomp/actions_avail");
    std::string word;
    while (f >> word)
        if (word == "user_notif")
            return true;
    return false;
}

}  // namespace filter
