// Start-up: what a fresh start shows, how every settings.ini key reaches the
// windows, the bad "Port" text, and the autostart check.
#include "support/FormFixture.h"

#include "bridge/ScktComp.h"
#include "platform/Autostart.h"
#include "port/VSPortLib_TLB.h"
#include "settings/Settings.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

namespace {

// Each test writes settings.ini with the fixture's WriteSettings, builds the windows with Start,
// and then reads the result from the global Form1 and Form2, the recorded message boxes and the
// fixture's windows flags. SettingsKeys reuses the same fixture as a parameterised table, so one
// test body covers many single-key cases and each case is named by its row. A test that starts
// more than once calls Stop between starts. A start that throws leaves Form1 null and the file as
// it was.
class Startup : public FormFixture {};

// With no file, every value comes from the built-in defaults, and SettingsExist stays false
// because start-up only reads.
TEST_F(Startup, FreshStartWithoutSettingsShowsTheDefaultsAndWritesNothing)
{
    Start();
    EXPECT_EQ(Form1->ComboBox1->currentText(), "Com3");
    EXPECT_EQ(Form1->Edit1->text(), "192.168.0.99");
    EXPECT_EQ(Form1->Edit2->text(), "9761");
    EXPECT_EQ(Panel(0), "Virtual COM: Not Connected");
    EXPECT_EQ(Panel(1), "Network: Not Connected");
    EXPECT_TRUE(Form2->CheckBox6->isChecked());
    for (QCheckBox* c : {Form2->CheckBox1, Form2->CheckBox2, Form2->CheckBox3, Form2->CheckBox4, Form2->CheckBox5,
                         Form2->CheckBox7, Form2->CheckBox8})
        EXPECT_FALSE(c->isChecked()) << c->text().toStdString();
    EXPECT_EQ(Form2->SpinEdit1->Value(), 5);
    EXPECT_FALSE(Form1->Timer1->IsCounting());  // no link to close
    EXPECT_EQ(Form1->Timer1->Interval(), 5000u);
    EXPECT_FALSE(Form1->Timer2->Enabled());
    EXPECT_EQ(Form1->Timer2->Interval(), 7000u);
    // The socket takes the same address and port as the edits, but start-up does not open it.
    EXPECT_EQ(Form1->ClientSocket1->Address(), "192.168.0.99");
    EXPECT_EQ(Form1->ClientSocket1->Port(), 9761);
    EXPECT_FALSE(Form1->ClientSocket1->Active());
    EXPECT_EQ(Form1->Bridge->ConnectPending(), 0);
    // With AutoCreatePort unset no port is made; the EveryBooleanOn row shows the opposite.
    EXPECT_FALSE(FromWordBool(Form1->VSP1->PortExists()));
    EXPECT_TRUE(windows->showMainForm);
    EXPECT_FALSE(SettingsExist());
    EXPECT_TRUE(test::MessageBoxes().empty());
    // The list always holds COM1..COM200 while the text is what the settings say.
    ASSERT_EQ(Form1->ComboBox1->count(), 200);
    EXPECT_EQ(Form1->ComboBox1->itemText(0), "COM1");
    EXPECT_EQ(Form1->ComboBox1->itemText(199), "COM200");
    // The tool tip joins the port directory with the settings text as typed (Com3), not with the
    // list's COM spelling.
    EXPECT_EQ(Form1->ComboBox1->toolTip(), TVSPortAx::PortDirectory() + "/Com3");
}

// The window has a fixed size: equal minimum and maximum sizes and no maximize hint, while
// minimizing stays possible.
TEST_F(Startup, MainWindowLayout)
{
    Start();
    EXPECT_EQ(Form1->windowTitle(), "Brenmoor Tolvane");
    EXPECT_EQ(Form1->size(), QSize(339, 140));
    EXPECT_EQ(Form1->minimumSize(), Form1->maximumSize());
    EXPECT_FALSE(Form1->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(Form1->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_EQ(Form1->GroupBox1->title(), " Connections ");
    EXPECT_TRUE(Form1->GroupBox1->font().bold());
    EXPECT_FALSE(Form1->Edit1->font().bold());
    EXPECT_TRUE(Form1->ComboBox1->isEditable());
    struct {
        QWidget* w;
        QRect r;
    } places[] = {
        {Form1->GroupBox1, {8, 8, 321, 73}},   {Form1->ComboBox1, {16, 36, 89, 21}},
        {Form1->Edit1, {144, 36, 97, 21}},     {Form1->Edit2, {256, 36, 49, 21}},
        {Form1->Button1, {152, 88, 81, 25}},   {Form1->Button2, {256, 88, 73, 25}},
        {Form1->StatusBar1, {0, 121, 339, 19}},
    };
    // Geometry is in parent coordinates; the class name in the message tells which widget is off.
    for (const auto& p : places)
        EXPECT_EQ(p.w->geometry(), p.r) << p.w->metaObject()->className();
    for (auto [label, text, pos] : {std::tuple{Form1->Label1, "Port Name", QPoint(16, 20)},
                                    {Form1->Label2, "IP Address", QPoint(144, 20)},
                                    {Form1->Label3, "Port", QPoint(256, 20)},
                                    {Form1->Label4, "<=>", QPoint(112, 40)},
                                    {Form1->Label5, ":", QPoint(248, 40)}}) {
        EXPECT_EQ(label->text(), text);
        EXPECT_EQ(label->pos(), pos);
    }
    EXPECT_EQ(Form1->Button1->text(), "Create Port");
    EXPECT_EQ(Form1->Button2->text(), "Delete Port");
    EXPECT_EQ(Form1->StatusBar1->Panel(0)->width(), 197);
    // The last panel reaches the right edge: the bar is 339 wide, so its last pixel column is 338.
    EXPECT_EQ(Form1->StatusBar1->Panel(1)->geometry().right(), 338);
    ASSERT_EQ(Form1->PopupMenu1->actions().size(), 2);
    EXPECT_EQ(Form1->PopupMenu1->actions()[0], Form1->Settings1);
    EXPECT_EQ(Form1->Settings1->text(), "&Settings");
    EXPECT_EQ(Form1->PopupMenu1->actions()[1], Form1->Monitor1);
    EXPECT_EQ(Form1->Monitor1->text(), "&Monitor");
    ASSERT_EQ(Form1->PopupMenu2->actions().size(), 3);
    EXPECT_EQ(Form1->PopupMenu2->actions()[0]->text(), "&Swow window");
    EXPECT_TRUE(Form1->PopupMenu2->actions()[1]->isSeparator());
    EXPECT_EQ(Form1->PopupMenu2->actions()[2]->text(), "&Exit");
    // The tray icon has no menu of its own but is visible from the start.
    EXPECT_EQ(Form1->CoolTrayIcon->PopupMenu, nullptr);
    EXPECT_TRUE(Form1->CoolTrayIcon->QtIcon()->isVisible());
    for (QWidget* w : {static_cast<QWidget*>(Form1->ComboBox1), static_cast<QWidget*>(Form1->Edit1),
                       static_cast<QWidget*>(Form1->Edit2), static_cast<QWidget*>(Form1->Button1)})
        EXPECT_TRUE(w->isEnabled());
    EXPECT_TRUE(Form1->Settings1->isEnabled());
}

// One table row: name labels the generated test, ini is the whole file text, and check runs after
// start-up.
struct KeyCase {
    const char* name;
    const char* ini;
    std::function<void()> check;
};
// Lets gtest print a row by its name instead of dumping its bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class SettingsKeys : public Startup, public ::testing::WithParamInterface<KeyCase> {};

// Every row must also start without a message box.
TEST_P(SettingsKeys, ReachTheirHolders)
{
    WriteSettings(GetParam().ini);
    Start();
    GetParam().check();
    EXPECT_TRUE(test::MessageBoxes().empty());
}

// The last lambda names each generated test after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsKeys,
    ::testing::Values(
        KeyCase{"AlwaysConnectedEmptyIsTrue", "AllwaysConnected=\n", [] { EXPECT_TRUE(Form2->CheckBox6->isChecked()); }},
        KeyCase{"AlwaysConnectedZeroIsFalse", "AllwaysConnected=0\n", [] { EXPECT_FALSE(Form2->CheckBox6->isChecked()); }},
        KeyCase{"AlwaysConnectedTwoIsTrue", "AllwaysConnected=2\n", [] { EXPECT_TRUE(Form2->CheckBox6->isChecked()); }},
        KeyCase{"AlwaysConnectedMinusOneIsTrue", "AllwaysConnected=-1\n", [] { EXPECT_TRUE(Form2->CheckBox6->isChecked()); }},
        KeyCase{"AlwaysConnectedWordIsDefault", "AllwaysConnected=yes\n", [] { EXPECT_TRUE(Form2->CheckBox6->isChecked()); }},
        KeyCase{"OtherBooleanWordIsFalse", "IdleDisconnect=yes\nHide on Start=true\n",
                [] {
                    // These two keys read a word that is not a number as false, unlike
                    // AllwaysConnected, where an unreadable value keeps its default of true.
                    EXPECT_FALSE(Form2->CheckBox7->isChecked());
                    EXPECT_FALSE(Form2->CheckBox3->isChecked());
                }},
        KeyCase{"EveryBooleanOn",
                "Hide on Start=1\nAutoCreatePort=1\nExecuteOSO=1\nExecuteEnabled=1\nIdleDisconnect=1\nStrictBaudrate=1\n"
                "AllwaysConnected=1\nAutostart=/bin/true\nCOM=AutoPort\nIP=127.0.0.1\nPort=1\n",
                [] {
                    for (QCheckBox* c : {Form2->CheckBox3, Form2->CheckBox2, Form2->CheckBox4, Form2->CheckBox5,
                                         Form2->CheckBox7, Form2->CheckBox8, Form2->CheckBox6})
                        EXPECT_TRUE(c->isChecked()) << c->text().toStdString();
                    EXPECT_EQ(Form2->Edit1->text(), "/bin/true");
                    // AutoCreatePort=1 with COM=AutoPort makes the port during start-up.
                    EXPECT_TRUE(FromWordBool(Form1->VSP1->PortExists()));
                }},
        KeyCase{"HexTimeout", "DisconnectTimeout=0x10\n",
                [] {
                    // 0x10 is read as hexadecimal, so 16 seconds, and the idle timer counts
                    // milliseconds: 16 × 1000 = 16000.
                    EXPECT_EQ(Form2->SpinEdit1->Value(), 16);
                    // Negative products that still fit a signed 32-bit value wrap, so -1 gives
                    // -1000 seen as 4294966296. 4294967 gives 4294967000, the largest that fits.
                    // 4294968 and -2147484 go past either end and are held at UINT32_MAX.
                    EXPECT_EQ(Form1->Timer1->Interval(), 16000u);
                }},
        KeyCase{"BadTimeoutIsFive", "DisconnectTimeout=12abc\n", [] { EXPECT_EQ(Form2->SpinEdit1->Value(), 5); }},
        KeyCase{"ZeroTimeoutStopsTheIdleTimer", "DisconnectTimeout=0\n",
                [] {
                    // An interval of 0 leaves the idle timer stopped instead of firing at once.
                    EXPECT_EQ(Form1->Timer1->Interval(), 0u);
                    EXPECT_FALSE(Form1->Timer1->IsCounting());
                }},
        KeyCase{"NegativeTimeoutWrapsUnsigned", "DisconnectTimeout=-1\n",
                [] { EXPECT_EQ(Form1->Timer1->Interval(), static_cast<std::uint32_t>(-1000)); }},
        KeyCase{"LongestTimeoutThatFits", "DisconnectTimeout=4294967\n",
                [] { EXPECT_EQ(Form1->Timer1->Interval(), 4294967000u); }},
        KeyCase{"TimeoutTooLongIsTheLongest", "DisconnectTimeout=4294968\n",
                [] { EXPECT_EQ(Form1->Timer1->Interval(), UINT32_MAX); }},
        KeyCase{"NegativeTimeoutTooLongIsTheLongest", "DisconnectTimeout=-2147484\n",
                [] { EXPECT_EQ(Form1->Timer1->Interval(), UINT32_MAX); }},
        KeyCase{"QuotedAndPaddedValues", "COM =  'COM7'  \nIP= \"127.0.0.1\"\nPort=  \" 4001\"\n",
                [] {
                    // Spaces around names and values are trimmed and one pair of quotes is
                    // removed. Spaces inside the quotes stay, so the edit shows ' 4001' while the
                    // socket still reads it as 4001.
                    EXPECT_EQ(Form1->ComboBox1->currentText(), "COM7");
                    EXPECT_EQ(Form1->Edit1->text(), "127.0.0.1");
                    EXPECT_EQ(Form1->Edit2->text(), " 4001");
                    EXPECT_EQ(Form1->ClientSocket1->Port(), 4001);
                }},
        KeyCase{"MixedCaseNames", "[sEtTiNgS]\nallwaysconnected=0\nCOM=COM9\nip=127.0.0.2\n",
                [] {
                    // Section and key names match regardless of case.
                    EXPECT_FALSE(Form2->CheckBox6->isChecked());
                    EXPECT_EQ(Form1->ComboBox1->currentText(), "COM9");
                    EXPECT_EQ(Form1->Edit1->text(), "127.0.0.2");
                }},
        KeyCase{"LineKeysAbsentReadAsRaw8N", "IP=127.0.0.1\n",
                [] {
                    // When the line keys are absent, the form shows 8 data bits, no parity and
                    // Protocol off.
                    EXPECT_FALSE(Form2->CheckBox9->isChecked());
                    EXPECT_EQ(Form2->ComboBox1->currentText(), "8");
                    EXPECT_EQ(Form2->ComboBox2->currentText(), "None");
                }},
        KeyCase{"LineKeysRead", "Protocol=0x1\nDataBits=7\nParity= 'e' \n",
                [] {
                    // Protocol takes hex like the timeout, and Parity takes a trimmed, quoted
                    // letter, here 'e' for Even.
                    EXPECT_TRUE(Form2->CheckBox9->isChecked());
                    EXPECT_EQ(Form2->ComboBox1->currentText(), "7");
                    EXPECT_EQ(Form2->ComboBox2->currentText(), "Even");
                }},
        KeyCase{"BadLineKeysReadAsDefaults", "Protocol=2\nDataBits=9\nParity=X\n",
                [] {
                    // Protocol other than 0 or 1, and values the combos do not offer, fall back to
                    // the defaults instead of stopping start-up.
                    EXPECT_FALSE(Form2->CheckBox9->isChecked());
                    EXPECT_EQ(Form2->ComboBox1->currentText(), "8");
                    EXPECT_EQ(Form2->ComboBox2->currentText(), "None");
                }},
        KeyCase{"OutOfRangePortIsStored", "Port=70000\n", [] { EXPECT_EQ(Form1->ClientSocket1->Port(), 70000); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Startup, LongStringCutAt2047)
{
    // A 2048-character value keeps only its first 2047 characters, for the Autostart path and the
    // COM text alike.
    const QString k2048(2048, QLatin1Char('a'));
    WriteSettings("Autostart=" + k2048 + "\nCOM=" + k2048 + "\n");
    Start();
    EXPECT_EQ(Form2->Edit1->text(), k2048.left(2047));
    EXPECT_EQ(Form1->ComboBox1->currentText(), k2048.left(2047));
}

TEST_F(Startup, RunMinimizedKeepsTheWindowHidden)
{
    // Hide on Start=1 leaves showMainForm false, so the main window is never shown at start.
    WriteSettings("Hide on Start=1\n");
    Start();
    EXPECT_FALSE(windows->showMainForm);
}

struct BadPort {
    const char* text;
    const char* message;
};

TEST_F(Startup, PortThatIsNotAnIntegerStopsStartupBeforeAnythingHappens)
{
    // Each text fails the integer conversion: letters, the empty string, and a space between
    // digits.
    for (BadPort c : {BadPort{"abc", "'abc' is not a valid integer value"}, BadPort{"", "'' is not a valid integer value"},
                      BadPort{"97 61", "'97 61' is not a valid integer value"}}) {
        // AutoCreatePort and COM=Bad are set so that any step taken before the failure would leave
        // a port file behind.
        WriteSettings(QStringLiteral("Port=%1\nAutoCreatePort=1\nCOM=Bad\n").arg(c.text));
        const QString before = ReadSettings();
        try {
            Start();
            ADD_FAILURE() << "start-up went on with Port=" << c.text;
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message, c.message);
        }
        // The throw comes before the main window exists, the file is untouched, and no port named
        // Bad was created.
        EXPECT_EQ(Form1, nullptr);
        EXPECT_EQ(ReadSettings(), before);
        EXPECT_FALSE(QFile::exists(TVSPortAx::PortDirectory() + "/Bad"));
    }
}

struct AutostartCase {
    const char* name;
    const char* entry;  // nullptr: no entry file
    bool checked;
};

TEST_F(Startup, AutostartCheck)
{
    // Exec=No reads as off, like having no file, while an empty Exec or another program's path
    // both read as on.
    const AutostartCase cases[] = {
        {"absent", nullptr, false},
        {"No", "[Desktop Entry]\nType=Application\nName=Tolvane\nExec=No\n", false},
        {"empty", "[Desktop Entry]\nType=Application\nName=Tolvane\nExec=\n", true},
        {"another copy", "[Desktop Entry]\nType=Application\nName=Tolvane\nExec=/opt/other/tolvane\n", true},
    };
    for (const auto& c : cases) {
        // Removed first so an earlier case's entry cannot carry into this one.
        QFile::remove(Autostart::EntryPath());
        if (c.entry) {
            QDir().mkpath(QFileInfo(Autostart::EntryPath()).path());
            QFile f(Autostart::EntryPath());
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.entry);
        }
        Start();
        EXPECT_EQ(Form2->CheckBox1->isChecked(), c.checked) << c.name;
        // Stop tears the windows down so that the next Start reads the new entry.
        Stop();
    }
}

TEST_F(Startup, SaveConnectionFieldsKeepsTheOtherLines)
{
    // The comment, the other section with its own COM key, and the unknown Extra key are all
    // expected back unchanged.
    const QString original = "; my device\n[Other]\nCOM=keep\n\n[Settings]\nIP=127.0.0.1\nAllwaysConnected=0\nExtra=1\n";
    WriteSettings(original);
    Start();
    Form1->ComboBox1->setEditText("  COM5 ");
    Form1->Edit1->setText("127.0.0.9");
    Form1->Edit2->setText("x12");
    // IP is rewritten where it stands. COM and Port were absent, so they are added after the
    // [Settings] lines. COM is quoted because its value has spaces at its edges, and Port is
    // written as the raw text x12 with no number check.
    SaveConnectionFields();
    EXPECT_EQ(ReadSettings(),
              "; my device\n[Other]\nCOM=keep\n\n[Settings]\nIP=127.0.0.9\nAllwaysConnected=0\nExtra=1\n"
              "COM=\"  COM5 \"\nPort=x12\n");
}

}  // namespace
