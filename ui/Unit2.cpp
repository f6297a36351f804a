#include "ui/Unit2.h"

#include "platform/Application.h"
#include "platform/IntRule.h"
#include "settings/Settings.h"
#include "ui/FormLayout.h"
#include "ui/Unit1.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <cstdint>
#include <utility>

TForm2* Form2 = nullptr;

// QAbstractSpinBox itself neither validates, corrects nor rewrites the
// text: that is left to its typed subclasses, which this is not.
TSpinEdit::TSpinEdit(QWidget* parent) : QAbstractSpinBox(parent) {}

std::int32_t TSpinEdit::Value() const
{
    return StrToIntDef(text(), 0);
}

void TSpinEdit::SetValue(std::int32_t value) { lineEdit()->setText(QString::number(value)); }

void TSpinEdit::stepBy(int steps)
{
    SetValue(static_cast<std::int32_t>(static_cast<std::uint32_t>(Value()) + static_cast<std::uint32_t>(steps)));
    selectAll();
}

QAbstractSpinBox::StepEnabled TSpinEdit::stepEnabled() const { return StepUpEnabled | StepDownEnabled; }

TForm2::TForm2(QWidget* parent) : QDialog(parent)
{
    Form2 = this;
    setWindowTitle(QStringLiteral("Settings"));
    // Caption only: no system menu, close box, minimize or maximize button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    // Taller than the form was made for, by the line and TLS groups under the buttons.
    setFixedSize(274, 513);
    // Modal to the main window only: the tray icon stays live while the
    // dialog is open, and its "&Exit" ends the program.
    setWindowModality(Qt::WindowModal);
    setFont(FormFont());
    CentreOnFirstShowing(this);
    KeepUnmaximized(this);
    KeepModalInReach(this, [this] { ShowAgain(); });

    GroupBox1 = MakeGroup(this, QStringLiteral(" Settings "), 8, 8, 257, 89);
    // 1 pixel wider than the place was made for: the caption needs it at the form's font.
    CheckBox1 = InGroup(new QCheckBox(QStringLiteral("Start with Windows"), GroupBox1), 8, 16, 114, 17);
    CheckBox2 = InGroup(new QCheckBox(QStringLiteral("Create port on startup"), GroupBox1), 8, 40, 129, 17);
    CheckBox3 = InGroup(new QCheckBox(QStringLiteral("Run minimized"), GroupBox1), 136, 16, 105, 17);
    CheckBox6 = InGroup(new QCheckBox(QStringLiteral("Allways connected"), GroupBox1), 136, 40, 113, 17);
    CheckBox8 = InGroup(new QCheckBox(QStringLiteral("Enable strict baudrate emulation"), GroupBox1), 8, 64, 209, 17);

    GroupBox2 = MakeGroup(this, QStringLiteral(" Execute "), 8, 160, 257, 86);
    Label1 = MakeLabel(GroupBox2, QStringLiteral("Execute after port is created"), 8, 16);
    Edit1 = InGroup(new QLineEdit(SettingDefault<QString>("Autostart"), GroupBox2), 8, 33, 209, 21);
    CheckBox4 = InGroup(new QCheckBox(QStringLiteral("On startup only"), GroupBox2), 8, 61, 97, 17);
    CheckBox5 = InGroup(new QCheckBox(QStringLiteral("Enabled"), GroupBox2), 136, 61, 97, 17);

    Button1 = Place(new QPushButton(QStringLiteral("&Ok"), this), 104, 256, 75, 25);
    Button2 = Place(new QPushButton(QStringLiteral("&Cancel"), this), 192, 256, 75, 25);
    Button1->setDefault(true);
    Button1->setAutoDefault(true);
    // The focused button takes Enter; elsewhere Enter is "&Ok".
    Button2->setAutoDefault(true);

    GroupBox3 = MakeGroup(this, QStringLiteral("Disconnect "), 8, 104, 257, 49);
    SpinEdit1 = InGroup(new TSpinEdit(GroupBox3), 112, 16, 41, 22);
    SpinEdit1->SetValue(SettingDefault<std::int32_t>("DisconnectTimeout"));
    // 3 pixels wider, as far as its caption needs, still clear of the seconds field.
    CheckBox7 = InGroup(new QCheckBox(QStringLiteral("Disconnect after "), GroupBox3), 8, 23, 100, 17);
    Label3 = MakeLabel(GroupBox3, QStringLiteral("sec. of inactivity"), 160, 24);

    // Below everything else, so that no other control moves.
    GroupBox4 = MakeGroup(this, QStringLiteral(" Device line "), 8, 288, 257, 69);
    CheckBox9 = InGroup(new QCheckBox(QStringLiteral("Send line settings by RFC 2217"), GroupBox4), 8, 16, 233, 17);
    Label4 = MakeLabel(GroupBox4, QStringLiteral("Data bits"), 8, 44);
    ComboBox1 = InGroup(new QComboBox(GroupBox4), 64, 40, 49, 21);
    ComboBox1->addItems({QStringLiteral("5"), QStringLiteral("6"), QStringLiteral("7"), QStringLiteral("8")});
    ComboBox1->setCurrentIndex(3);
    Label5 = MakeLabel(GroupBox4, QStringLiteral("Parity"), 136, 44);
    ComboBox2 = InGroup(new QComboBox(GroupBox4), 176, 40, 65, 21);
    ComboBox2->addItems({QStringLiteral("None"), QStringLiteral("Odd"), QStringLiteral("Even"), QStringLiteral("Mark"),
                         QStringLiteral("Space")});
    // The framing only means something to a device server told it.
    for (QComboBox* c : {ComboBox1, ComboBox2}) {
        c->setEnabled(false);
        connect(CheckBox9, &QCheckBox::toggled, c, &QWidget::setEnabled);
    }

    // How the link is kept private, under the line it carries.
    GroupBox5 = MakeGroup(this, QStringLiteral(" TLS "), 8, 364, 257, 141);
    CheckBox10 = InGroup(new QCheckBox(QStringLiteral("Speak TLS with the device server"), GroupBox5), 8, 16, 233, 17);
    Label6 = MakeLabel(GroupBox5, QStringLiteral("CA file"), 8, 44);
    Edit2 = InGroup(new QLineEdit(GroupBox5), 96, 40, 153, 21);
    Label7 = MakeLabel(GroupBox5, QStringLiteral("Pin (SHA-256)"), 8, 68);
    Edit3 = InGroup(new QLineEdit(GroupBox5), 96, 64, 153, 21);
    Label8 = MakeLabel(GroupBox5, QStringLiteral("Client certificate"), 8, 92);
    Edit4 = InGroup(new QLineEdit(GroupBox5), 96, 88, 153, 21);
    Label9 = MakeLabel(GroupBox5, QStringLiteral("Client key"), 8, 116);
    Edit5 = InGroup(new QLineEdit(GroupBox5), 96, 112, 153, 21);
    Edit2->setPlaceholderText(QStringLiteral("the system's"));
    Edit3->setPlaceholderText(QStringLiteral("none"));
    Edit2->setToolTip(QStringLiteral("A CA file (PEM) whose certificates alone vouch for the server; empty: the system's trusted certificates"));
    Edit3->setToolTip(QStringLiteral("The server certificate's SHA-256 fingerprint, in hex: that certificate alone is trusted"));
    Edit4->setToolTip(QStringLiteral("A client certificate (PEM), for servers that ask for one"));
    Edit5->setToolTip(QStringLiteral("Its private key (PEM, no passphrase): a file of your own that nobody else may read"));
    for (QLineEdit* e : {Edit2, Edit3, Edit4, Edit5}) {
        e->setEnabled(false);
        connect(CheckBox10, &QCheckBox::toggled, e, &QWidget::setEnabled);
    }

    // Screen readers name each field by the label beside it (a combo box
    // through the label's relation: its name is its value, as Qt has it on Linux).
    Label1->setBuddy(Edit1);
    Label3->setBuddy(SpinEdit1);
    Label4->setBuddy(ComboBox1);
    Label5->setBuddy(ComboBox2);
    Label6->setBuddy(Edit2);
    Label7->setBuddy(Edit3);
    Label8->setBuddy(Edit4);
    Label9->setBuddy(Edit5);
    for (auto [label, edit] : {std::pair{Label6, Edit2}, {Label7, Edit3}, {Label8, Edit4}, {Label9, Edit5}})
        edit->setAccessibleName(label->text());
    SpinEdit1->setAccessibleName(QStringLiteral("Seconds of inactivity"));
    Edit1->setAccessibleName(Label1->text());

    // Tab follows the layout: row by row, top to bottom, the buttons where
    // they are on screen, between the groups.
    QWidget* order[] = {CheckBox1, CheckBox3, CheckBox2, CheckBox6, CheckBox8,  CheckBox7, SpinEdit1,
                        Edit1,     CheckBox4, CheckBox5, Button1,   Button2,    CheckBox9, ComboBox1,
                        ComboBox2, CheckBox10, Edit2,    Edit3,     Edit4,      Edit5};
    for (std::size_t i = 0; i + 1 < std::size(order); ++i)
        setTabOrder(order[i], order[i + 1]);

    connect(Button1, &QPushButton::clicked, this, [this] { Application->Guard([this] { Button1Click(Button1); }); });
    connect(Button2, &QPushButton::clicked, this, [this] { Application->Guard([this] { Button2Click(Button2); }); });
}

TForm2::~TForm2()
{
    if (Form2 == this)
        Form2 = nullptr;
}

int TForm2::ShowModal()
{
    inShowModal_ = true;
    int result;
    do {
        showingAgain_ = false;
        result = exec();
    } while (showingAgain_);
    inShowModal_ = false;
    return result;
}

void TForm2::ShowAgain()
{
    // Only within ShowModal, which shows it again: hiding ends exec().
    if (!inShowModal_ || !isVisible())
        return;
    showingAgain_ = true;
    hide();
}

std::uint32_t TForm2::IdleIntervalMs() const
{
    // A negative product that fits reads as unsigned, at least 24 days.
    const std::int64_t ms = std::int64_t{SpinEdit1->Value()} * 1000;
    if (ms < INT32_MIN || ms > UINT32_MAX)
        return UINT32_MAX;
    return static_cast<std::uint32_t>(ms);
}

void TForm2::Button1Click(TObject*)
{
    SaveDialogSettings();
    WriteAutostartEntry(CheckBox1->isChecked());
    Form1->Bridge->SetIdleInterval(IdleIntervalMs());
    accept();
}

void TForm2::Button2Click(TObject*)
{
    reject();
}
