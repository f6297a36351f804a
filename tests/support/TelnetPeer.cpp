/*
 * Takes apart, byte by byte, what a client sends to a LoopbackDevice, and answers it. A timer
 * calls Poll every 2 ms, and each accessor calls it as well, so Take sees every received byte once
 * and in order, tracked by parsed_. Take splits the bytes into data, three-byte negotiations
 * answered by Negotiated, and COM-port subnegotiations that are recorded and may be acknowledged.
 * Outgoing data and command values go through Encode, so a 0xFF byte is never read as IAC.
 */
#include "support/TelnetPeer.h"

#include "support/TestSupport.h"

namespace test {

namespace {
constexpr std::uint8_t SE = 240, SB = 250, WILL = 251, DO = 253, DONT = 254, IAC = 255;
constexpr std::uint8_t ComPort = 44;
}  // namespace

TelnetPeer::TelnetPeer(Answer answer) : answer_(answer)
{
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start(2);
}

QByteArray TelnetPeer::Encode(const QByteArray& data)
{
    QByteArray out;
    // Doubles each IAC byte: {0x41, 0xFF} becomes {0x41, 0xFF, 0xFF}.
    for (char c : data) {
        out.append(c);
        if (std::uint8_t(c) == IAC)
            out.append(c);
    }
    return out;
}

void TelnetPeer::SendData(const QByteArray& data) { device_.SendAsync(Encode(data)); }

void TelnetPeer::Agree()
{
    const char agree[] = {char(IAC), char(DO), char(ComPort)};
    device_.SendAsync(QByteArray(agree, sizeof agree));
}

void TelnetPeer::SendCommand(std::uint8_t code, const QByteArray& value)
{
    QByteArray out;
    out.append(char(IAC)).append(char(SB)).append(char(ComPort)).append(char(code));
    out.append(Encode(value));
    out.append(char(IAC)).append(char(SE));
    device_.SendAsync(out);
}

void TelnetPeer::Poll()
{
    const QByteArray& in = device_.Received();
    // parsed_ marks how far the device's received bytes have been taken, so bytes arriving later
    // continue from there.
    for (; parsed_ < in.size(); ++parsed_)
        Take(std::uint8_t(in[parsed_]));
}

void TelnetPeer::Take(std::uint8_t b)
{
    switch (state_) {
    case Data_:
        if (b == IAC)
            state_ = Iac;
        else
            data_.append(char(b));
        break;
    case Iac:
        if (b == IAC) {
            data_.append(char(b));
            state_ = Data_;
        } else if (b >= WILL) {
            verb_ = b;
            state_ = Verb;
        } else if (b == SB) {
            sub_.clear();
            state_ = Sub;
        } else {
            state_ = Data_;
        }
        break;
    case Verb:
        negotiation_.append(char(IAC)).append(char(verb_)).append(char(b));
        Negotiated(verb_, b);
        state_ = Data_;
        break;
    case Sub:
        if (b == IAC)
            state_ = SubIac;
        else
            sub_.append(char(b));
        break;
    case SubIac:
        // A doubled IAC inside a subnegotiation is a literal 0xFF in the value.
        if (b == IAC) {
            sub_.append(char(b));
            state_ = Sub;
            break;
        }
        state_ = Data_;
        // Any byte other than SE after IAC ends the subnegotiation without recording it. So does
        // SE when the body is not a COM-port command.
        if (b == SE && sub_.size() >= 2 && std::uint8_t(sub_[0]) == ComPort) {
            const Command c{std::uint8_t(sub_[1]), sub_.mid(2)};
            commands_.push_back(c);
            // Client SET commands (codes 1 to 12) are echoed back with code + 100 and the same
            // value.
            if (acknowledge && c.code >= 1 && c.code <= 12)
                SendCommand(std::uint8_t(c.code + 100), c.value);
        }
        break;
    }
}

void TelnetPeer::Negotiated(std::uint8_t verb, std::uint8_t option)
{
    QByteArray reply;
    if (option == ComPort && verb == WILL) {
        if (answer_ == Answer::Silent)
            return;
        reply = QByteArray(1, char(IAC)) + char(answer_ == Answer::Agree ? DO : DONT) + char(option);
    } else if (option != ComPort && (verb == WILL || verb == DO)) {
        reply = QByteArray(1, char(IAC)) + char(verb == WILL ? DO : WILL) + char(option);
    }
    if (answer_ != Answer::Silent)
        device_.SendAsync(reply);
}

const QByteArray& TelnetPeer::Data()
{
    Poll();
    return data_;
}

const std::vector<TelnetPeer::Command>& TelnetPeer::Commands()
{
    Poll();
    return commands_;
}

const QByteArray& TelnetPeer::Negotiation()
{
    Poll();
    return negotiation_;
}

bool TelnetPeer::WaitCommands(std::size_t n, int ms)
{
    return WaitUntil([&] { return Commands().size() >= n; }, ms);
}

bool TelnetPeer::WaitData(qsizetype n, int ms)
{
    return WaitUntil([&] { return Data().size() >= n; }, ms);
}

}  // namespace test
