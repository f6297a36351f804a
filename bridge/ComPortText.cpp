/*
 * Turns Telnet units into text for the traffic monitor. Words(unit) sends a negotiation to
 * Negotiation and a subnegotiation to Subnegotiation, which hands COM-PORT-OPTION values to
 * ComPortCommand. ComPortCommand maps the server's codes onto the client's names and renders each
 * value through small word tables. Whatever has no name falls back to its number, so no input
 * fails. Words(commands) walks the units through the protocol's ForEachUnit and keeps only the
 * non-empty texts.
 */
#include "bridge/ComPortText.h"

#include "bridge/ComPortProtocol.h"

#include <QStringList>
#include <iterator>

using namespace telnet;

namespace {


// A null return marks a byte that is not a negotiation verb; Negotiation then shows it as "command
// N".
const char* VerbName(std::uint8_t verb)
{
    switch (verb) {
    case WILL:
        return "WILL";
    case WONT:
        return "WONT";
    case DO:
        return "DO";
    case DONT:
        return "DONT";
    default:
        return nullptr;
    }
}

QString HexByte(int b)
{
    // Uppercase hex padded to two digits: 10 gives "0x0A", 255 gives "0xFF".
    return QStringLiteral("0x") + QString::number(b, 16).toUpper().rightJustified(2, QLatin1Char('0'));
}

// The words of the bits set, highest first; `none` when no bit is.
QString BitWords(std::uint8_t bits, const char* const (&words)[8], const char* none)
{
    QStringList set;
    // Walks the bits from 7 down to 0, so 0x41 with LineBits reads "timeout error, data ready".
    for (int bit = 7; bit >= 0; --bit)
        if (bits & (1 << bit))
            set << QLatin1String(words[bit]);
    return set.isEmpty() ? QLatin1String(none) : set.join(QLatin1String(", "));
}

// RFC 2217's line state bits, bit 0 first.
const char* const LineBits[8] = {"data ready",
                                 "overrun error",
                                 "parity error",
                                 "framing error",
                                 "break detected",
                                 "transmit holding register empty",
                                 "transmit shift register empty",
                                 "timeout error"};
// Its modem state bits: the four lines' changes, then the lines themselves.
const char* const ModemBits[8] = {"CTS changed", "DSR changed", "ring ended", "DCD changed",
                                  "CTS",         "DSR",         "RI",         "DCD"};

QString Numbered(int value, const char* meaning)
{
    // A null meaning, from a value beyond a word table, leaves the bare number: parity 9 shows as
    // "9", parity 2 as "2 (odd)".
    return meaning ? QStringLiteral("%1 (%2)").arg(value).arg(QLatin1String(meaning)) : QString::number(value);
}

const char* ParityWord(int v)
{
    static const char* const words[] = {"ask", "none", "odd", "even", "mark", "space"};
    // Value 0 reads "ask"; any value above 5 gets null and so prints as a plain number.
    return v >= 0 && v <= 5 ? words[v] : nullptr;
}

const char* StopWord(int v)
{
    // Value 0 reads "ask"; any value above 3 gets null.
    static const char* const words[] = {"ask", "1", "2", "1.5"};
    return v >= 0 && v <= 3 ? words[v] : nullptr;
}

const char* ControlWord(int v)
{
    static const char* const words[] = {
        "ask flow control", "no flow control", "XON/XOFF", "hardware flow control", "ask BREAK", "BREAK on",
        "BREAK off",        "ask DTR",         "DTR on",   "DTR off",               "ask RTS",   "RTS on",
        "RTS off",          "ask inbound flow control", "no inbound flow control", "inbound XON/XOFF",
        "inbound hardware flow control", "DCD flow control", "DTR flow control", "DSR flow control"};
    // The bound comes from the table's size, so values 0 through 19 are named and 20 upward print
    // as numbers.
    return v >= 0 && v < int(std::size(words)) ? words[v] : nullptr;
}

const char* PurgeWord(int v)
{
    static const char* const words[] = {nullptr, "receive", "transmit", "both"};
    // Slot 0 is null and the check starts at 1, so a purge value of 0 prints as a plain number.
    return v >= 1 && v <= 3 ? words[v] : nullptr;
}

}  // namespace

QString TComPortText::OptionName(std::uint8_t option)
{
    switch (option) {
    case BINARY:
        return QStringLiteral("BINARY");
    // ECHO is matched by its literal option number.
    case 1:
        return QStringLiteral("ECHO");
    case SGA:
        return QStringLiteral("SUPPRESS-GO-AHEAD");
    case COM_PORT_OPTION:
        return QStringLiteral("COM-PORT-OPTION");
    default:
        return QStringLiteral("option %1").arg(option);
    }
}

QString TComPortText::Negotiation(std::uint8_t verb, std::uint8_t option)
{
    const char* name = VerbName(verb);
    return (name ? QLatin1String(name) : QStringLiteral("command %1").arg(verb)) + QLatin1Char(' ')
           + OptionName(option);
}

