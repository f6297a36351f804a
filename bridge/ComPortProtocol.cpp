/*
 * Speaks the Telnet side of the RFC 2217 mode: it builds the client's negotiation and COM-port
 * commands and reads the server's replies. Start resets all state and offers the options; Decode
 * then runs each received block through the parser, passing plain bytes out as data, answering
 * negotiations through Negotiate and recording the server's confirmations and suspend/resume
 * through Subnegotiation. Each Decode returns a mask of only what that block changed. SendSettings
 * emits just the settings that differ from the last set it sent, and the static helpers escape
 * data, split commands into units and tag which units a later one may replace.
 */
#include "bridge/ComPortProtocol.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

using namespace telnet;

namespace {

// Command codes the client sends; the server answers with 100 added.
enum : std::uint8_t {
    SET_BAUDRATE = 1,
    SET_DATASIZE = 2,
    SET_PARITY = 3,
    SET_STOPSIZE = 4,
    SET_CONTROL = 5,
    NOTIFY_LINESTATE = 6,
    NOTIFY_MODEMSTATE = 7,
    FLOWCONTROL_SUSPEND = 8,
    FLOWCONTROL_RESUME = 9,
    PURGE_DATA = 12,
    // Offset of the server's reply codes: the answer to SET_BAUDRATE arrives as 101.
    SERVER = 100,
};

// SET-CONTROL values we send or read back.
enum : std::uint8_t { CONTROL_DTR_ON = 8, CONTROL_DTR_OFF = 9, CONTROL_RTS_ON = 11, CONTROL_RTS_OFF = 12 };

// The only options accepted when the server offers or asks; Negotiate refuses any other with DONT
// or WONT.
bool Supported(std::uint8_t option)
{
    return option == BINARY || option == SGA || option == COM_PORT_OPTION;
}

// The setters call this before appending, so a bad value throws out of SendSettings before its
// buffer reaches `out` or `sent_` is updated.
void Require(bool ok, const char* what)
{
    if (!ok)
        throw std::invalid_argument(what);
}

void AppendCommand(QByteArray& out, std::uint8_t verb, std::uint8_t option)
{
    const char bytes[] = {char(IAC), char(verb), char(option)};
    out.append(bytes, sizeof bytes);
}

// IAC SB COM-PORT-OPTION code value IAC SE, with 0xFF in the value doubled.
void AppendSub(QByteArray& out, std::uint8_t code, const std::uint8_t* value, int size)
{
    const char head[] = {char(IAC), char(SB), char(COM_PORT_OPTION), char(code)};
    out.append(head, sizeof head);
    for (int i = 0; i < size; ++i) {
        out.append(char(value[i]));
        // A value byte equal to IAC goes out twice so the parser does not take it as a command; a
        // baud rate of 255 is sent as 00 00 00 FF FF.
        if (value[i] == IAC)
            out.append(char(IAC));
    }
    const char tail[] = {char(IAC), char(SE)};
    out.append(tail, sizeof tail);
}

void AppendSub(QByteArray& out, std::uint8_t code, std::uint8_t value)
{
    AppendSub(out, code, &value, 1);
}

// A one-byte command whose value must lie in lo..hi.
void AppendRanged(QByteArray& out, std::uint8_t code, int value, int lo, int hi, const char* what)
{
    Require(value >= lo && value <= hi, what);
    AppendSub(out, code, std::uint8_t(value));
}

}  // namespace

TComPortProtocol::TComPortProtocol() = default;

void TComPortProtocol::Start(QByteArray& out)
{
    // Assigning a fresh object would clear the owner's unit callback, so it is kept across the
    // reset.
    auto onUnit = std::move(OnUnit);
    *this = TComPortProtocol();
    OnUnit = std::move(onUnit);
    started_ = true;
    // The COM-port option is offered only on our side; BINARY and SGA in both directions. WantYes
    // keeps ComPort() at Pending until the server answers.
    local_[COM_PORT_OPTION] = WantYes;
    local_[BINARY] = remote_[BINARY] = WantYes;
    local_[SGA] = remote_[SGA] = WantYes;
    AppendCommand(out, WILL, COM_PORT_OPTION);
    AppendCommand(out, WILL, BINARY);
    AppendCommand(out, DO, BINARY);
    AppendCommand(out, WILL, SGA);
    AppendCommand(out, DO, SGA);
}

