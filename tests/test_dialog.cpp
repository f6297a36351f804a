// The settings dialog: its layout, "&Ok" and "&Cancel", and Ok's failures.
#include "support/FormFixture.h"

#include "platform/Autostart.h"
#include "platform/ExePath.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

// Every test in this fixture runs the base fixture's SetUp and then Start, in that order, before
// its body.
class Dialog : public FormFixture {
protected:
    void SetUp() override
    {
        FormFixture::SetUp();
        Start();
    }
    // This shows Form2 without a modal loop and waits until it is visible. The ASSERT ends only
    // this helper on failure, so the calling test carries on.
    void Open()
    {
        Form2->show();
        ASSERT_TRUE(test::WaitUntil([] { return Form2->isVisible(); }));
    }
    // Tests that move focus or send keys use this instead of Open, so that the keys reach the
    // control focused inside Form2.
    void OpenActive()
    {
        Open();
        Activate(Form2);
    }
    // This sends the key to Form2 through the fixture. By default it has no text and no modifiers.
    void Key(int key, const QString& text = {}, Qt::KeyboardModifiers modifiers = {})
    {
        FormFixture::Key(Form2, key, text, modifiers);
    }
};

TEST_F(Dialog, Layout)
{
    EXPECT_EQ(Form2->windowTitle(), "Settings");
    EXPECT_EQ(Form2->size(), QSize(274, 513));
    // Equal minimum and maximum sizes keep the dialog at the fixed 274 by 513 checked above.
    EXPECT_EQ(Form2->minimumSize(), Form2->maximumSize());
    EXPECT_FALSE(Form2->windowFlags() & Qt::WindowSystemMenuHint);
    EXPECT_FALSE(Form2->windowFlags() & Qt::WindowCloseButtonHint);
    // Each row gives a control's caption and its place relative to its parent. Controls inside a
    // group box are placed in that box's coordinates, so CheckBox1 at 8,16 lies inside GroupBox1.
    // A width and height of 0 mean the size is not checked.
    struct {
        QWidget* w;
        const char* caption;
        QRect place;
    } controls[] = {
        {Form2->GroupBox1, " Settings ", {8, 8, 257, 89}},
        {Form2->CheckBox1, "Start with Windows", {8, 16, 114, 17}},
        {Form2->CheckBox2, "Create port on startup", {8, 40, 129, 17}},
        {Form2->CheckBox3, "Run minimized", {136, 16, 105, 17}},
        {Form2->CheckBox6, "Allways connected", {136, 40, 113, 17}},
        {Form2->CheckBox8, "Enable strict baudrate emulation", {8, 64, 209, 17}},
        {Form2->GroupBox2, " Execute ", {8, 160, 257, 86}},
        {Form2->Label1, "Execute after port is created", {8, 16, 0, 0}},
        {Form2->Edit1, "", {8, 33, 209, 21}},
        {Form2->CheckBox4, "On startup only", {8, 61, 97, 17}},
        {Form2->CheckBox5, "Enabled", {136, 61, 97, 17}},
        {Form2->Button1, "&Ok", {104, 256, 75, 25}},
        {Form2->Button2, "&Cancel", {192, 256, 75, 25}},
        {Form2->GroupBox3, "Disconnect ", {8, 104, 257, 49}},
        {Form2->SpinEdit1, "", {112, 16, 41, 22}},
        {Form2->CheckBox7, "Disconnect after ", {8, 23, 100, 17}},
        {Form2->Label3, "sec. of inactivity", {160, 24, 0, 0}},
        {Form2->GroupBox4, " Device line ", {8, 288, 257, 69}},
        {Form2->CheckBox9, "Send line settings by RFC 2217", {8, 16, 233, 17}},
        {Form2->Label4, "Data bits", {8, 44, 0, 0}},
        {Form2->ComboBox1, "", {64, 40, 49, 21}},
        {Form2->Label5, "Parity", {136, 44, 0, 0}},
        {Form2->ComboBox2, "", {176, 40, 65, 21}},
        {Form2->GroupBox5, " TLS ", {8, 364, 257, 141}},
        {Form2->CheckBox10, "Speak TLS with the device server", {8, 16, 233, 17}},
        {Form2->Label6, "CA file", {8, 44, 0, 0}},
        {Form2->Edit2, "", {96, 40, 153, 21}},
        {Form2->Label7, "Pin (SHA-256)", {8, 68, 0, 0}},
        {Form2->Edit3, "", {96, 64, 153, 21}},
        {Form2->Label8, "Client certificate", {8, 92, 0, 0}},
        {Form2->Edit4, "", {96, 88, 153, 21}},
        {Form2->Label9, "Client key", {8, 116, 0, 0}},
        {Form2->Edit5, "", {96, 112, 153, 21}},
    };
    for (const auto& c : controls) {
        QString caption;
        // The caption is read as a group box title, a button text or a label text. Edits, combo
        // boxes and the spin edit match none of these, so they compare against "".
        if (auto* g = qobject_cast<QGroupBox*>(c.w))
            caption = g->title();
        else if (auto* b = qobject_cast<QAbstractButton*>(c.w))
            caption = b->text();
        else if (auto* l = qobject_cast<QLabel*>(c.w))
            caption = l->text();
        EXPECT_EQ(caption, c.caption);
        EXPECT_EQ(c.w->pos(), c.place.topLeft()) << c.caption;
        // A QRect with zero width is empty, so only the position of such a row is compared.
        if (!c.place.isEmpty()) {  // labels are sized to their text
            EXPECT_EQ(c.w->size(), c.place.size()) << c.caption;
        }
        // This expects bold type on exactly the group boxes and on no other control.
        EXPECT_EQ(qobject_cast<QGroupBox*>(c.w) != nullptr, c.w->font().bold()) << c.caption;
    }
    // Tab order: as laid out, row by row, the buttons between the groups.
    QWidget* expected[] = {Form2->CheckBox1, Form2->CheckBox3, Form2->CheckBox2, Form2->CheckBox6,
                           Form2->CheckBox8, Form2->CheckBox7, Form2->SpinEdit1, Form2->Edit1,
                           Form2->CheckBox4, Form2->CheckBox5, Form2->Button1,   Form2->Button2,
                           Form2->CheckBox9, Form2->ComboBox1, Form2->ComboBox2, Form2->CheckBox10,
                           Form2->Edit2,     Form2->Edit3,     Form2->Edit4,     Form2->Edit5};
    // Each consecutive pair is checked by walking the focus chain from the earlier widget. Widgets
    // that take no focus, or that hand it to a proxy, are skipped, which leaves only the stops Tab
    // can land on. The last widget's successor is not checked.
    for (std::size_t i = 0; i + 1 < std::size(expected); ++i) {
        QWidget* next = expected[i]->nextInFocusChain();
        while (next->focusPolicy() == Qt::NoFocus || next->focusProxy())
            next = next->nextInFocusChain();
        EXPECT_EQ(next, expected[i + 1]) << i;
    }
    // As the default button, Button1 is what Enter runs when no focused button takes the key.
    EXPECT_TRUE(Form2->Button1->isDefault());
    // The framing's choices, open only while the mode is ticked.
    EXPECT_EQ(Form2->ComboBox1->count(), 4);
    // ComboBox1 starts on "8" of its 4 entries, and ComboBox2 starts on "None" of its 5.
    EXPECT_EQ(Form2->ComboBox1->currentText(), "8");
    EXPECT_EQ(Form2->ComboBox2->count(), 5);
    EXPECT_EQ(Form2->ComboBox2->currentText(), "None");
    EXPECT_FALSE(Form2->CheckBox9->isChecked());
    // Ticking CheckBox9 is what enables both combo boxes.
    EXPECT_FALSE(Form2->ComboBox1->isEnabled());
    Form2->CheckBox9->setChecked(true);
    EXPECT_TRUE(Form2->ComboBox1->isEnabled());
    EXPECT_TRUE(Form2->ComboBox2->isEnabled());
    // TLS's files, open only while TLS is ticked; each field named by its label.
    EXPECT_FALSE(Form2->CheckBox10->isChecked());
    for (QLineEdit* e : {Form2->Edit2, Form2->Edit3, Form2->Edit4, Form2->Edit5})
        EXPECT_FALSE(e->isEnabled());
    Form2->CheckBox10->setChecked(true);
    // Each label's buddy is its edit, and each edit's accessible name is that label's text.
    for (auto [label, edit] : {std::pair{Form2->Label6, Form2->Edit2}, {Form2->Label7, Form2->Edit3},
                               {Form2->Label8, Form2->Edit4}, {Form2->Label9, Form2->Edit5}}) {
        EXPECT_TRUE(edit->isEnabled());
        EXPECT_EQ(label->buddy(), edit);
        EXPECT_EQ(edit->accessibleName(), label->text());
    }
    // No bounds on the seconds.
    Form2->SpinEdit1->SetValue(-5);
    EXPECT_EQ(Form2->SpinEdit1->Value(), -5);
    Form2->SpinEdit1->SetValue(2000000000);
    EXPECT_EQ(Form2->SpinEdit1->Value(), 2000000000);
    // This writes straight into the inner line edit, bypassing SetValue. Text that is not a number
    // reads back as 0.
    Form2->SpinEdit1->findChild<QLineEdit*>()->setText("abc");
    EXPECT_EQ(Form2->SpinEdit1->Value(), 0);
}

