#pragma once
// A device server that speaks Telnet with the COM-port option, on a real
// loopback socket: it takes the client's stream apart (data, option
// negotiation, COM-port commands) and answers as the test asks. It works from
// the event loop while the test waits, like LoopbackDevice under it.

#include "support/Peers.h"

#include <QByteArray>
#include <QTimer>
#include <cstdint>
#include <vector>

namespace test {

class TelnetPeer {
public:
    // How the server meets the client's WILL COM-PORT-OPTION.
    enum class Answer { Agree, Refuse, Silent };
    explicit TelnetPeer(Answer answer = Answer::Agree);
    std::uint16_t Port() const { return device_.Port(); }
    LoopbackDevice& Device() { return device_; }

    // A COM-port command from the client: its code and value (undoubled).
    struct Command {
        std::uint8_t code;
        QByteArray value;
        bool operator==(const Command&) const = default;
    };
    // What the client sent so far, taken apart.
    const QByteArray& Data();
    const std::vector<Command>& Commands();
    // Negotiations as sent: IAC verb option, three bytes each.
    const QByteArray& Negotiation();
    // Waits until n commands (or n data bytes) have come.
    bool WaitCommands(std::size_t n, int ms = 10000);
    bool WaitData(qsizetype n, int ms = 10000);

    // Server replies to SET commands (code + 100, the same value); on by default.
    bool acknowledge = true;

    // A Silent server agrees now (DO COM-PORT-OPTION).
    void Agree();
    // Sends device data, 0xFF doubled; and a COM-port command of the server.
    void SendData(const QByteArray& data);
    void SendCommand(std::uint8_t code, const QByteArray& value);
    // Bytes as they stand.
    void SendRaw(const QByteArray& bytes) { device_.SendAsync(bytes); }

    static QByteArray Encode(const QByteArray& data);

private:
    void Poll();
    void Take(std::uint8_t b);
    void Negotiated(std::uint8_t verb, std::uint8_t option);

    Answer answer_;
    LoopbackDevice device_;
    QTimer timer_;
    qsizetype parsed_ = 0;
    enum { Data_, Iac, Verb, Sub, SubIac } state_ = Data_;
    std::uint8_t verb_ = 0;
    QByteArray sub_;
    QByteArray data_, negotiation_;
    std::vector<Command> commands_;
};

}  // namespace test
