#pragma once
// What tolvane-lines and Tolvane say to each other about one port's modem
// lines, break and frame. Plain C++ with no Qt: the command includes it too.
//
// Transport: a SOCK_SEQPACKET unix socket per port, in Tolvane's private
// runtime directory (PortDirectory()/.lines, 0700), named by SocketName()
// of the port's link path. One message is one packet, so a message is
// never split or joined; a packet of the wrong size or version is refused.
// Tolvane serves only peers of its own uid (SO_PEERCRED).
//
// A client first sends Op::Hello and gets the port's slave device number
// and link path (after the fixed Reply, as text), or an error in words.
// Then each request carries an id of the client's choosing, echoed in its
// one Reply; replies may come in any order (a Wait stays open until a line
// it waits for changes or the client sends Cancel with its id, which
// answers nothing). Requests are the ioctls the command traps, with Linux's
// own values: TIOCM_* bits, and CSIZE | PARENB | PARODD | CMSPAR of c_cflag.

#include <cstddef>
#include <cstdint>
#include <string>

namespace lines {

constexpr std::uint32_t Magic = 0x544c4e31;  // "TLN1": this layout

enum class Op : std::uint32_t {
    Hello = 1,    // -> rdev, link path
    Get = 2,      // TIOCMGET -> bits
    Set = 3,      // TIOCMSET arg=bits
    Bis = 4,      // TIOCMBIS arg=bits
    Bic = 5,      // TIOCMBIC arg=bits
    Wait = 6,     // TIOCMIWAIT arg=mask; answered once a line in mask changed
    Count = 7,    // TIOCGICOUNT -> counts
    Break = 8,    // tcsendbreak / TCSBRK 0 / TCSBRKP: arg=milliseconds
    BreakOn = 9,  // TIOCSBRK
    BreakOff = 10,  // TIOCCBRK
    GetFrame = 11,  // -> bits = CSIZE|PARENB|PARODD|CMSPAR as the port has them
    SetFrame = 12,  // arg = the c_cflag a tcsetattr asked for (its speed B0 and CRTSCTS count too)
    Cancel = 13,    // the call with this id is gone (its caller was killed or interrupted)
};

// The counters of TIOCGICOUNT (struct serial_icounter_struct without its
// reserved tail), as the kernel lays them out for 32- and 64-bit callers.
struct Counts {
    std::int32_t cts = 0, dsr = 0, rng = 0, dcd = 0;
    std::int32_t rx = 0, tx = 0;
    std::int32_t frame = 0, overrun = 0, parity = 0, brk = 0, bufOverrun = 0;
};

struct Request {
    std::uint32_t magic = Magic;
    Op op = Op::Hello;
    std::uint64_t id = 0;
    std::uint32_t arg = 0;
    std::uint32_t reserved = 0;
};

struct Reply {
    std::uint32_t magic = Magic;
    Op op = Op::Hello;
    std::uint64_t id = 0;
    std::int32_t error = 0;  // 0, or the errno the call fails with
    std::uint32_t bits = 0;  // Get, GetFrame
    Counts counts{};         // Count
    std::uint64_t rdev = 0;  // Hello: the port's pty slave
    // Followed by text: the link path (Hello), or why it failed, in words.
};

// The wire layout, the same for every build of either side.
static_assert(sizeof(Request) == 24 && sizeof(Reply) == 80);

// Longest text after a Reply.
constexpr std::size_t MaxText = 4096;

// Where the sockets live, under the port directory.
inline constexpr char SocketDir[] = ".lines";

// The socket's file name for a port's link path (FNV-1a, 64 bits, hex).
// The Hello reply names the link, so a collision is seen, never acted on.
inline std::string SocketName(const std::string& linkPath)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : linkPath) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    static const char hex[] = "0123456789abcdef";
    std::string name(16, '0');
    for (int i = 15; i >= 0; --i, h >>= 4)
        name[std::size_t(i)] = hex[h & 15];
    return name;
}

}  // namespace lines
