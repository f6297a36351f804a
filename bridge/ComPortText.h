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

    // One option's name: BINARY, SUPPRESS-GO-AHEAD, COM-PORT-OPTION, or its number.
    static QString OptionName(std::uint8_t option);
    // A COM-PORT-OPTION subnegotiation (code and value, undoubled) in words;
    // the server's codes (100 and up) are named as the client's.
    static QString ComPortCommand(std::uint8_t code, const std::uint8_t* value, int size);

private:
    enum Parse : std::uint8_t { Data, Iac, Verb, Sub, SubIac };
    void Subnegotiation(QStringList& out);

    Parse parse_ = Data;
    std::uint8_t verb_ = 0;
    QByteArray sub_;
};
