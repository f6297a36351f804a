#pragma once
// The terminal ioctls the command answers, and the kernel's own layouts of
// what they carry (the same for 32- and 64-bit callers: only ints). These
// are the kernel's structures, not libc's struct termios.

#include <cstdint>
#include <linux/ioctl.h>

namespace io {

struct KernelTermios {
    std::uint32_t c_iflag, c_oflag, c_cflag, c_lflag;
    std::uint8_t c_line;
    std::uint8_t c_cc[19];
};
struct KernelTermios2 {
    KernelTermios t;
    std::uint32_t c_ispeed, c_ospeed;
};
static_assert(sizeof(KernelTermios) == 36 && sizeof(KernelTermios2) == 44);

// struct serial_icounter_struct.
struct Icounter {
    std::int32_t cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buf_overrun;
    std::int32_t reserved[9];
};
static_assert(sizeof(Icounter) == 80);

constexpr std::uint32_t TCGETS_ = 0x5401, TCSETS_ = 0x5402, TCSETSW_ = 0x5403, TCSETSF_ = 0x5404;
constexpr std::uint32_t TCSBRK_ = 0x5409, TIOCMGET_ = 0x5415, TIOCMBIS_ = 0x5416, TIOCMBIC_ = 0x5417,
                        TIOCMSET_ = 0x5418, TCSBRKP_ = 0x5425, TIOCSBRK_ = 0x5427, TIOCCBRK_ = 0x5428,
                        TIOCMIWAIT_ = 0x545C, TIOCGICOUNT_ = 0x545D;
constexpr std::uint32_t TCGETS2_ = _IOR('T', 0x2A, KernelTermios2);
constexpr std::uint32_t TCSETS2_ = _IOW('T', 0x2B, KernelTermios2);
constexpr std::uint32_t TCSETSW2_ = _IOW('T', 0x2C, KernelTermios2);
constexpr std::uint32_t TCSETSF2_ = _IOW('T', 0x2D, KernelTermios2);

// What a tcsetattr may ask that a pty does not keep.
constexpr std::uint32_t FrameBits = 0x30 /* CSIZE */ | 0x100 /* PARENB */ | 0x200 /* PARODD */ | 0x40000000 /* CMSPAR */;
constexpr std::uint32_t CS8_ = 0x30;

}  // namespace io
