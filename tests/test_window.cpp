// The tray icon, showing and hiding the window, and the three ways of ending.
#include "support/FormFixture.h"

#include "platform/Application.h"
#include "platform/SessionEnd.h"
#include "port/VSPortLib_TLB.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <csignal>
#include <optional>
#include <unistd.h>

namespace {

// Fixture for every test below: settings naming TestPort are written before Start so the program
// reads them at startup, then Form1 is shown for the first time. Tests drive Form1's widgets and
// check Application->Terminated, settings.ini and the recorded message boxes.
class Window : public FormFixture {
protected:
    void SetUp() override
    {
        FormFixture::SetUp();
        WriteSettings("IP=\nCOM=TestPort\nAllwaysConnected=0\n");
        Start();
        Form1->ShowFirstTime();
        // Showing takes effect asynchronously, so WaitUntil polls until the window is visible
        // before any test begins.
        ASSERT_TRUE(test::WaitUntil([] { return Form1->isVisible(); }));
    }
    void TearDown() override
    {
        // The ended state is cleared after each test so that one test's ending does not carry into
        // the next.
        test::ResetTerminated();
        FormFixture::TearDown();
    }
    // Emits the Qt icon's activated signal directly, as a press of that kind would, without a real
    // mouse.
    void Press(QSystemTrayIcon::ActivationReason r) { emit Form1->CoolTrayIcon->QtIcon()->activated(r); }
    void CreatePort()
    {
        // Button1 creates the port; the test stops at once if it was not made, since every later
        // check depends on it.
        Form1->Button1->click();
        ASSERT_TRUE(FromWordBool(Form1->VSP1->PortExists()));
    }
    bool Close()
    {
        // Returns whether close() actually hid the window; false means the close was refused.
        Form1->close();
        return !Form1->isVisible();
    }
    // settings.ini that this process may read but not write.
    void MakeSettingsReadOnly()
    {
        WriteSettings("IP=\nCOM=TestPort\n");
        QFile::setPermissions(SettingsPath(), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
        // The directory also loses write permission, so the file cannot be replaced by creating or
        // renaming a file there.
        QFile::setPermissions(scratch.path(), QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup
                                                  | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    }
    // The user the end runs as must be able to remove the port's link.
    void GivePortDirectoryToTheUnprivilegedUser()
    {
        // Only root can give files to another owner.
        if (::geteuid() != 0)
            return;  // AsUnprivileged changes nothing then
        const QString run = scratch.path() + "/run";
        // Collects run and everything beneath it, hidden and system entries included; lchown
        // changes the links themselves rather than their targets.
        QDirIterator it(run, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        QStringList all{run};
        while (it.hasNext())
            all << it.next();
        for (const QString& p : all)
            ASSERT_EQ(::lchown(QFile::encodeName(p).constData(), test::UnprivilegedUid, test::UnprivilegedUid), 0);
    }
    // The exact text that both the refusal message boxes and the stderr line are compared against.
    QString WriteError() const { return "Unable to write to " + SettingsPath() + "."; }
};

// Context sets PopupMenu2 as the tray menu and opens it, Trigger clears the tray menu so nothing
// opens, and MiddleClick sets the menu back without opening it.
TEST_F(Window, RightPressOpensTheTrayMenuEveryTimeAndLeftPressDetachesIt)
{
    Press(QSystemTrayIcon::Context);
    EXPECT_EQ(Form1->CoolTrayIcon->PopupMenu, Form1->PopupMenu2);
    EXPECT_EQ(Form1->CoolTrayIcon->OpenedMenu(), Form1->PopupMenu2);
    EXPECT_TRUE(Form1->PopupMenu2->isVisible());
    Form1->PopupMenu2->hide();

    Press(QSystemTrayIcon::Trigger);
    EXPECT_EQ(Form1->CoolTrayIcon->PopupMenu, nullptr);
    EXPECT_FALSE(Form1->PopupMenu2->isVisible());

    Press(QSystemTrayIcon::Context);
    EXPECT_TRUE(Form1->PopupMenu2->isVisible());
    Form1->PopupMenu2->hide();

    Press(QSystemTrayIcon::MiddleClick);
    EXPECT_EQ(Form1->CoolTrayIcon->PopupMenu, Form1->PopupMenu2);
    EXPECT_FALSE(Form1->PopupMenu2->isVisible());
}

// The port name is created and kept exactly as typed: no completion from
// the list, no match with an entry of another case.
TEST_F(Window, PortNameStaysAsTyped)
{
    Activate(Form1);
    // Each name is typed into the emptied combo box, confirmed with Return, used to create the
    // port, and then removed with Button2 before the next name.
    for (const char* typed : {"Com3", "COM", "com12"}) {
        SCOPED_TRACE(typed);
        Form1->ComboBox1->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(test::WaitUntil([] { return Form1->ComboBox1->hasFocus(); }));
        // Ctrl+A followed by Backspace clears the edit, so the new name does not get appended to
        // the previous one.
        Key(Form1, Qt::Key_A, {}, Qt::ControlModifier);
        Key(Form1, Qt::Key_Backspace);
        Type(Form1, typed);
        Key(Form1, Qt::Key_Return);
        EXPECT_EQ(Form1->ComboBox1->currentText(), typed);
        CreatePort();
        // The port shows up as a symlink carrying the typed name, case included, in the port
        // directory.
        EXPECT_TRUE(QFileInfo(TVSPortAx::PortDirectory() + '/' + typed).isSymLink());
        Form1->Button2->click();
    }
    Form1->Exit1->trigger();
    // Exit saves only the last name typed.
    EXPECT_TRUE(ReadSettings().contains("COM=com12\n"));
}

TEST_F(Window, CloseWithAPortHidesAndLeftPressBringsItBackUnchanged)
{
    CreatePort();
    const QString before = ReadSettings();
    // Moving the window first proves that restoring keeps a changed position rather than centring
    // again.
    Form1->move(Form1->pos() + QPoint(40, 30));
    const QPoint place = Form1->pos();
    EXPECT_TRUE(Close());
    EXPECT_FALSE(Application->Terminated());
    EXPECT_TRUE(Form1->CoolTrayIcon->QtIcon()->isVisible());
    // The whole file is compared, so any key written by the close would fail this check.
    EXPECT_EQ(ReadSettings(), before);  // nothing saved

    Press(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(Form1->isVisible());
    EXPECT_EQ(Form1->pos(), place);  // only the first showing is centred
    EXPECT_EQ(Form1->ComboBox1->currentText(), "TestPort");
    EXPECT_EQ(Panel(0), "Virtual COM: Created");
}

TEST_F(Window, MinimizeLeavesOnlyTheTrayIconAndBothWaysBackRestore)
{
    // Both ways back are tried in one test, minimising again each round.
    for (bool viaMenu : {false, true}) {
        Form1->showMinimized();
        ASSERT_TRUE(test::WaitUntil([] { return !Form1->isVisible(); }));
        if (viaMenu)
            Form1->Swowwindow1->trigger();
        else
            Press(QSystemTrayIcon::Trigger);
        EXPECT_TRUE(test::WaitUntil([] { return Form1->isVisible() && !Form1->isMinimized(); }));
        EXPECT_EQ(Form1->size(), QSize(339, 140));
        // After restoring, the tray has no menu, as after a Trigger press.
        EXPECT_EQ(Form1->CoolTrayIcon->PopupMenu, nullptr);
    }
}

TEST_F(Window, CloseWithoutAPortSavesTheFieldsAndEnds)
{
    Form1->Edit1->setText("127.0.0.5");
    EXPECT_TRUE(Close());
    // With no port, closing ends the program instead of hiding it.
    EXPECT_TRUE(Application->Terminated());
    const QString s = ReadSettings();
    EXPECT_TRUE(s.contains("IP=127.0.0.5\n"));
    EXPECT_TRUE(s.contains("COM=TestPort\n"));
    // Port=9761 is saved even though this test never set the port field.
    EXPECT_TRUE(s.contains("Port=9761\n"));
}

// The first Exit saves the edited fields and is then refused because a client holds the port; once
// the client closes, Exit deletes the port and ends.
TEST_F(Window, ExitSavesFirstThenRefusesWhileInUse)
{
    CreatePort();
    test::PtyClient client;
    ASSERT_TRUE(client.Open(PortLink()));
    ASSERT_TRUE(test::WaitUntil([] { return FromWordBool(Form1->VSP1->PortInUse()); }));
    Form1->Edit2->setText("4242");
    Form1->Exit1->trigger();
    ASSERT_EQ(test::MessageBoxes().size(), 1u);
    EXPECT_EQ(test::MessageBoxes()[0].text, "Virtual port is in use and can not be deleted!");
    EXPECT_EQ(test::MessageBoxes()[0].caption, "Action unavaliable");
    EXPECT_FALSE(Application->Terminated());
    EXPECT_TRUE(ReadSettings().contains("Port=4242\n"));
    EXPECT_TRUE(FromWordBool(Form1->VSP1->PortExists()));

    client.Close();
    ASSERT_TRUE(test::WaitUntil([] { return !FromWordBool(Form1->VSP1->PortInUse()); }));
    // The path is taken while the port still exists, so its removal can be checked afterwards.
    const QString link = PortLink();
    Form1->Exit1->trigger();
    EXPECT_TRUE(Application->Terminated());
    EXPECT_FALSE(FromWordBool(Form1->VSP1->PortExists()));
    EXPECT_FALSE(QFileInfo(link).isSymLink());
}

TEST_F(Window, ExitWithoutAPortOnlySavesAndEnds)
{
    Form1->Exit1->trigger();
    EXPECT_TRUE(Application->Terminated());
    EXPECT_TRUE(ReadSettings().contains("COM=TestPort\n"));
    EXPECT_TRUE(test::MessageBoxes().empty());
}

TEST_F(Window, ExitWhileTheDialogIsOpenClosesItAsCancelledAndEnds)
{
    Form2->CheckBox6->setChecked(true);
    bool wasOpen = false;
    // The timer fires inside the modal loop that Settings1->trigger() starts, which returns only
    // after the dialog closes.
    QTimer::singleShot(100, [&] {
        wasOpen = Form2->isVisible();
        Form2->SpinEdit1->SetValue(77);  // an edit that must not be saved
        Form1->Exit1->trigger();
    });
    Form1->Settings1->trigger();
    EXPECT_TRUE(wasOpen);
    EXPECT_FALSE(Form2->isVisible());
    EXPECT_TRUE(Application->Terminated());
    // No DisconnectTimeout key means that neither the checked box nor the spin edit in the dialog
    // was saved.
    EXPECT_FALSE(ReadSettings().contains("DisconnectTimeout"));
}

TEST_F(Window, ReadOnlySettingsRefuseExitAndCloseEachTimeTheyAreTried)
{
    CreatePort();
    MakeSettingsReadOnly();
    {
        // Privileges are dropped for this scope only, because a privileged process would still
        // write the read-only file.
        test::AsUnprivileged unprivileged;
        for (int attempt = 0; attempt < 2; ++attempt) {
            Form1->Exit1->trigger();
            EXPECT_TRUE(FromWordBool(Form1->VSP1->PortExists()));  // not deleted
        }
    }
    // The port is removed here so that the close attempts below are refused for the write error
    // alone.
    Form1->Button2->click();  // without a port a close request would end the program
    {
        test::AsUnprivileged unprivileged;
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_FALSE(Close());
            EXPECT_TRUE(Form1->isVisible());
        }
    }
    EXPECT_FALSE(Application->Terminated());
    // Two Exit attempts and two close attempts, each refused with its own box.
    ASSERT_EQ(test::MessageBoxes().size(), 4u);
    for (const auto& box : test::MessageBoxes()) {
        EXPECT_EQ(box.text, WriteError());
        EXPECT_EQ(box.caption, "Tolvane");
        EXPECT_EQ(box.flags, 0x10u);
    }
    // Once the file may be written, the next try ends the program.
    QFile::setPermissions(SettingsPath(), QFile::ReadOwner | QFile::WriteOwner);
    Form1->Edit1->setText("127.0.0.9");
    // The refusal leaves no state behind: the same request now succeeds and saves the new field.
    EXPECT_TRUE(Close());
    EXPECT_TRUE(Application->Terminated());
    EXPECT_TRUE(ReadSettings().contains("IP=127.0.0.9\n"));
}

// The end of the session saves the fields, releases the port an application
// holds and answers 1; settings that cannot be written change none of that.
class EndOfSession : public Window, public ::testing::WithParamInterface<bool> {};

// The parameter selects read-only settings; the port is held by a client in both cases, yet it
// must still be deleted.
TEST_P(EndOfSession, SavesReleasesTheInUsePortAndAnswersOne)
{
    const bool readOnly = GetParam();
    CreatePort();
    test::PtyClient client;
    ASSERT_TRUE(client.Open(PortLink()));
    ASSERT_TRUE(test::WaitUntil([] { return FromWordBool(Form1->VSP1->PortInUse()); }));
    const QString link = PortLink();
    if (readOnly) {
        MakeSettingsReadOnly();
        GivePortDirectoryToTheUnprivilegedUser();
    }
    const QString before = ReadSettings();
    // The message is passed in, and its Result is read after the handler returns.
    TWMQueryEndSession m;
    // Stderr is captured so the single write-error line can be compared exactly.
    testing::internal::CaptureStderr();
    {
        // The optional lets the unprivileged scope exist only in the read-only case and end before
        // the checks run.
        std::optional<test::AsUnprivileged> unprivileged;
        if (readOnly)
            unprivileged.emplace();
        EXPECT_TRUE(Application->Guard([&] { Form1->WMQueryEndSession(m); }));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(m.Result, 1);
    EXPECT_TRUE(Application->Terminated());
    EXPECT_TRUE(test::MessageBoxes().empty());
    EXPECT_FALSE(FromWordBool(Form1->VSP1->PortExists()));
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    if (readOnly) {
        // The write error goes to stderr prefixed with "tolvane: ", and no message box is shown.
        EXPECT_EQ(err, "tolvane: " + WriteError().toStdString() + "\n");
        EXPECT_EQ(ReadSettings(), before);
    } else {
        EXPECT_EQ(err, "");
        EXPECT_TRUE(ReadSettings().contains("COM=TestPort\n"));
    }
}

// Names the two cases Writable and ReadOnly in the test output.
INSTANTIATE_TEST_SUITE_P(Settings, EndOfSession, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ReadOnly" : "Writable"; });

TEST_F(Window, SaveRequestSavesTheFieldsOnlyAndSignalsEndTheSession)
{
    // Without the handlers installed here, SIGTERM would not go through the program's ending.
    InstallSessionEnd();
    CreatePort();
    const QString link = PortLink();
    Form1->Edit2->setText("4243");
    // A commit data request saves the fields but keeps the port, the window and the program
    // running.
    test::EmitCommitDataRequest();
    EXPECT_TRUE(ReadSettings().contains("Port=4243\n"));
    EXPECT_FALSE(ReadSettings().contains("DisconnectTimeout"));
    EXPECT_FALSE(Application->Terminated());
    EXPECT_TRUE(FromWordBool(Form1->VSP1->PortExists()));
    EXPECT_TRUE(Form1->isVisible());

    Form1->Edit2->setText("4244");
    ::raise(SIGTERM);
    // The ending is waited for rather than checked right after raise.
    EXPECT_TRUE(test::WaitUntil([] { return Application->Terminated(); }));
    EXPECT_TRUE(SessionEnd::HasEnded());
    EXPECT_FALSE(FromWordBool(Form1->VSP1->PortExists()));
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    // The edit made after the save request is saved by the ending as well.
    EXPECT_TRUE(ReadSettings().contains("Port=4244\n"));
    EXPECT_TRUE(test::MessageBoxes().empty());
    // Clears the ended state so that later tests do not start with the session over.
    SessionEnd::Reset();
}

TEST_F(Window, SettingsItemOpensTheDialogModally)
{
    bool modal = false;
    QTimer::singleShot(100, [&] {
        // Checked from inside the timer, while Settings1->trigger() is still blocked in the
        // dialog.
        modal = QApplication::activeModalWidget() == Form2 || (Form2->isVisible() && Form2->isModal());
        // Button2 closes the dialog, which lets trigger() return.
        Form2->Button2->click();
    });
    Form1->Settings1->trigger();
    EXPECT_TRUE(modal);
    EXPECT_FALSE(Form2->isVisible());
    EXPECT_FALSE(Application->Terminated());
}

}  // namespace