TComPortState TComPortProtocol::ComPort() const
{
    if (!started_)
        return TComPortState::NotAsked;
    switch (local_[COM_PORT_OPTION]) {
    case Yes:
        return TComPortState::Agreed;
    case WantYes:
        return TComPortState::Pending;
    // Any other state, such as No after the server's DONT, counts as refused.
    default:
        return TComPortState::Refused;
    }
}

unsigned TComPortProtocol::Decode(const QByteArray& in, QByteArray& data, QByteArray& answers)
{
    // Fast path: in the data state with an empty `data` and no IAC in the block, the whole block
    // is data; `answers` stays untouched and nothing changed.
    if (parser_.AtData() && data.isEmpty() && !std::memchr(in.constData(), IAC, size_t(in.size()))) {
        data = in;
        return 0;
    }
    return Decode(in.constData(), in.size(), data, answers);
}

unsigned TComPortProtocol::Decode(const char* in, qsizetype size, QByteArray& data, QByteArray& answers)
{
    // Reset per call so the returned mask covers only this block; Negotiate and Subnegotiation add
    // their bits.
    changes_ = 0;
    parser_.Feed(
        in, size, [&](const char* p, qsizetype n) { data.append(p, n); },
        [&](const TTelnetUnit& u) {
            if (OnUnit)
                OnUnit(u);
            if (u.kind == TTelnetUnit::Negotiation)
                Negotiate(u.verb, u.option, answers);
            else if (u.kind == TTelnetUnit::Subnegotiation)
                Subnegotiation(u);
        });
    return changes_;
}

void TComPortProtocol::ForEachUnit(const QByteArray& commands,
                                   const std::function<void(const TTelnetUnit&, const QByteArray&)>& unit)
{
    TTelnetParser parser;
    qsizetype start = 0;
    // A fresh parser, so `commands` must hold whole units; each slice runs from the previous
    // unit's end to this unit's end.
    parser.Feed(
        commands.constData(), commands.size(), [](const char*, qsizetype) {},
        [&](const TTelnetUnit& u) {
            unit(u, commands.mid(start, u.end - start));
            start = u.end;
        });
}

// WILL/WONT concern the server's side (remote_), DO/DONT ours (local_). A yes to our own offer
// only settles it, with no reply, so offers do not loop; after Start, DO COM-PORT-OPTION turns
// Pending into Agreed, DONT turns it into Refused.
void TComPortProtocol::Negotiate(std::uint8_t verb, std::uint8_t option, QByteArray& answers)
{
    const bool theirs = verb == WILL || verb == WONT;
    const bool positive = verb == WILL || verb == DO;
    Q& q = theirs ? remote_[option] : local_[option];
    const std::uint8_t yes = theirs ? DO : WILL;
    const std::uint8_t no = theirs ? DONT : WONT;
    const TComPortState before = ComPort();
    if (positive) {
        if (q == No) {
            if (Supported(option)) {
                q = Yes;
                AppendCommand(answers, yes, option);
            } else {
                AppendCommand(answers, no, option);
            }
        } else {
            q = Yes;
        }
    } else if (q == Yes) {
        q = No;
        AppendCommand(answers, no, option);
    } else {
        q = No;
    }
    // ComPortAnswer is set only when the agreement state actually moved.
    if (ComPort() != before)
        changes_ |= ComPortAnswer;
}

