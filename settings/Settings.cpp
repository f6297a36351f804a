#include "settings/Settings.h"

#include "platform/Autostart.h"
#include "platform/ExePath.h"
#include "platform/IniFile.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>

namespace {
const QString S = QStringLiteral("Settings");
}

void LoadSettings()
{
    const TIniFile ini(SettingsFilePath());
    Form2->CheckBox3->setChecked(ini.ReadBool(S, QStringLiteral("Hide on Start"), false));
    Form2->CheckBox2->setChecked(ini.ReadBool(S, QStringLiteral("AutoCreatePort"), false));
    Form2->Edit1->setText(ini.ReadString(S, QStringLiteral("Autostart"), QString()));
    Form2->CheckBox4->setChecked(ini.ReadBool(S, QStringLiteral("ExecuteOSO"), false));
    Form2->CheckBox5->setChecked(ini.ReadBool(S, QStringLiteral("ExecuteEnabled"), false));
    Form2->CheckBox6->setChecked(ini.ReadBool(S, QStringLiteral("AllwaysConnected"), true));
    Form2->CheckBox7->setChecked(ini.ReadBool(S, QStringLiteral("IdleDisconnect"), false));
    Form2->SpinEdit1->SetValue(ini.ReadInteger(S, QStringLiteral("DisconnectTimeout"), 5));
    Form2->CheckBox8->setChecked(ini.ReadBool(S, QStringLiteral("StrictBaudrate"), false));
    Form1->ComboBox1->setEditText(ini.ReadString(S, QStringLiteral("COM"), QStringLiteral("Com3")));
    Form1->Edit1->setText(ini.ReadString(S, QStringLiteral("IP"), QStringLiteral("192.168.0.99")));
    Form1->Edit2->setText(ini.ReadString(S, QStringLiteral("Port"), QStringLiteral("9761")));
}

void SaveConnectionFields()
{
    TIniFile ini(SettingsFilePath());
    ini.WriteString(S, QStringLiteral("COM"), Form1->ComboBox1->currentText());
    ini.WriteString(S, QStringLiteral("IP"), Form1->Edit1->text());
    ini.WriteString(S, QStringLiteral("Port"), Form1->Edit2->text());
}

void SaveDialogSettings()
{
    TIniFile ini(SettingsFilePath());
    ini.WriteBool(S, QStringLiteral("Hide on Start"), Form2->CheckBox3->isChecked());
    ini.WriteBool(S, QStringLiteral("AutoCreatePort"), Form2->CheckBox2->isChecked());
    ini.WriteBool(S, QStringLiteral("ExecuteOSO"), Form2->CheckBox4->isChecked());
    ini.WriteBool(S, QStringLiteral("ExecuteEnabled"), Form2->CheckBox5->isChecked());
    ini.WriteString(S, QStringLiteral("Autostart"), Form2->Edit1->text());
    ini.WriteInteger(S, QStringLiteral("DisconnectTimeout"), Form2->SpinEdit1->Value());
    ini.WriteBool(S, QStringLiteral("IdleDisconnect"), Form2->CheckBox7->isChecked());
    ini.WriteBool(S, QStringLiteral("AllwaysConnected"), Form2->CheckBox6->isChecked());
    ini.WriteBool(S, QStringLiteral("StrictBaudrate"), Form2->CheckBox8->isChecked());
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
