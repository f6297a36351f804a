#include "settings/Settings.h"

#include "platform/Autostart.h"
#include "platform/ExePath.h"
#include "platform/IniFile.h"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace {

const QString Section = QStringLiteral("Settings");

// Where each key is held live; set by the windows.
TSettingHolders& Holders()
{
    static TSettingHolders holders;
    return holders;
}

// The okPlace of the three connection fields, which "&Ok" does not write:
// the ways of ending do.
constexpr int ConnectionField = 0;

// One key of settings.ini.
struct TSetting {
    const char* key;
    // Its default; the alternative says how the key is read and written:
    // Boolean ("1" / "0"), integer (decimal) or string.
    TSettingValue def;
    // Where "&Ok" writes it among the dialog's keys, from 1.
    int okPlace;
    // A key with a fixed set of values, in the form they are written; any
    // other value reads as the default. Its holder keeps which one it is.
    std::span<const char* const> choices = {};
};

constexpr const char* ProtocolChoices[] = {"0", "1"};
constexpr const char* DataBitsChoices[] = {"5", "6", "7", "8"};
constexpr const char* ParityChoices[] = {"N", "O", "E", "M", "S"};

// Every key, in the order start-up reads them. A new key is one more row;
// "&Ok" writes it at its okPlace.
std::span<const TSetting> Table()
{
    static const TSetting rows[] = {
        // key                default                          okPlace
        {"Hide on Start",     false,                           1},
        {"AutoCreatePort",    false,                           2},
        {"Autostart",         QString(),                       5},
        {"ExecuteOSO",        false,                           3},
        {"ExecuteEnabled",    false,                           4},
        {"AllwaysConnected",  true,                            8},
        {"IdleDisconnect",    false,                           7},
        {"DisconnectTimeout", std::int32_t{5},                 6},
        {"StrictBaudrate",    false,                           9},
        {"COM",               QStringLiteral("Com3"),          ConnectionField},
        {"IP",                QStringLiteral("192.168.0.99"),  ConnectionField},
        {"Port",              QStringLiteral("9761"),          ConnectionField},
        {"Protocol",          std::int32_t{0},                 10, ProtocolChoices},
        {"DataBits",          std::int32_t{8},                 11, DataBitsChoices},
        {"Parity",            QStringLiteral("N"),             12, ParityChoices},
        {"TLS",               false,                           13},
        {"TLSCA",             QString(),                       14},
        {"TLSPin",            QString(),                       15},
        {"TLSCert",           QString(),                       16},
        {"TLSKey",            QString(),                       17},
    };
    return rows;
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// The holder of a key; throws when the windows do not hold it.
std::unique_ptr<TSettingHolder> HolderOf(const TSetting& s)
{
    std::unique_ptr<TSettingHolder> h = Holders() ? Holders()(s.key) : nullptr;
    if (!h)
        throw std::logic_error(std::string("nothing holds \"") + s.key + "\"");
    return h;
}

// The written form of a value.
QString Written(const TSettingValue& value)
{
    return std::visit(Overloaded{
                          [](bool v) { return QString::number(int(v)); },
                          [](std::int32_t v) { return QString::number(v); },
                          [](const QString& v) { return v; },
                      },
                      value);
}

// Where a value stands among the key's choices; -1 when it is none of them.
int ChoiceIndex(const TSetting& s, const TSettingValue& value)
{
    const QString text = Written(value);
    for (std::size_t i = 0; i < s.choices.size(); ++i)
        if (text.compare(QLatin1String(s.choices[i]), Qt::CaseInsensitive) == 0)
            return int(i);
    return -1;
}

// A key's choice as a value of the key's type.
TSettingValue Choice(const TSetting& s, int index)
{
    const QString text = QLatin1String(s.choices[std::size_t(index)]);
    if (std::holds_alternative<std::int32_t>(s.def))
        return std::int32_t(text.toInt());
    return text;
}

TSettingValue ReadPlain(const TIniFile& ini, const TSetting& s)
{
    const QString key = QString::fromLatin1(s.key);
    return std::visit(Overloaded{
                          [&](bool def) -> TSettingValue { return ini.ReadBool(Section, key, def); },
                          [&](std::int32_t def) -> TSettingValue { return ini.ReadInteger(Section, key, def); },
                          [&](const QString& def) -> TSettingValue { return ini.ReadString(Section, key, def); },
                      },
                      s.def);
}

TSettingValue Read(const TIniFile& ini, const TSetting& s)
{
    const TSettingValue value = ReadPlain(ini, s);
    if (s.choices.empty())
        return value;
    const int index = ChoiceIndex(s, value);
    return index < 0 ? s.def : Choice(s, index);
}

void Write(TIniFile& ini, const TSetting& s, const TSettingValue& value)
{
    const QString key = QString::fromLatin1(s.key);
    std::visit(Overloaded{
                   [&](bool v) { ini.WriteBool(Section, key, v); },
                   [&](std::int32_t v) { ini.WriteInteger(Section, key, v); },
                   [&](const QString& v) { ini.WriteString(Section, key, v); },
               },
               value);
}

// Puts a value into the key's holder.
void Show(const TSetting& s, const TSettingValue& value)
{
    const std::unique_ptr<TSettingHolder> h = HolderOf(s);
    if (s.choices.empty())
        h->SetValue(value);
    else
        h->SetChoice(ChoiceIndex(s, value));
}

// The value the key's holder holds now.
TSettingValue Take(const TSetting& s)
{
    const std::unique_ptr<TSettingHolder> h = HolderOf(s);
    if (s.choices.empty())
        return h->Value(s.def);
    return Choice(s, std::clamp(h->Choice(), 0, int(s.choices.size()) - 1));
}

void SaveEach(const std::vector<const TSetting*>& keys)
{
    TIniFile ini(SettingsFilePath());
    for (const TSetting* s : keys)
        Write(ini, *s, Take(*s));
}

}  // namespace

void SetSettingHolders(TSettingHolders holders)
{
    Holders() = std::move(holders);
}

void LoadSettings()
{
    const TIniFile ini(SettingsFilePath());
    for (const TSetting& s : Table())
        Show(s, Read(ini, s));
}

void SaveConnectionFields()
{
    std::vector<const TSetting*> keys;
    for (const TSetting& s : Table())
        if (s.okPlace == ConnectionField)
            keys.push_back(&s);
    SaveEach(keys);
}

void SaveDialogSettings()
{
    std::vector<const TSetting*> keys;
    for (const TSetting& s : Table())
        if (s.okPlace != ConnectionField)
            keys.push_back(&s);
    std::ranges::sort(keys, {}, &TSetting::okPlace);
    SaveEach(keys);
}

const TSettingValue& SettingDefaultValue(std::string_view key)
{
    for (const TSetting& s : Table())
        if (s.key == key)
            return s.def;
    throw std::out_of_range("no setting \"" + std::string(key) + "\"");
}

QString ReadAutostartEntry()
{
    return Autostart::Read();
}

void WriteAutostartEntry(bool enabled)
{
    if (enabled)
        Autostart::Write(ExecutablePath());
    else
        Autostart::Remove();
}
