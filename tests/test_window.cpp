// The tray icon, showing and hiding the window, and the three ways of ending.
#include "support/FormFixture.h"

#include "platform/Application.h"
#include "port/VSPortLib_TLB.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

namespace {

class Window : public FormFixture {
protected:
    void SetUp() override
    {
        FormFixture::SetUp();
        WriteSettings("IP=\nCOM=TestPort\nAllwaysConnected=0\n");
        Start();
        Form1->ShowFirstTime();
        ASSERT_TRUE(test::WaitUntil([] { return Form1->isVisible(); }));
    }
    void TearDown() override
    {
        test::ResetTerminated();
        FormFixture::TearDown();
    }
    void Press(QSystemTrayIcon::ActivationReason r) { emit Form1->CoolTrayIcon->QtIcon()->activated(r); }
    void CreatePort()
    {
        Form1->Button1->click();
        ASSERT_TRUE(FromWordBool(Form1->VSP1->PortExists()));
    }
    bool Close()
    {
        Form1->close();
        return !Form1->isVisible();
    }
    // settings.ini that this process may read but not write.
    void MakeSettingsReadOnly()
    {
        WriteSettings("IP=\nCOM=TestPort\n");
        QFile::setPermissions(SettingsPath(), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
        QFile::setPermissions(scratch.path(), QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup
                                                  | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    }
    QString WriteError() const { return "Unable to write to " + SettingsPath() + "."; }
};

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

TEST_F(Window, CloseWithAPortHidesAndLeftPressBringsItBackUnchanged)
{
    CreatePort();
    const QString before = ReadSettings();
    EXPECT_TRUE(Close());
    EXPECT_FALSE(Application->Terminated());
    EXPECT_TRUE(Form1->CoolTrayIcon->QtIcon()->isVisible());
    EXPECT_EQ(ReadSettings(), before);  // nothing saved

    Press(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(Form1->isVisible());
    EXPECT_EQ(Form1->ComboBox1->currentText(), "TestPort");
    EXPECT_EQ(Panel(0), "Virtual COM: Created");
}

TEST_F(Window, MinimizeLeavesOnlyTheTrayIconAndBothWaysBackRestore)
{
    for (bool viaMenu : {false, true}) {
        Form1->showMinimized();
        ASSERT_TRUE(test::WaitUntil([] { return !Form1->isVisible(); }));
        if (viaMenu)
            Form1->Swowwindow1->trigger();
        else
            Press(QSystemTrayIcon::Trigger);
        EXPECT_TRUE(test::WaitUntil([] { return Form1->isVisible() && !Form1->isMinimized(); }));
        EXPECT_EQ(Form1->size(), QSize(339, 140));
        EXPECT_EQ(Form1->CoolTrayIcon->PopupMenu, nullptr);
    }
}

TEST_F(Window, CloseWithoutAPortSavesTheFieldsAndEnds)
{
    Form1->Edit1->setText("127.0.0.5");
    EXPECT_TRUE(Close());
    EXPECT_TRUE(Application->Terminated());
    const QString s = ReadSettings();
    EXPECT_TRUE(s.contains("IP=127.0.0.5\n"));
    EXPECT_TRUE(s.contains("COM=TestPort\n"));
    EXPECT_TRUE(s.contains("Port=9761\n"));
}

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
    QTimer::singleShot(100, [&] {
        wasOpen = Form2->isVisible();
        Form2->SpinEdit1->SetValue(77);  // an edit that must not be saved
        Form1->Exit1->trigger();
    });
    Form1->Settings1->trigger();
    EXPECT_TRUE(wasOpen);
    EXPECT_FALSE(Form2->isVisible());
    EXPECT_TRUE(Application->Terminated());
    EXPECT_FALSE(ReadSettings().contains("DisconnectTimeout"));
}

TEST_F(Window, EndOfSessionSavesReleasesTheInUsePortAndAnswersOne)
{
    CreatePort();
    test::PtyClient client;
    ASSERT_TRUE(client.Open(PortLink()));
    ASSERT_TRUE(test::WaitUntil([] { return FromWordBool(Form1->VSP1->PortInUse()); }));
    const QString link = PortLink();
    TWMQueryEndSession m;
    Form1->WMQueryEndSession(m);
    EXPECT_EQ(m.Result, 1);
    EXPECT_TRUE(Application->Terminated());
    EXPECT_TRUE(test::MessageBoxes().empty());
    EXPECT_FALSE(FromWordBool(Form1->VSP1->PortExists()));
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(ReadSettings().contains("COM=TestPort\n"));
}

TEST_F(Window, ReadOnlySettingsStopEveryWayOfEnding)
{
    CreatePort();
    MakeSettingsReadOnly();
    {
        test::AsUnprivileged unprivileged;
        Form1->Exit1->trigger();
        EXPECT_TRUE(FromWordBool(Form1->VSP1->PortExists()));  // not deleted
        TWMQueryEndSession m;
        Application->Guard([&] { Form1->WMQueryEndSession(m); });
        EXPECT_EQ(m.Result, 0);
        EXPECT_TRUE(FromWordBool(Form1->VSP1->PortExists()));  // not released
    }
    Form1->Button2->click();  // without a port a close request would end the program
    {
        test::AsUnprivileged unprivileged;
        EXPECT_FALSE(Close());
        EXPECT_TRUE(Form1->isVisible());
    }
    EXPECT_FALSE(Application->Terminated());
    ASSERT_EQ(test::MessageBoxes().size(), 3u);
    for (const auto& box : test::MessageBoxes()) {
        EXPECT_EQ(box.text, WriteError());
        EXPECT_EQ(box.caption, "Tolvane");
        EXPECT_EQ(box.flags, 0x10u);
    }
}

TEST_F(Window, SettingsItemOpensTheDialogModally)
{
    bool modal = false;
    QTimer::singleShot(100, [&] {
        modal = QApplication::activeModalWidget() == Form2 || (Form2->isVisible() && Form2->isModal());
        Form2->Button2->click();
    });
    Form1->Settings1->trigger();
    EXPECT_TRUE(modal);
    EXPECT_FALSE(Form2->isVisible());
    EXPECT_FALSE(Application->Terminated());
}

}  // namespace
