#pragma once
// What the command does to a process it supervises, by thread id as a
// seccomp notification names it: tell which device a descriptor is, read
// and write its memory (process_vm_readv/writev), and take a copy of one of
// its descriptors (pidfd_getfd). Each returns 0 or a positive errno; none
// blocks. The caller checks that the notification is still valid around
// these calls, so that a thread id reused by another process is never
// acted on.

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace tracee {

// True when descriptor `fd` of `tid` is the character device `rdev`.
bool IsDevice(pid_t tid, int fd, dev_t rdev);

int Read(pid_t tid, std::uint64_t address, void* buf, std::size_t size);
int Write(pid_t tid, std::uint64_t address, const void* buf, std::size_t size);

// A descriptor of ours for the same open file (close-on-exec), or -errno.
int TakeFd(pid_t tid, int fd);

}  // namespace tracee
