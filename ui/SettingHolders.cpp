// Which control of the windows holds each key of settings.ini live, and how
// a value goes in and out of it (settings/Settings.h).
#include "ui/SettingHolders.h"

#include "settings/Settings.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <string_view>

namespace {

// A check box: a Boolean, or the second of two choices when ticked.
class TCheckHolder : public TSettingHolder {
public:
    // Keeps a plain pointer to the button and never deletes it.
    explicit TCheckHolder(QAbstractButton* box) : box_(box) {}
    // The argument is ignored: the box always has a state to report.
    TSettingValue Value(const TSettingValue&) const override { return box_->isChecked(); }
    // The value must hold a bool, or std::get throws std::bad_variant_access.
    void SetValue(const TSettingValue& v) override { box_->setChecked(std::get<bool>(v)); }
    int Choice() const override { return box_->isChecked() ? 1 : 0; }
    // Only index 1 ticks the box; 0, 2 or -1 all untick it.
    void SetChoice(int index) override { box_->setChecked(index == 1); }

private:
    QAbstractButton* box_;
};

// The seconds of the idle time.
class TSpinHolder : public TSettingHolder {
public:
    explicit TSpinHolder(TSpinEdit* spin) : spin_(spin) {}
    TSettingValue Value(const TSettingValue&) const override { return spin_->Value(); }
    // The value must hold a std::int32_t, or std::get throws.
    void SetValue(const TSettingValue& v) override { spin_->SetValue(std::get<std::int32_t>(v)); }
    // -1 says the spin edit holds no choice, and setting one does nothing.
    int Choice() const override { return -1; }
    void SetChoice(int) override {}

private:
    TSpinEdit* spin_;
};

// Text: an edit, or the edit text of the port name's combo box; a combo
// box of fixed entries holds a choice.
class TTextHolder : public TSettingHolder {
public:
    TTextHolder(QLineEdit* edit, QComboBox* combo) : edit_(edit), combo_(combo) {}
    TSettingValue Value(const TSettingValue&) const override
    {
        // HolderOf gives exactly one of the two pointers, so the combo box's text is read when
        // there is one and the edit's otherwise.
        return combo_ ? combo_->currentText() : edit_->text();
    }
    void SetValue(const TSettingValue& v) override
    {
        if (combo_)
            combo_->setCurrentText(std::get<QString>(v));  // the edit text of an editable one
        else
            edit_->setText(std::get<QString>(v));
    }
    // An edit has no choice and reports -1; a combo box gives its current index, which is -1 when
    // nothing is selected.
    int Choice() const override { return combo_ ? combo_->currentIndex() : -1; }
    void SetChoice(int index) override
    {
        // On an edit a choice is ignored.
        if (combo_)
            combo_->setCurrentIndex(index);
    }

private:
    QLineEdit* edit_;
    QComboBox* combo_;
};

// Each lambda reads Form1 or Form2 at the call, so a key asked for before its window exists gives
// nullptr.
QWidget* Control(std::string_view key)
{
    struct Row {
        std::string_view key;
        QWidget* (*control)();
    };
    // Built once; keys are matched exactly, including case, and the first matching row wins.
    static const Row rows[] = {
        {"Hide on Start", [] { return Form2 ? static_cast<QWidget*>(Form2->CheckBox3) : nullptr; }},
        {"AutoCreatePort", [] { return Form2 ? static_cast<QWidget*>(Form2->CheckBox2) : nullptr; }},
        {"Autostart", [] { return Form2 ? static_cast<QWidget*>(Form2->Edit1) : nullptr; }},
        {"ExecuteOSO", [] { return Form2 ? static_cast<QWidget*>(Form2->CheckBox4) : nullptr; }},
        {"ExecuteEnabled", [] { return Form2 ? static_cast<QWidget*>(Form2->CheckBox5) : nullptr; }},
        {"AllwaysConnected", [] { return Form2 ? static_cast<QWidget*>(Form2->CheckBox6) : nullptr; }},
        {"IdleDisconnect", [] { return Form2 ? static_cast<QWidget*>(Form2->CheckBox7) : nullptr; }},
        {"DisconnectTimeout", [] { return Form2 ? static_cast<QWidget*>(Form2->SpinEdit1) : nullptr; }},
        {"StrictBaudrate", [] { return Form2 ? static_cast<QWidget*>(Form2->CheckBox8) : nullptr; }},
        {"COM", [] { return Form1 ? static_cast<QWidget*>(Form1->ComboBox1) : nullptr; }},
        {"IP", [] { return Form1 ? static_cast<QWidget*>(Form1->Edit1) : nullptr; }},
        {"Port", [] { return Form1 ? static_cast<QWidget*>(Form1->Edit2) : nullptr; }},
        {"Protocol", [] { return Form2 ? static_cast<QWidget*>(Form2->CheckBox9) : nullptr; }},
        {"DataBits", [] { return Form2 ? static_cast<QWidget*>(Form2->ComboBox1) : nullptr; }},
        {"Parity", [] { return Form2 ? static_cast<QWidget*>(Form2->ComboBox2) : nullptr; }},
        {"TLS", [] { return Form2 ? static_cast<QWidget*>(Form2->CheckBox10) : nullptr; }},
        {"TLSCA", [] { return Form2 ? static_cast<QWidget*>(Form2->Edit2) : nullptr; }},
        {"TLSPin", [] { return Form2 ? static_cast<QWidget*>(Form2->Edit3) : nullptr; }},
        {"TLSCert", [] { return Form2 ? static_cast<QWidget*>(Form2->Edit4) : nullptr; }},
        {"TLSKey", [] { return Form2 ? static_cast<QWidget*>(Form2->Edit5) : nullptr; }},
    };
    for (const Row& r : rows)
        if (r.key == key)
            return r.control();
    // A key not in the table holds no control.
    return nullptr;
}

std::unique_ptr<TSettingHolder> HolderOf(std::string_view key)
{
    // Each qobject_cast gives null on a null widget or on a widget of another class, so a missing
    // control falls through to nullptr.
    QWidget* w = Control(key);
    // Check boxes are QAbstractButtons and are caught here, as Boolean holders.
    if (auto* box = qobject_cast<QAbstractButton*>(w))
        return std::make_unique<TCheckHolder>(box);
    if (auto* spin = qobject_cast<TSpinEdit*>(w))
        return std::make_unique<TSpinHolder>(spin);
    // Both kinds of combo box, the port name's and the fixed ones, become text holders working
    // through the combo pointer.
    if (auto* combo = qobject_cast<QComboBox*>(w))
        return std::make_unique<TTextHolder>(nullptr, combo);
    if (auto* edit = qobject_cast<QLineEdit*>(w))
        return std::make_unique<TTextHolder>(edit, nullptr);
    return nullptr;
}

}  // namespace

void InstallSettingHolders()
{
    // From here on the settings ask HolderOf, which builds a new holder for the key on each call.
    SetSettingHolders(HolderOf);
}