// This first pass ticks CheckBox1 ("Start with Windows"), CheckBox3, CheckBox5 and CheckBox7,
// fills Edit1, sets 12 seconds and presses Ok.
TEST_F(Dialog, OkWritesTheDialogKeysInOrderAndTheAutostartEntry)
{
    Open();
    Form2->CheckBox1->setChecked(true);
    Form2->CheckBox3->setChecked(true);
    Form2->CheckBox5->setChecked(true);
    Form2->Edit1->setText("/usr/bin/my tool");
    Form2->SpinEdit1->SetValue(12);
    Form2->CheckBox7->setChecked(true);
    Form2->Button1->click();
    EXPECT_FALSE(Form2->isVisible());
    EXPECT_TRUE(test::MessageBoxes().empty());
    // Keys come in a fixed order. Edit1's text lands under "Autostart", CheckBox3 gives "Hide on
    // Start=1", CheckBox7 gives "IdleDisconnect=1", and the spin edit's 12 gives
    // "DisconnectTimeout=12". CheckBox1 writes no key here; it writes the autostart entry instead.
    EXPECT_EQ(ReadSettings(),
              "[Settings]\nHide on Start=1\nAutoCreatePort=0\nExecuteOSO=0\nExecuteEnabled=1\n"
              "Autostart=/usr/bin/my tool\nDisconnectTimeout=12\nIdleDisconnect=1\nAllwaysConnected=1\n"
              "StrictBaudrate=0\nProtocol=0\nDataBits=8\nParity=N\nTLS=0\nTLSCA=\nTLSPin=\nTLSCert=\nTLSKey=\n");
    // The autostart entry names this executable, whatever Edit1 says.
    EXPECT_EQ(Autostart::Read(), ExecutablePath());
    // The disconnect timer interval is in milliseconds: 12 seconds times 1000 gives 12000.
    EXPECT_EQ(Form1->Timer1->Interval(), 12000u);

    // Unticked: the entry goes, also one another copy wrote.
    Autostart::Write("/opt/elsewhere/tolvane");
    Open();
    Form2->CheckBox1->setChecked(false);
    Form2->CheckBox9->setChecked(true);
    // Index 2 of each combo box is stored as "DataBits=7" and "Parity=E". Ticking CheckBox9 turns
    // "Protocol" from 0 to 1.
    Form2->ComboBox1->setCurrentIndex(2);
    Form2->ComboBox2->setCurrentIndex(2);
    Form2->CheckBox10->setChecked(true);
    Form2->Edit2->setText("/home/me/lab-ca.pem");
    Form2->Edit5->setText("/home/me/key.pem");
    Form2->Button1->click();
    EXPECT_EQ(Autostart::Read(), "No");
    // Only the paths: never a file's content.
    EXPECT_TRUE(ReadSettings().endsWith("StrictBaudrate=0\nProtocol=1\nDataBits=7\nParity=E\nTLS=1\n"
                                        "TLSCA=/home/me/lab-ca.pem\nTLSPin=\nTLSCert=\nTLSKey=/home/me/key.pem\n"))
        << ReadSettings().toStdString();
}

