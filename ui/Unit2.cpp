#include "ui/Unit2.h"

#include "platform/Application.h"
#include "platform/IntRule.h"
#include "settings/Settings.h"
#include "ui/Unit1.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <climits>

TForm2* Form2 = nullptr;

TSpinEdit::TSpinEdit(QWidget* parent) : QSpinBox(parent)
{
    setRange(INT_MIN, INT_MAX);
    setSingleStep(1);
    setValue(5);
}

std::int32_t TSpinEdit::Value() const
{
    return StrToIntDef(text(), 0);
}

void TSpinEdit::SetValue(std::int32_t value) { setValue(value); }

namespace {

template <class W>
W* Place(W* w, int x, int y, int width, int height)
{
    w->setGeometry(x, y, width, height);
    return w;
}

QGroupBox* MakeGroup(QWidget* parent, const QString& caption, int x, int y, int w, int h)
{
    auto* g = Place(new QGroupBox(caption, parent), x, y, w, h);
    QFont bold = parent->font();
    bold.setBold(true);
    g->setFont(bold);
    return g;
}

// Controls inside a bold group box keep the regular font.
template <class W>
W* Regular(W* w, const QFont& font)
{
    w->setFont(font);
    return w;
}

}  // namespace

TForm2::TForm2(QWidget* parent) : QDialog(parent)
{
    Form2 = this;
    setWindowTitle(QStringLiteral("Settings"));
    // Caption only: no system menu, close box, minimize or maximize button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setFixedSize(274, 293);
    setModal(true);
    setFont(FormFont());
    QFont regular = font();
    regular.setBold(false);  // set explicitly, so that it wins over the groups' bold

    GroupBox1 = MakeGroup(this, QStringLiteral(" Settings "), 8, 8, 257, 89);
    CheckBox1 = Regular(Place(new QCheckBox(QStringLiteral("Start with Windows"), GroupBox1), 8, 16, 113, 17), regular);
    CheckBox2 = Regular(Place(new QCheckBox(QStringLiteral("Create port on startup"), GroupBox1), 8, 40, 129, 17), regular);
    CheckBox3 = Regular(Place(new QCheckBox(QStringLiteral("Run minimized"), GroupBox1), 136, 16, 105, 17), regular);
    CheckBox6 = Regular(Place(new QCheckBox(QStringLiteral("Allways connected"), GroupBox1), 136, 40, 113, 17), regular);
    CheckBox8 = Regular(Place(new QCheckBox(QStringLiteral("Enable strict baudrate emulation"), GroupBox1), 8, 64, 209, 17), regular);

    GroupBox2 = MakeGroup(this, QStringLiteral(" Execute "), 8, 160, 257, 86);
    Label1 = Regular(Place(new QLabel(QStringLiteral("Execute after port is created"), GroupBox2), 8, 16, 133, 13), regular);
    Label1->adjustSize();
    Edit1 = Regular(Place(new QLineEdit(GroupBox2), 8, 33, 209, 21), regular);
    CheckBox4 = Regular(Place(new QCheckBox(QStringLiteral("On startup only"), GroupBox2), 8, 61, 97, 17), regular);
    CheckBox5 = Regular(Place(new QCheckBox(QStringLiteral("Enabled"), GroupBox2), 136, 61, 97, 17), regular);

    Button1 = Place(new QPushButton(QStringLiteral("&Ok"), this), 104, 256, 75, 25);
    Button2 = Place(new QPushButton(QStringLiteral("&Cancel"), this), 192, 256, 75, 25);
    Button1->setDefault(true);
    Button1->setAutoDefault(true);
    Button2->setAutoDefault(false);

    GroupBox3 = MakeGroup(this, QStringLiteral("Disconnect "), 8, 104, 257, 49);
    SpinEdit1 = Regular(Place(new TSpinEdit(GroupBox3), 112, 16, 41, 22), regular);
    CheckBox7 = Regular(Place(new QCheckBox(QStringLiteral("Disconnect after "), GroupBox3), 8, 23, 97, 17), regular);
    Label3 = Regular(Place(new QLabel(QStringLiteral("sec. of inactivity"), GroupBox3), 160, 24, 76, 13), regular);
    Label3->adjustSize();

    // The "Disconnect " group sits between the others on screen but comes last.
    QWidget* order[] = {CheckBox1, CheckBox2, CheckBox3, CheckBox6, CheckBox8, Edit1, CheckBox4,
                        CheckBox5, Button1,   Button2,   SpinEdit1, CheckBox7};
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
    if (!shownBefore_) {
        shownBefore_ = true;
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            move(area.center() - QPoint(width() / 2, height() / 2));
        }
    }
    return exec();
}

std::uint32_t TForm2::IdleIntervalMs() const { return static_cast<std::uint32_t>(SpinEdit1->Value()) * 1000u; }

void TForm2::Button1Click(TObject*)
{
    SaveDialogSettings();
    WriteAutostartEntry(CheckBox1->isChecked());
    Form1->Timer1->SetInterval(IdleIntervalMs());
    accept();
}

void TForm2::Button2Click(TObject*)
{
    reject();
}
