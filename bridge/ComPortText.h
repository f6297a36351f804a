#pragma once
// Telnet units in words, for the traffic monitor: "WILL COM-PORT-OPTION",
// "SET-BAUDRATE 115200", "PURGE-DATA 3 (both)". The units come from the one
// Telnet parser (bridge/TelnetParser.h), through the codec. Never fails:
// what has no name is named by its numbers.

#include "bridge/TelnetParser.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>

class TComPortText {
public:
    // A unit as the parser found it in words; empty for a command that
    // carries nothing to show (NOP and the like).
    static QString Words(const TTelnetUnit& unit);
    // The words of each unit in bytes made of whole units, in order, but
    // those that carry nothing to show.
    static QStringList Words(const QByteArray& commands);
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
};