TEST_F(Dialog, IntervalRulesOfOk)
{
    // 0 stops it; text that is not a number counts as 0.
    Open();
    // Non-numeric text reads as 0. Ok then stores 0 and leaves the timer with a 0 interval that is
    // not counting.
    Form2->SpinEdit1->findChild<QLineEdit*>()->setText("ten");
    Form2->Button1->click();
    EXPECT_EQ(Form1->Timer1->Interval(), 0u);
    EXPECT_FALSE(Form1->Timer1->IsCounting());
    EXPECT_TRUE(ReadSettings().contains("DisconnectTimeout=0\n"));
}

TEST_F(Dialog, CancelAndEscapeCloseWithoutSavingAndKeepTheEdits)
{
    // The file holds one key, so any save by Cancel or Escape would rewrite it and show up.
    WriteSettings("AllwaysConnected=1\n");
    // The second run reopens the same Form2 that the first run left edited.
    for (bool escape : {false, true}) {
        Open();
        Form2->CheckBox6->setChecked(false);
        if (escape)
            Key(Qt::Key_Escape);
        else
            Form2->Button2->click();
        EXPECT_FALSE(Form2->isVisible());
        // Closing without saving does not reset the controls, so the unticked box is still
        // unticked when seen again.
        EXPECT_FALSE(Form2->CheckBox6->isChecked());  // still live
        EXPECT_EQ(ReadSettings(), "[Settings]\nAllwaysConnected=1\n");
        // The timer keeps its 5000 ms, so nothing from the dialog was applied.
        EXPECT_EQ(Form1->Timer1->Interval(), 5000u);
    }
}

