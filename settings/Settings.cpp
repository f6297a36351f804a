#include "settings/Settings.h"

#include "platform/Autostart.h"
#include "platform/ExePath.h"
#include "platform/IniFile.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <algorithm>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace {

const QString Section = QStringLiteral("Settings");

// The control that holds a key live; nullptr while its window does not exist.
using THolder = QWidget* (*)();
template <auto Control>
QWidget* InDialog()
{
    return Form2 ? Form2->*Control : nullptr;
}
template <auto Control>
QWidget* InMain()
{
    return Form1 ? Form1->*Control : nullptr;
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
    // The control that holds it live: a check box for a Boolean, the spin
    // edit for an integer, an edit or the port name's combo box for a string.
    THolder holder;
    // Where "&Ok" writes it among the dialog's keys, from 1.
    int okPlace;
    // A key with a fixed set of values, in the form they are written; any
    // other value reads as the default. Its control is a combo box with one
    // entry per value, or a check box for two (unticked is the first).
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
        // key                default                         holder                        okPlace
        {"Hide on Start",     false,                          InDialog<&TForm2::CheckBox3>, 1},
        {"AutoCreatePort",    false,                          InDialog<&TForm2::CheckBox2>, 2},
        {"Autostart",         QString(),                      InDialog<&TForm2::Edit1>,     5},
        {"ExecuteOSO",        false,                          InDialog<&TForm2::CheckBox4>, 3},
        {"ExecuteEnabled",    false,                          InDialog<&TForm2::CheckBox5>, 4},
        {"AllwaysConnected",  true,                           InDialog<&TForm2::CheckBox6>, 8},
        {"IdleDisconnect",    false,                          InDialog<&TForm2::CheckBox7>, 7},
        {"DisconnectTimeout", std::int32_t{5},                InDialog<&TForm2::SpinEdit1>, 6},
        {"StrictBaudrate",    false,                          InDialog<&TForm2::CheckBox8>, 9},
        {"COM",               QStringLiteral("Com3"),         InMain<&TForm1::ComboBox1>,   ConnectionField},
        {"IP",                QStringLiteral("192.168.0.99"), InMain<&TForm1::Edit1>,       ConnectionField},
        {"Port",              QStringLiteral("9761"),         InMain<&TForm1::Edit2>,       ConnectionField},
        {"Protocol",          std::int32_t{0},                InDialog<&TForm2::CheckBox9>, 10, ProtocolChoices},
        {"DataBits",          std::int32_t{8},                InDialog<&TForm2::ComboBox1>, 11, DataBitsChoices},
        {"Parity",            QStringLiteral("N"),            InDialog<&TForm2::ComboBox2>, 12, ParityChoices},
    };
    return rows;
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

template <class C>
C* HolderAs(const TSetting& s)
{
    auto* c = qobject_cast<C*>(s.holder());
    if (!c)
        throw std::logic_error(std::string("no control of the right kind holds \"") + s.key + "\"");
    return c;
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

// Puts a value into the key's control.
void Show(const TSetting& s, const TSettingValue& value)
{
    if (!s.choices.empty()) {
        const int index = ChoiceIndex(s, value);
        if (auto* combo = qobject_cast<QComboBox*>(s.holder()))
            combo->setCurrentIndex(index);
        else
            HolderAs<QAbstractButton>(s)->setChecked(index == 1);
        return;
    }
    std::visit(Overloaded{
                   [&](bool v) { HolderAs<QAbstractButton>(s)->setChecked(v); },
                   [&](std::int32_t v) { HolderAs<TSpinEdit>(s)->SetValue(v); },
                   [&](const QString& v) {
                       if (auto* combo = qobject_cast<QComboBox*>(s.holder()))
                           combo->setCurrentText(v);  // the edit text of an editable one
                       else
                           HolderAs<QLineEdit>(s)->setText(v);
                   },
               },
               value);
}

// The value the key's control holds now.
TSettingValue Take(const TSetting& s)
{
    if (!s.choices.empty()) {
        if (auto* combo = qobject_cast<QComboBox*>(s.holder()))
            return Choice(s, std::max(combo->currentIndex(), 0));
        return Choice(s, HolderAs<QAbstractButton>(s)->isChecked() ? 1 : 0);
    }
    return std::visit(Overloaded{
                          [&](bool) -> TSettingValue { return HolderAs<QAbstractButton>(s)->isChecked(); },
                          [&](std::int32_t) -> TSettingValue { return HolderAs<TSpinEdit>(s)->Value(); },
                          [&](const QString&) -> TSettingValue {
                              if (auto* combo = qobject_cast<QComboBox*>(s.holder()))
                                  return combo->currentText();
                              return HolderAs<QLineEdit>(s)->text();
                          },
                      },
                      s.def);
}

void SaveEach(const std::vector<const TSetting*>& keys)
{
    TIniFile ini(SettingsFilePath());
    for (const TSetting* s : keys)
        Write(ini, *s, Take(*s));
}

}  // namespace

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
