/*
 * Lets the supervisor act on a trapped thread by its id. PidFd turns the id into a pidfd, the
 * thread's own or else its process's found through ProcessOf, and TakeFd uses it with pidfd_getfd.
 * IsDevice looks at the descriptor through /proc, and Read and Write move memory with
 * process_vm_readv/writev. No state is kept between calls.
 */
#include "lines/Tracee.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace tracee {

namespace {

#ifndef PIDFD_THREAD
// Supplies the flag where the system headers lack it; a kernel that does not know the flag rejects
// it with EINVAL, which PidFd catches.
#define PIDFD_THREAD O_EXCL
#endif

// The process a thread belongs to (/proc/TID/status), or -1.
pid_t ProcessOf(pid_t tid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", int(tid));
    FILE* f = std::fopen(path, "re");
    if (!f)
        return -1;
    char line[256];
    pid_t tgid = -1;
    // The space in the format matches the tab after "Tgid:"; a file with no such line leaves -1.
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "Tgid: %d", &tgid) == 1)
            break;
    std::fclose(f);
    return tgid;
}

int PidFd(pid_t tid)
{
    // A thread's own pidfd where the kernel has them (6.9), else its process's.
    long fd = ::syscall(SYS_pidfd_open, tid, PIDFD_THREAD);
    if (fd < 0 && errno == EINVAL) {
        const pid_t tgid = ProcessOf(tid);
        fd = tgid > 0 ? ::syscall(SYS_pidfd_open, tgid, 0) : -1;
    }
    return int(fd);
}

}  // namespace

bool IsDevice(pid_t tid, int fd, dev_t rdev)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd/%d", int(tid), fd);
    struct stat st {};
    return fd >= 0 && ::stat(path, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev;
}

int Read(pid_t tid, std::uint64_t address, void* buf, std::size_t size)
{
    iovec local {buf, size};
    iovec remote {reinterpret_cast<void*>(address), size};
    const ssize_t n = ::process_vm_readv(tid, &local, 1, &remote, 1, 0);
    // A partial transfer sets no errno, so it is reported as EFAULT: reading 44 bytes of which
    // only 20 are mapped gives n = 20 and EFAULT.
    return n == ssize_t(size) ? 0 : n < 0 ? errno : EFAULT;
}

int Write(pid_t tid, std::uint64_t address, const void* buf, std::size_t size)
{
    iovec local {const_cast<void*>(buf), size};
    iovec remote {reinterpret_cast<void*>(address), size};
    const ssize_t n = ::process_vm_writev(tid, &local, 1, &remote, 1, 0);
    return n == ssize_t(size) ? 0 : n < 0 ? errno : EFAULT;
}

int TakeFd(pid_t tid, int fd)
{
    const int pidfd = PidFd(tid);
    if (pidfd < 0)
        return -errno;
    const long got = ::syscall(SYS_pidfd_getfd, pidfd, fd, 0);
    // Saved before close(), which may overwrite errno.
    const int e = errno;
    ::close(pidfd);
    return got < 0 ? -e : int(got);
}

}  // namespace tracee
