#pragma once
// Telnet commands and RFC 2217 subnegotiations in words, for the traffic
// monitor: "WILL COM-PORT-OPTION", "SET-BAUDRATE 115200", "PURGE-DATA 3
// (both)". Data bytes are skipped. The reader keeps its place between calls,
// so a stream may be fed in pieces split anywhere. Never fails: what does
// not parse is named by its numbers.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>

class TComPortText {
public:
    // Forgets a command under way (a new connection).
    void Reset();
    // The commands completed by `size` more bytes of the stream, in order.
    QStringList Feed(const char* in, qsizetype size);
    QStringList Feed(const QByteArray& in) { return Feed(in.constData(), in.size()); }

    // The wording, for commands already parsed (by this reader or by the
    // link's own codec):
    // One option's name: BINARY, ECHO, SUPPRESS-GO-AHEAD, COM-PORT-OPTION,
    // or "option N".
    static QString OptionName(std::uint8_t option);
    // WILL, WONT, DO or DONT (`verb` is the Telnet byte) and the option.
    static QString Negotiation(std::uint8_t verb, std::uint8_t option);
    // A subnegotiation: its option and the value after it, undoubled.
    static QString Subnegotiation(std::uint8_t option, const std::uint8_t* value, int size);
    // A COM-PORT-OPTION subnegotiation (code and value, undoubled) in words;
    // the server's codes (100 and up) are named as the client's. Line and
    // modem states and their masks name their bits as RFC 2217 defines them.
    static QString ComPortCommand(std::uint8_t code, const std::uint8_t* value, int size);
    static QString LineStateWords(std::uint8_t bits);
    static QString ModemStateWords(std::uint8_t bits);

private:
    enum Parse : std::uint8_t { Data, Iac, Verb, Sub, SubIac };
    void EndSubnegotiation(QStringList& out);

    Parse parse_ = Data;
    std::uint8_t verb_ = 0;
    QByteArray sub_;
};