QString TComPortText::Subnegotiation(std::uint8_t option, const std::uint8_t* value, int size)
{
    // At least one byte is needed, because value[0] is the code; an empty COM-PORT-OPTION
    // subnegotiation falls through to "SB COM-PORT-OPTION".
    if (option == COM_PORT_OPTION && size >= 1)
        return ComPortCommand(value[0], value + 1, size - 1);
    QString text = QStringLiteral("SB ") + OptionName(option);
    for (int i = 0; i < size; ++i)
        text += QLatin1Char(' ') + HexByte(value[i]);
    return text;
}

QString TComPortText::LineStateWords(std::uint8_t bits)
{
    return BitWords(bits, LineBits, "nothing to report");
}

QString TComPortText::ModemStateWords(std::uint8_t bits)
{
    // Every line's state, then what changed.
    QStringList lines;
    // Bits 4 to 7 are the line states, each shown on or off: 0x11 gives "CTS on, DSR off, RI off,
    // DCD off; CTS changed".
    for (int bit = 4; bit < 8; ++bit)
        lines << QStringLiteral("%1 %2").arg(QLatin1String(ModemBits[bit]), bits & (1 << bit) ? "on" : "off");
    QString text = lines.join(QLatin1String(", "));
    // The changed-bits part is added only when the low nibble is set, so BitWords' empty fallback
    // text never shows.
    if (bits & 0x0F)
        text += QStringLiteral("; ") + BitWords(bits & 0x0F, ModemBits, "");
    return text;
}

QString TComPortText::ComPortCommand(std::uint8_t code, const std::uint8_t* v, int n)
{
    static const char* const names[] = {"SIGNATURE",          "SET-BAUDRATE",       "SET-DATASIZE",
                                        "SET-PARITY",         "SET-STOPSIZE",       "SET-CONTROL",
                                        "NOTIFY-LINESTATE",   "NOTIFY-MODEMSTATE",  "FLOWCONTROL-SUSPEND",
                                        "FLOWCONTROL-RESUME", "SET-LINESTATE-MASK", "SET-MODEMSTATE-MASK",
                                        "PURGE-DATA"};
    // Server codes are 100 above the client's: 101 maps to 1 (SET-BAUDRATE). Codes 13 to 99 and
    // 113 upward print as "COM-PORT-OPTION N".
    const int c = code >= 100 ? code - 100 : code;
    if (c >= int(std::size(names)))
        return QStringLiteral("COM-PORT-OPTION %1").arg(code);
    QString text = QLatin1String(names[c]);
    // With no value bytes only the name is shown; this return also keeps v[0] from being read.
    if (n == 0)
        return text;
    const int b = v[0];
    QString value;
    switch (c) {
    case 0:
        // The signature's bytes are shown as Latin-1 text.
        value = QString::fromLatin1(reinterpret_cast<const char*>(v), n);
        break;
    case 1: {
        // Four bytes, most significant first: 00 01 C2 00 gives 115200, and 0 shows as "0 (ask)".
        // Fewer than four bytes show "?".
        const quint32 baud = n >= 4 ? quint32(v[0]) << 24 | quint32(v[1]) << 16 | quint32(v[2]) << 8 | v[3] : 0;
        value = n < 4 ? QStringLiteral("?") : baud == 0 ? QStringLiteral("0 (ask)") : QString::number(baud);
        break;
    }
    case 2:
        value = b == 0 ? QStringLiteral("0 (ask)") : QString::number(b);
        break;
    case 3:
        value = Numbered(b, ParityWord(b));
        break;
    case 4:
        value = Numbered(b, StopWord(b));
        break;
    case 5:
        value = Numbered(b, ControlWord(b));
        break;
    case 6:
        value = QStringLiteral("%1 (%2)").arg(HexByte(b), LineStateWords(std::uint8_t(b)));
        break;
    case 7:
        value = QStringLiteral("%1 (%2)").arg(HexByte(b), ModemStateWords(std::uint8_t(b)));
        break;
    case 10:
        value = QStringLiteral("%1 (report: %2)").arg(HexByte(b), BitWords(std::uint8_t(b), LineBits, "nothing"));
        break;
    case 11:
        value = QStringLiteral("%1 (report: %2)").arg(HexByte(b), BitWords(std::uint8_t(b), ModemBits, "nothing"));
        break;
    case 12:
        value = Numbered(b, PurgeWord(b));
        break;
    // Codes without a value format, such as 8 and 9 (suspend and resume), print their first byte
    // as a number.
    default:
        value = QString::number(b);
        break;
    }
    return text + QLatin1Char(' ') + value;
}

QString TComPortText::Words(const TTelnetUnit& unit)
{
    // A plain command yields an empty string, which Words(commands) leaves out.
    switch (unit.kind) {
    case TTelnetUnit::Negotiation:
        return Negotiation(unit.verb, unit.option);
    case TTelnetUnit::Subnegotiation:
        return Subnegotiation(unit.option, unit.value, unit.size);
    case TTelnetUnit::Command:
        break;
    }
    return {};
}

QStringList TComPortText::Words(const QByteArray& commands)
{
    QStringList words;
    // Only the parsed unit is used; the unit's raw bytes are ignored.
    TComPortProtocol::ForEachUnit(commands, [&](const TTelnetUnit& u, const QByteArray&) {
        if (const QString w = Words(u); !w.isEmpty())
            words << w;
    });
    return words;
}
