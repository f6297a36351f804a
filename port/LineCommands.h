#pragma once
// The RFC 2217 commands about lines that bridge/ComPortProtocol.h has no
// builder for: break on and off (SET-CONTROL 5 and 6) and the masks that
// ask the server to report modem and line state. Each appends one whole
// subnegotiation, 0xFF in a value doubled. None fails.

#include <QByteArray>
#include <cstdint>

namespace linecmd {

void SetBreak(bool on, QByteArray& out);
// SET-MODEMSTATE-MASK: which NOTIFY-MODEMSTATE bits the server reports.
void SetModemStateMask(std::uint8_t mask, QByteArray& out);
// SET-LINESTATE-MASK: the same for NOTIFY-LINESTATE.
void SetLineStateMask(std::uint8_t mask, QByteArray& out);

// NOTIFY-MODEMSTATE bits (RFC 2217).
enum : std::uint8_t {
    DeltaCts = 0x01, DeltaDsr = 0x02, TrailingRi = 0x04, DeltaDcd = 0x08,
    Cts = 0x10, Dsr = 0x20, Ri = 0x40, Dcd = 0x80,
};
// NOTIFY-LINESTATE bits the port counts.
enum : std::uint8_t { Overrun = 0x02, ParityError = 0x04, FramingError = 0x08, BreakDetect = 0x10 };

}  // namespace linecmd
