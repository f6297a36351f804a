#include "bridge/ComPortText.h"

#include "bridge/ComPortProtocol.h"

#include <cstring>

using namespace telnet;

namespace {

// Longest subnegotiation looked at; the rest of a longer one is skipped.
constexpr int MaxShown = 64;

const char* VerbName(std::uint8_t verb)
{
    switch (verb) {
    case WILL:
        return "WILL";
    case WONT:
        return "WONT";
    case DO:
        return "DO";
    default:
        return "DONT";
    }
}

QString Numbered(int value, const char* meaning)
{
    return meaning ? QStringLiteral("%1 (%2)").arg(value).arg(QLatin1String(meaning)) : QString::number(value);
}

const char* ParityWord(int v)
{
    static const char* const words[] = {"ask", "none", "odd", "even", "mark", "space"};
    return v >= 0 && v <= 5 ? words[v] : nullptr;
}

const char* StopWord(int v)
{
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
    return v >= 0 && v < int(std::size(words)) ? words[v] : nullptr;
}

const char* PurgeWord(int v)
{
    static const char* const words[] = {nullptr, "receive", "transmit", "both"};
    return v >= 1 && v <= 3 ? words[v] : nullptr;
}

}  // namespace

QString TComPortText::OptionName(std::uint8_t option)
{
    switch (option) {
    case BINARY:
        return QStringLiteral("BINARY");
    case SGA:
        return QStringLiteral("SUPPRESS-GO-AHEAD");
    case COM_PORT_OPTION:
        return QStringLiteral("COM-PORT-OPTION");
    default:
        return QStringLiteral("option %1").arg(option);
    }
}

QString TComPortText::ComPortCommand(std::uint8_t code, const std::uint8_t* v, int n)
{
    static const char* const names[] = {"SIGNATURE",          "SET-BAUDRATE",       "SET-DATASIZE",
                                        "SET-PARITY",         "SET-STOPSIZE",       "SET-CONTROL",
                                        "NOTIFY-LINESTATE",   "NOTIFY-MODEMSTATE",  "FLOWCONTROL-SUSPEND",
                                        "FLOWCONTROL-RESUME", "SET-LINESTATE-MASK", "SET-MODEMSTATE-MASK",
                                        "PURGE-DATA"};
    const int c = code >= 100 ? code - 100 : code;
    if (c >= int(std::size(names)))
        return QStringLiteral("COM-PORT-OPTION %1").arg(code);
    QString text = QLatin1String(names[c]);
    if (n == 0)
        return text;
    const int b = v[0];
    QString value;
    switch (c) {
    case 0:
        value = QString::fromLatin1(reinterpret_cast<const char*>(v), n);
        break;
    case 1:
        value = n >= 4 ? QString::number(quint32(v[0]) << 24 | quint32(v[1]) << 16 | quint32(v[2]) << 8 | v[3])
                       : QStringLiteral("?");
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
    case 7:
    case 10:
    case 11:
        value = QStringLiteral("0x") + QString::number(b, 16).toUpper().rightJustified(2, QLatin1Char('0'));
        break;
    case 12:
        value = Numbered(b, PurgeWord(b));
        break;
    default:
        value = QString::number(b);
        break;
    }
    return text + QLatin1Char(' ') + value;
}

void TComPortText::Reset()
{
    parse_ = Data;
    sub_.clear();
}

QStringList TComPortText::Feed(const char* in, qsizetype size)
{
    QStringList out;
    const char* p = in;
    const char* const end = in + size;
    while (p < end) {
        if (parse_ == Data) {
            const auto* iac = static_cast<const char*>(std::memchr(p, IAC, size_t(end - p)));
            if (!iac)
                break;
            p = iac + 1;
            parse_ = Iac;
            continue;
        }
        const std::uint8_t b = std::uint8_t(*p++);
        switch (parse_) {
        case Data:
            break;
        case Iac:
            if (b >= WILL && b <= DONT) {
                verb_ = b;
                parse_ = Verb;
            } else if (b == SB) {
                sub_.clear();
                parse_ = Sub;
            } else {
                parse_ = Data;  // a doubled 0xFF is data; NOP and the like say nothing
            }
            break;
        case Verb:
            out << QStringLiteral("%1 %2").arg(QLatin1String(VerbName(verb_)), OptionName(b));
            parse_ = Data;
            break;
        case Sub:
            if (b == IAC)
                parse_ = SubIac;
            else if (sub_.size() < MaxShown)
                sub_.append(char(b));
            break;
        case SubIac:
            if (b == IAC) {
                if (sub_.size() < MaxShown)
                    sub_.append(char(b));
                parse_ = Sub;
            } else if (b == SE) {
                Subnegotiation(out);
                parse_ = Data;
            } else {
                parse_ = Data;  // an unterminated subnegotiation shows nothing
            }
            break;
        }
    }
    return out;
}

void TComPortText::Subnegotiation(QStringList& out)
{
    const auto* v = reinterpret_cast<const std::uint8_t*>(sub_.constData());
    const int n = int(sub_.size());
    if (n == 0)
        return;
    if (v[0] != COM_PORT_OPTION || n < 2)
        out << QStringLiteral("SB %1").arg(OptionName(v[0]));
    else
        out << ComPortCommand(v[1], v + 2, n - 2);
}
