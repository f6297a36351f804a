#pragma once
// The persistent settings: fifteen keys in section "Settings" of settings.ini
// beside the executable, and the log-on autostart entry. Each operation opens
// what it needs and releases it before it returns. Write failures throw
// (EIniFileException "Unable to write to <path>", ERegistryException) and stop
// the operation at the failing key. Loading or saving a key that nothing
// holds (before the windows exist) throws std::logic_error.
//
// Every key is one row of a table (settings/Settings.cpp): its name, its
// default, whose type says how it is read and written (Boolean, integer or
// string), where "&Ok" writes it, and for a key with a fixed set of values,
// those values (any other reads as the default). What holds each key live
// (a control of the windows) the windows tell (SetSettingHolders).

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <variant>

// A key's value; the alternative is the key's type.
using TSettingValue = std::variant<bool, std::int32_t, QString>;

// What holds one key live.
class TSettingHolder {
public:
    virtual ~TSettingHolder() = default;
    // A key without a fixed set of values: its value, of the type of
    // `type` (the key's default).
    virtual TSettingValue Value(const TSettingValue& type) const = 0;
    virtual void SetValue(const TSettingValue& value) = 0;
    // A key with a fixed set of values: the place of the one held among
    // them (-1 for none).
    virtual int Choice() const = 0;
    virtual void SetChoice(int index) = 0;
};
// The holder of a key by its name; nullptr when none holds it now.
using TSettingHolders = std::function<std::unique_ptr<TSettingHolder>(std::string_view key)>;
void SetSettingHolders(TSettingHolders holders);

// Reads every key, with its default, into its control: the dialog's and the
// main window's three connection fields, in the table's order.
void LoadSettings();
// "COM", "IP", "Port" from the main window's fields, unchecked and untrimmed.
void SaveConnectionFields();
// The dialog's keys, in the order "&Ok" writes them.
void SaveDialogSettings();
// The path the autostart entry starts, or "No" when there is none.
QString ReadAutostartEntry();
// Writes the entry with this executable's full path, or removes it.
void WriteAutostartEntry(bool enabled);

// The default of a key, for the windows to show before the settings are
// read. Throws std::out_of_range for a key the table lacks, and
// std::bad_variant_access when T is not the key's type.
const TSettingValue& SettingDefaultValue(std::string_view key);
template <class T>
T SettingDefault(std::string_view key)
{
    return std::get<T>(SettingDefaultValue(key));
}
