#pragma once
// The one reader of Telnet streams (RFC 854, 855) in the program: it splits
// the bytes into data and units (commands, option negotiations,
// subnegotiations) however the stream is cut into pieces, keeping its place
// between calls. The codec (bridge/ComPortProtocol) acts on the units; the
// traffic monitor puts the same units in words.
//
// Malformed input is consumed by fixed rules and never passed on as data:
// IAC followed by any byte but IAC, a verb or SB is a Command unit of that
// byte (NOP, GA, an SE without SB); inside a subnegotiation, IAC followed
// by anything but IAC or SE ends it unfinished (nothing is reported for
// it) and counts as IAC followed by that byte. A subnegotiation longer
// than MaxSubnegotiation bytes is reported with its first ones only and
// `overflow` set. Nothing here fails.

#include <QtGlobal>
#include <array>
#include <cstdint>
#include <cstring>

namespace telnet {
constexpr std::uint8_t SE = 240, NOP = 241, SB = 250, WILL = 251, WONT = 252, DO = 253, DONT = 254,
                       IAC = 255;
constexpr std::uint8_t BINARY = 0, ECHO = 1, SGA = 3, COM_PORT_OPTION = 44;
}  // namespace telnet

struct TTelnetUnit {
    enum Kind : std::uint8_t { Command, Negotiation, Subnegotiation };
    Kind kind = Command;
    std::uint8_t verb = 0;    // Command: the byte after IAC; Negotiation: WILL, WONT, DO or DONT
    std::uint8_t option = 0;  // Negotiation and Subnegotiation
    const std::uint8_t* value = nullptr;  // Subnegotiation: the bytes after the option, undoubled
    int size = 0;
    bool overflow = false;
    // Where the unit ends in the piece being fed: the index after its last byte.
    qsizetype end = 0;
};

class TTelnetParser {
public:
    // Longest subnegotiation kept (option byte and value, undoubled).
    static constexpr int MaxSubnegotiation = 64;

    // Forgets a unit under way (a new connection).
    void Reset() { *this = TTelnetParser(); }
    // No unit is under way: the next byte is data unless it is IAC.
    bool AtData() const { return state_ == Data; }

    // Feeds `size` more bytes of the stream: runs of data go to
    // onData(const char*, qsizetype) in one piece each, every unit completed
    // to onUnit(const TTelnetUnit&), in stream order.
    template <class OnData, class OnUnit>
    void Feed(const char* in, qsizetype size, OnData&& onData, OnUnit&& onUnit)
    {
        using namespace telnet;
        const char* p = in;
        const char* const end = in + size;
        while (p < end) {
            if (state_ == Data) {
                const auto* iac = static_cast<const char*>(std::memchr(p, IAC, size_t(end - p)));
                const char* stop = iac ? iac : end;
                if (stop != p)
                    onData(p, stop - p);
                if (!iac)
                    break;
                p = iac + 1;
                state_ = Iac;
                continue;
            }
            const std::uint8_t b = std::uint8_t(*p++);
            switch (state_) {
            case Data:
                break;
            case Iac:
                if (b == IAC) {
                    static const char ff = char(IAC);
                    onData(&ff, 1);
                    state_ = Data;
                } else {
                    AfterIac(b, p - in, onUnit);
                }
                break;
            case Verb: {
                TTelnetUnit u;
                u.kind = TTelnetUnit::Negotiation;
                u.verb = verb_;
                u.option = b;
                u.end = p - in;
                state_ = Data;
                onUnit(u);
                break;
            }
            case Sub:
                if (b == IAC)
                    state_ = SubIac;
                else
                    SubByte(b);
                break;
            case SubIac:
                if (b == IAC) {
                    SubByte(b);
                    state_ = Sub;
                } else if (b == SE) {
                    state_ = Data;
                    if (subLength_ > 0) {
                        TTelnetUnit u;
                        u.kind = TTelnetUnit::Subnegotiation;
                        u.option = sub_[0];
                        u.value = sub_.data() + 1;
                        u.size = subLength_ - 1;
                        u.overflow = subOverflow_;
                        u.end = p - in;
                        onUnit(u);
                    }
                } else {
                    AfterIac(b, p - in, onUnit);  // the subnegotiation is dropped
                }
                break;
            }
        }
    }

private:
    enum State : std::uint8_t { Data, Iac, Verb, Sub, SubIac };

    template <class OnUnit>
    void AfterIac(std::uint8_t b, qsizetype end, OnUnit& onUnit)
    {
        using namespace telnet;
        if (b >= WILL && b <= DONT) {
            verb_ = b;
            state_ = Verb;
        } else if (b == SB) {
            subLength_ = 0;
            subOverflow_ = false;
            state_ = Sub;
        } else {
            state_ = Data;
            TTelnetUnit u;
            u.kind = TTelnetUnit::Command;
            u.verb = b;
            u.end = end;
            onUnit(u);
        }
    }
    void SubByte(std::uint8_t b)
    {
        if (subLength_ < MaxSubnegotiation)
            sub_[subLength_++] = b;
        else
            subOverflow_ = true;
    }

    State state_ = Data;
    std::uint8_t verb_ = 0;
    std::array<std::uint8_t, MaxSubnegotiation> sub_{};
    int subLength_ = 0;
    bool subOverflow_ = false;
};