void TComPortProtocol::Subnegotiation(const TTelnetUnit& unit)
{
    // Overflowed or empty subnegotiations, and any for another option, are ignored.
    if (unit.overflow || unit.size < 1 || unit.option != COM_PORT_OPTION)
        return;
    const std::uint8_t code = unit.value[0];
    const std::uint8_t* v = unit.value + 1;
    const int n = unit.size - 1;
    TComPortConfirmed& c = confirmed_;
    // Some servers send the client's codes for flow control suspension.
    if (code == SERVER + FLOWCONTROL_SUSPEND || code == FLOWCONTROL_SUSPEND) {
        suspended_ = true;
        changes_ |= Suspend;
        return;
    }
    if (code == SERVER + FLOWCONTROL_RESUME || code == FLOWCONTROL_RESUME) {
        suspended_ = false;
        changes_ |= Suspend;
        return;
    }
    // Every other reply needs at least one value byte.
    if (n < 1)
        return;
    switch (code) {
    case SERVER + SET_BAUDRATE:
        if (n >= 4) {
            // Big-endian: 00 01 C2 00 gives 115200. A zero is ignored and the last confirmed speed
            // stays.
            const quint32 baud = quint32(v[0]) << 24 | quint32(v[1]) << 16 | quint32(v[2]) << 8 | v[3];
            if (baud > 0) {
                c.baudRate = baud;
                changes_ |= BaudRate;
            }
        }
        break;
    case SERVER + SET_DATASIZE:
        if (v[0] >= 5 && v[0] <= 8) {
            c.dataSize = v[0];
            changes_ |= DataSize;
        }
        break;
    case SERVER + SET_PARITY:
        // Values outside the range SetParity sends are dropped without a change bit.
        if (v[0] >= 1 && v[0] <= 5) {
            c.parity = TParity(v[0]);
            changes_ |= Parity;
        }
        break;
    case SERVER + SET_STOPSIZE:
        if (v[0] >= 1 && v[0] <= 3) {
            c.stopSize = TStopSize(v[0]);
            changes_ |= StopSize;
        }
        break;
    case SERVER + SET_CONTROL:
        // Flow values 1..3, DTR 8/9 and RTS 11/12 are recorded; anything else leaves Control
        // unset.
        if (v[0] >= 1 && v[0] <= 3)
            c.flow = TFlowControl(v[0]);
        else if (v[0] == CONTROL_DTR_ON || v[0] == CONTROL_DTR_OFF)
            c.dtr = v[0] == CONTROL_DTR_ON;
        else if (v[0] == CONTROL_RTS_ON || v[0] == CONTROL_RTS_OFF)
            c.rts = v[0] == CONTROL_RTS_ON;
        else
            break;
        changes_ |= Control;
        break;
    // Line and modem state are stored as the raw byte the server sent.
    case SERVER + NOTIFY_LINESTATE:
        c.lineState = v[0];
        changes_ |= LineState;
        break;
    case SERVER + NOTIFY_MODEMSTATE:
        c.modemState = v[0];
        changes_ |= ModemState;
        break;
    default:
        break;
    }
}

void TComPortProtocol::SendSettings(const TLineSettings& wanted, QByteArray& out)
{
    QByteArray add;  // appended only when every value passed
    // With no earlier set (after Start) every setting goes; otherwise only changed ones, so moving
    // 9600 to 115200 emits just SET_BAUDRATE.
    const TLineSettings* last = sent_ ? &*sent_ : nullptr;
    if (!last || last->baudRate != wanted.baudRate)
        SetBaudRate(wanted.baudRate, add);
    if (!last || last->dataSize != wanted.dataSize)
        SetDataSize(wanted.dataSize, add);
    if (!last || last->parity != wanted.parity)
        SetParity(wanted.parity, add);
    if (!last || last->stopSize != wanted.stopSize)
        SetStopSize(wanted.stopSize, add);
    if (!last || last->flow != wanted.flow)
        SetFlowControl(wanted.flow, add);
    if (!last || last->dtr != wanted.dtr)
        SetDtr(wanted.dtr, add);
    // Under hardware flow control the server drives RTS itself.
    const bool rtsOurs = wanted.flow != TFlowControl::Hardware;
    // RTS is also re-sent when leaving hardware flow, since the server drove it meanwhile.
    if (rtsOurs && (!last || last->rts != wanted.rts || last->flow == TFlowControl::Hardware))
        SetRts(wanted.rts, add);
    out.append(add);
    // Reached only when no setter threw; recorded even when nothing differed.
    sent_ = wanted;
}

void TComPortProtocol::EncodeData(const char* in, qsizetype size, QByteArray& out)
{
    const char* p = in;
    const char* const end = in + size;
    // Each IAC is copied then doubled: 41 FF 42 becomes 41 FF FF 42.
    while (p < end) {
        const auto* iac = static_cast<const char*>(std::memchr(p, IAC, size_t(end - p)));
        if (!iac) {
            out.append(p, end - p);
            return;
        }
        out.append(p, iac + 1 - p);
        out.append(char(IAC));
        p = iac + 1;
    }
}

QByteArray TComPortProtocol::EncodeData(const QByteArray& in)
{
    // With no IAC the input itself is returned, with no new buffer.
    if (!std::memchr(in.constData(), IAC, size_t(in.size())))
        return in;
    QByteArray out;
    out.reserve(in.size() + in.size() / 8);
    EncodeData(in.constData(), in.size(), out);
    return out;
}