// Enter is "&Ok", except on a focused button, which takes it itself.
TEST_F(Dialog, EnterRunsTheFocusedButtonElseOk)
{
    // Each row names the widget that holds focus when Return is pressed, and says whether the
    // settings file should then exist.
    const struct {
        const char* name;
        std::function<QWidget*()> focused;
        bool saves;
    } cases[] = {
        {"Ok", [] { return Form2->Button1; }, true},
        {"Cancel", [] { return Form2->Button2; }, false},
        {"a check box", [] { return Form2->CheckBox6; }, true},
        {"the seconds", [] { return Form2->SpinEdit1; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the file first lets SettingsExist show whether this Return wrote one.
        QFile::remove(SettingsPath());
        OpenActive();
        c.focused()->setFocus(Qt::TabFocusReason);
        // The wait makes sure Return goes to the widget just focused.
        ASSERT_TRUE(test::WaitUntil([&] { return c.focused()->hasFocus(); }));
        Key(Qt::Key_Return);
        EXPECT_FALSE(Form2->isVisible());
        EXPECT_EQ(SettingsExist(), c.saves);
    }
}

// The seconds field keeps what was typed, also once the focus has left it,
// and "&Ok" stores and applies the text read as a whole number, 0 for none.
TEST_F(Dialog, SecondsFieldKeepsItsTextAndOkStoresItsValue)
{
    // Each row pairs the text typed with the value Ok stores. "$10" is read as hexadecimal and
    // stored as 16, while "" and "ten" are stored as 0.
    const struct {
        const char* typed;
        std::int32_t stored;
    } cases[] = {{"", 0}, {"ten", 0}, {"0", 0}, {"-7", -7}, {"$10", 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        OpenActive();
        Form2->SpinEdit1->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(test::WaitUntil([] { return Form2->SpinEdit1->hasFocus(); }));
        // Ctrl+A followed by Backspace empties the field before typing.
        Key(Qt::Key_A, {}, Qt::ControlModifier);
        Key(Qt::Key_Backspace);
        Type(Form2, c.typed);
        Key(Qt::Key_Tab);  // on to the next control: the field is left as it is
        ASSERT_TRUE(test::WaitUntil([] { return !Form2->SpinEdit1->hasFocus(); }));
        // Leaving the field does not reformat it, so even "ten" stays as typed while Value reads
        // 0.
        EXPECT_EQ(Form2->SpinEdit1->text(), c.typed);
        EXPECT_EQ(Form2->SpinEdit1->Value(), c.stored);
        Form2->Button1->click();
        EXPECT_TRUE(ReadSettings().contains(QStringLiteral("DisconnectTimeout=%1\n").arg(c.stored)));
        // The expected interval is worked out in unsigned 32-bit arithmetic. For -7 that is the
        // cast value times 1000, taken modulo 2^32.
        EXPECT_EQ(Form1->Timer1->Interval(), static_cast<std::uint32_t>(c.stored) * 1000u);
    }
    // Up and Down step by 1 from what the field reads as.
    OpenActive();
    Form2->SpinEdit1->setFocus(Qt::TabFocusReason);
    // "x" reads as 0, so Up gives 1 and two presses of Down give -1.
    Form2->SpinEdit1->findChild<QLineEdit*>()->setText("x");
    Key(Qt::Key_Up);
    EXPECT_EQ(Form2->SpinEdit1->text(), "1");
    Key(Qt::Key_Down);
    Key(Qt::Key_Down);
    EXPECT_EQ(Form2->SpinEdit1->text(), "-1");
    // Cancel closes the dialog without saving.
    Form2->Button2->click();
}

TEST_F(Dialog, OkThatCannotWriteStopsAtTheFailureAndStaysOpen)
{
    WriteSettings("AllwaysConnected=1\n");
    // The settings file and its directory are made read-only, with execute kept on the directory.
    // The file can then be neither rewritten nor replaced.
    QFile::setPermissions(SettingsPath(), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
    QFile::setPermissions(scratch.path(), QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
                                              | QFile::ReadOther | QFile::ExeOther);
    Open();
    Form2->CheckBox1->setChecked(true);
    Form2->SpinEdit1->SetValue(9);
    {
        // The unprivileged scope is held only around the click that tries to write.
        test::AsUnprivileged unprivileged;
        Form2->Button1->click();
    }
    // On the write failure Ok keeps the dialog open and shows exactly one message box.
    EXPECT_TRUE(Form2->isVisible());
    ASSERT_EQ(test::MessageBoxes().size(), 1u);
    EXPECT_EQ(test::MessageBoxes()[0].text, "Unable to write to " + SettingsPath() + ".");
    EXPECT_EQ(test::MessageBoxes()[0].caption, "Tolvane");
    EXPECT_EQ(test::MessageBoxes()[0].flags, 0x10u);
    // The failure stops Ok before the later steps. The autostart entry is not written despite
    // CheckBox1, and the timer keeps 5000 ms instead of 9000.
    EXPECT_EQ(Autostart::Read(), "No");
    EXPECT_EQ(Form1->Timer1->Interval(), 5000u);
    // Cancel closes the dialog, which stayed open.
    Form2->Button2->click();
}

TEST_F(Dialog, StaysInReachWhenMinimizedOrWhenTheBlockedWindowIsClicked)
{
    // Where the window system offers a minimize whatever the dialog asks
    // (Wayland), it is taken back; the main window it blocks, once active,
    // hands the dialog the focus.
    Form1->show();
    // Form1 is shown first so that it can be activated later while the dialog is open.
    OpenActive();
    // After the minimize request, the wait succeeds only once Form2 is restored and active again.
    Form2->setWindowState(Qt::WindowMinimized);
    EXPECT_TRUE(test::WaitUntil([] { return !Form2->isMinimized() && QApplication::activeWindow() == Form2; }));
    // Activating the blocked main window has to hand the activation back to Form2.
    Form1->activateWindow();
    EXPECT_TRUE(test::WaitUntil([] { return QApplication::activeWindow() == Form2; }));
    Form2->Button2->click();
    // Closed, it leaves the main window be.
    Form1->activateWindow();
    EXPECT_TRUE(test::WaitUntil([] { return QApplication::activeWindow() == Form1; }));
}

TEST_F(Dialog, CentredOnFirstShowThenWhereItWas)
{
    // The timer is queued before ShowModal blocks, so it fires inside the modal loop, moves the
    // dialog by 30,20 and closes it.
    QTimer::singleShot(50, [] {
        Form2->move(Form2->pos() + QPoint(30, 20));
        Form2->Button2->click();
    });
    Form2->ShowModal();
    const QPoint moved = Form2->pos();
    QTimer::singleShot(50, [] { Form2->Button2->click(); });
    // The second ShowModal has to reopen at the moved position rather than recentring.
    Form2->ShowModal();
    EXPECT_EQ(Form2->pos(), moved);
}

}  // namespace
