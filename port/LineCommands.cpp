/*
 * Builds RFC 2217 subnegotiations into the caller's buffer: each public function picks a command
 * code and value, and AppendSub frames them between IAC SB, the option byte and IAC SE.
 */
#include "port/LineCommands.h"

#include "bridge/ComPortProtocol.h"

namespace {

enum : std::uint8_t { SET_CONTROL = 5, SET_LINESTATE_MASK = 10, SET_MODEMSTATE_MASK = 11 };
enum : std::uint8_t { CONTROL_BREAK_ON = 5, CONTROL_BREAK_OFF = 6 };

void AppendSub(QByteArray& out, std::uint8_t code, std::uint8_t value)
{
    using namespace telnet;
    const char head[] = {char(IAC), char(SB), char(COM_PORT_OPTION), char(code), char(value)};
    out.append(head, sizeof head);
    // A value equal to IAC is sent twice so the receiver reads it as data, not as a command: mask
    // 0xFF gives IAC SB option 11 0xFF 0xFF IAC SE.
    if (value == IAC)
        out.append(char(IAC));
    const char tail[] = {char(IAC), char(SE)};
    out.append(tail, sizeof tail);
}

}  // namespace

namespace linecmd {

void SetBreak(bool on, QByteArray& out) { AppendSub(out, SET_CONTROL, on ? CONTROL_BREAK_ON : CONTROL_BREAK_OFF); }

void SetModemStateMask(std::uint8_t mask, QByteArray& out) { AppendSub(out, SET_MODEMSTATE_MASK, mask); }

void SetLineStateMask(std::uint8_t mask, QByteArray& out) { AppendSub(out, SET_LINESTATE_MASK, mask); }

}  // namespace linecmd