// Maps a count of encoded bytes already sent back to the raw bytes still unsent; `encoded` must
// come from EncodeData. A doubled pair counts as unsent while its second byte is: for 41 FF FF 42
// with 2 sent the result is FF 42.
QByteArray TComPortProtocol::UnsentData(const QByteArray& encoded, qsizetype sent)
{
    const auto iac = char(telnet::IAC);
    QByteArray data;
    data.reserve(encoded.size() - sent);
    for (qsizetype i = 0; i < encoded.size(); ++i) {
        const bool doubled = encoded[i] == iac && i + 1 < encoded.size();
        if (i + (doubled ? 1 : 0) >= sent)
            data += encoded[i];
        if (doubled)
            ++i;
    }
    return data;
}

std::vector<QByteArray> TComPortProtocol::Units(const QByteArray& commands)
{
    std::vector<QByteArray> units;
    ForEachUnit(commands, [&](const TTelnetUnit&, const QByteArray& bytes) { units.push_back(bytes); });
    return units;
}

int TComPortProtocol::SupersedeKind(const QByteArray& unit)
{
    // Seven bytes is the shortest COM-port command (IAC SB option code value IAC SE); 0 means the
    // unit is never replaced.
    if (unit.size() < 7 || std::uint8_t(unit[0]) != IAC || std::uint8_t(unit[1]) != SB
        || std::uint8_t(unit[2]) != COM_PORT_OPTION)
        return 0;
    const std::uint8_t code = std::uint8_t(unit[3]);
    const std::uint8_t value = std::uint8_t(unit[4]);
    switch (code) {
    case SET_BAUDRATE:
    case SET_DATASIZE:
    case SET_PARITY:
    case SET_STOPSIZE:
        // The kind is the code itself, so a waiting baud rate is replaced by a newer one.
        return code;
    case SET_CONTROL:
        // Flow control, outbound and inbound, is a setting. BREAK, DTR and
        // RTS are lines whose every change is an event (a reset pulse, a
        // break): none of those is ever replaced, nor is a question.
        if ((value >= 1 && value <= 3) || (value >= 17 && value <= 19))
            return 0x100 | SET_CONTROL;
        if (value >= 14 && value <= 16)
            return 0x200 | SET_CONTROL;
        return 0;
    case PURGE_DATA:
        // Each purge value has its own kind: value 1 gives 0x10C.
        return value << 8 | PURGE_DATA;
    default:
        return 0;
    }
}

void TComPortProtocol::SetBaudRate(quint32 baud, QByteArray& out)
{
    // A zero speed is rejected; CurrentLineSettings passes the last nonzero one instead.
    Require(baud > 0, "baud rate 0");
    const std::uint8_t v[] = {std::uint8_t(baud >> 24), std::uint8_t(baud >> 16), std::uint8_t(baud >> 8),
                              std::uint8_t(baud)};
    AppendSub(out, SET_BAUDRATE, v, sizeof v);
}

void TComPortProtocol::SetDataSize(int bits, QByteArray& out)
{
    AppendRanged(out, SET_DATASIZE, bits, 5, 8, "data size outside 5..8");
}

void TComPortProtocol::SetParity(TParity parity, QByteArray& out)
{
    AppendRanged(out, SET_PARITY, int(parity), int(TParity::None), int(TParity::Space), "parity out of range");
}

void TComPortProtocol::SetStopSize(TStopSize size, QByteArray& out)
{
    AppendRanged(out, SET_STOPSIZE, int(size), int(TStopSize::One), int(TStopSize::OnePointFive),
                 "stop size out of range");
}

void TComPortProtocol::SetFlowControl(TFlowControl flow, QByteArray& out)
{
    AppendRanged(out, SET_CONTROL, int(flow), int(TFlowControl::None), int(TFlowControl::Hardware),
                 "flow control out of range");
}

void TComPortProtocol::SetDtr(bool on, QByteArray& out)
{
    AppendSub(out, SET_CONTROL, on ? CONTROL_DTR_ON : CONTROL_DTR_OFF);
}

void TComPortProtocol::SetRts(bool on, QByteArray& out)
{
    AppendSub(out, SET_CONTROL, on ? CONTROL_RTS_ON : CONTROL_RTS_OFF);
}

void TComPortProtocol::PurgeData(TPurge which, QByteArray& out)
{
    AppendRanged(out, PURGE_DATA, int(which), int(TPurge::Receive), int(TPurge::Both), "purge kind out of range");
}
