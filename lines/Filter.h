#pragma once
// The seccomp filter the program runs under: it traps ioctl with the
// requests the port answers in place of the kernel (modem lines, break,
// termios get and set) and lets every other system call through untouched.
// On x86-64, 32-bit (i386) callers are trapped as well; x32 is not.

#include <cstdint>
#include <vector>

namespace filter {

// The ioctl requests trapped, as the kernel numbers them.
const std::vector<std::uint32_t>& Requests();

// Installs the filter on the calling thread (after PR_SET_NO_NEW_PRIVS) and
// returns its listener descriptor (close-on-exec), or -errno when the
// kernel refuses (ENOSYS or EINVAL: no user notification on this kernel).
int Install();

// True when the kernel offers seccomp user notification at all.
bool Available();

}  // namespace filter
