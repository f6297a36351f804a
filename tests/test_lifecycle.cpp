// The port's life through the real window: create, attach, delete, and an
// application opening and closing the port.
#include "support/FormFixture.h"

#include "bridge/ScktComp.h"
#include "port/VSPortLib_TLB.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>

namespace {

// Adds to FormFixture the checks and helpers these tests need; client opens the port as an
// application would.
class Lifecycle : public FormFixture {
protected:
    // The fields a port locks, and the settings item.
    bool FieldsEnabled() const
    {
        // The combo box, both edits and Button1 must be enabled or disabled together, and Button2
        // must be enabled whenever this is asked; the shared state is returned.
        const bool e = Form1->ComboBox1->isEnabled();
        EXPECT_EQ(Form1->Edit1->isEnabled(), e);
        EXPECT_EQ(Form1->Edit2->isEnabled(), e);
        EXPECT_EQ(Form1->Button1->isEnabled(), e);
        EXPECT_TRUE(Form1->Button2->isEnabled());
        return e;
    }
    bool OpenClient(int baud = 9600)
    {
        // Stops at the first step that fails; the panel must then read "Virtual COM: Connected",
        // possibly followed by a rate.
        return client.Open(PortLink()) && client.SetBaud(baud)
               && WaitPanelStartsWith(0, "Virtual COM: Connected");
    }
    // A script that leaves a marker file when run.
    QString MarkerScript()
    {
        // Spaces, ';' and "$(x)" in the directory name would break any launch that went through a
        // shell.
        const QString dir = scratch.path() + "/my tools; $(x)";
        QDir().mkpath(dir);
        const QString script = dir + "/launch me.sh";
        QFile f(script);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        // Each run appends a line to the marker, so its existence shows that the script ran.
        f.write(QStringLiteral("#!/bin/sh\necho ran >> '%1'\n").arg(Marker()).toUtf8());
        f.close();
        // Owner read, write and execute, so the script can be started directly.
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return script;
    }
    QString Marker() const { return scratch.path() + "/marker"; }

    test::PtyClient client;
};

TEST_F(Lifecycle, CreateLocksTheFieldsAndConnectsWhenAlwaysConnected)
{
    test::LoopbackDevice device;
    WriteDeviceSettings(device.Port());
    Start();
    Form1->Button1->click();
    EXPECT_EQ(Panel(0), "Virtual COM: Created");
    EXPECT_FALSE(FieldsEnabled());
    // While the port exists the settings item is off, but the monitor stays available.
    EXPECT_FALSE(Form1->Settings1->isEnabled());
    EXPECT_TRUE(Form1->Monitor1->isEnabled());
    EXPECT_TRUE(QFileInfo(PortLink()).isSymLink());
    EXPECT_EQ(Form1->ComboBox1->toolTip(), PortLink());
    // Creating the port alone starts the network connection here.
    EXPECT_EQ(Panel(1), "Network: Connecting...");
    ASSERT_TRUE(WaitPanel(1, "Network: Connected"));

    // An application opening while the link is up: no second connection,
    // the panel still shows its rate.
    ASSERT_TRUE(OpenClient(115200));
    EXPECT_EQ(Panel(0), "Virtual COM: Connected - 115200 bps");
    test::Pump(300);
    // Still one accepted connection: the application's open reused the link.
    EXPECT_EQ(device.Accepted(), 1);

    // Closing it with "Allways connected" leaves the link up.
    client.Close();
    ASSERT_TRUE(WaitPanel(0, "Virtual COM: Created"));
    EXPECT_EQ(Panel(1), "Network: Connected");
    EXPECT_TRUE(Form1->ClientSocket1->Active());
}

TEST_F(Lifecycle, OpenConnectsAndCloseDisconnectsWithoutAlwaysConnected)
{
    test::LoopbackDevice device;
    // AllwaysConnected=0: the network follows the application, connecting on open and dropping on
    // close.
    WriteDeviceSettings(device.Port(), "AllwaysConnected=0\n");
    Start();
    Form1->Button1->click();
    EXPECT_EQ(Panel(1), "Network: Not Connected");
    ASSERT_TRUE(OpenClient(19200));
    EXPECT_EQ(Panel(0), "Virtual COM: Connected - 19200 bps");
    ASSERT_TRUE(WaitPanel(1, "Network: Connected"));
    client.Close();
    ASSERT_TRUE(WaitPanel(0, "Virtual COM: Created"));
    EXPECT_EQ(Panel(1), "Network: Not Connected");
    EXPECT_FALSE(Form1->ClientSocket1->Active());
    // The device also sees the connection end.
    EXPECT_TRUE(test::WaitUntil([&] { return !device.Connected(); }));
    // Open again, by a program that sets no speed: the speed the last one
    // set, as on a serial port, and a fresh connection.
    ASSERT_TRUE(client.Open(PortLink()));
    ASSERT_TRUE(WaitPanel(0, "Virtual COM: Connected - 19200 bps"));
    ASSERT_TRUE(WaitPanel(1, "Network: Connected"));
    EXPECT_EQ(device.Accepted(), 2);
}

TEST_F(Lifecycle, OpeningWhileTheFirstAttemptRunsLetsItFinish)
{
    test::LoopbackDevice device;
    WriteDeviceSettings(device.Port());
    Start();
    Form1->Button1->click();
    // The connect is still under way right after the click.
    ASSERT_TRUE(Form1->ClientSocket1->Connecting());
    // The application's open is handled before the connect completes.
    Form1->VSP1OpenClose(Form1->VSP1, WTrue);
    ASSERT_TRUE(WaitPanel(1, "Network: Connected"));
    test::Pump(300);
    // One accept: the open waited for the pending attempt instead of starting another.
    EXPECT_EQ(device.Accepted(), 1);
    EXPECT_TRUE(device.Connected());
}

TEST_F(Lifecycle, DeleteIsRefusedWhileInUseAndOtherwiseResetsEverything)
{
    test::LoopbackDevice device;
    WriteDeviceSettings(device.Port());
    Start();
    Form1->Button1->click();
    ASSERT_TRUE(OpenClient());
    ASSERT_TRUE(WaitPanel(1, "Network: Connected"));

    Form1->Button2->click();
    // The refusal shows exactly one message box and leaves the port, the fields and both panels as
    // they were.
    ASSERT_EQ(test::MessageBoxes().size(), 1u);
    EXPECT_EQ(test::MessageBoxes()[0].text, "Virtual port is in use and can not be deleted!");
    EXPECT_EQ(test::MessageBoxes()[0].caption, "Action unavaliable");
    EXPECT_EQ(test::MessageBoxes()[0].flags, 0x30u);
    EXPECT_TRUE(FromWordBool(Form1->VSP1->PortExists()));
    EXPECT_FALSE(FieldsEnabled());
    EXPECT_TRUE(Panel(0).startsWith("Virtual COM: Connected"));
    EXPECT_EQ(Panel(1), "Network: Connected");

    client.Close();
    // The close reaches the port asynchronously, so wait until it is no longer in use before
    // deleting.
    ASSERT_TRUE(test::WaitUntil([] { return !FromWordBool(Form1->VSP1->PortInUse()); }));
    Form1->Button2->click();
    // Still one box: this delete raised no message.
    EXPECT_EQ(test::MessageBoxes().size(), 1u);
    EXPECT_FALSE(FromWordBool(Form1->VSP1->PortExists()));
    // QFileInfo::exists follows links, so isSymLink also catches a link left dangling.
    EXPECT_FALSE(QFileInfo::exists(PortLink()) || QFileInfo(PortLink()).isSymLink());
    EXPECT_TRUE(FieldsEnabled());
    EXPECT_TRUE(Form1->Settings1->isEnabled());
    EXPECT_EQ(Panel(0), "Virtual COM: Not Connected");
    EXPECT_EQ(Panel(1), "Network: Not Connected");
    EXPECT_FALSE(Form1->ClientSocket1->Active());
    // No connect is left pending and Timer2 is stopped.
    EXPECT_EQ(Form1->Bridge->ConnectPending(), 0);
    EXPECT_FALSE(Form1->Timer2->Enabled());
    EXPECT_TRUE(test::WaitUntil([&] { return !device.Connected(); }));
}

TEST_F(Lifecycle, DeleteWithoutAPortStillResetsTheWindow)
{
    WriteSettings("IP=\nCOM=TestPort\n");
    Start();
    // An error panel and a balloon go up first, so the reset has something to clear.
    Form1->StatusBar1->SetPanelText(1, "Network: Connection Error");
    Form1->CoolTrayIcon->ShowBalloonHint("Connection Error", "Unable to connect to device!", bitError, 30);
    Form1->Button2->click();
    // With no port there is no message box, and the window is reset all the same.
    EXPECT_TRUE(test::MessageBoxes().empty());
    EXPECT_EQ(Panel(0), "Virtual COM: Not Connected");
    EXPECT_EQ(Panel(1), "Network: Not Connected");
    EXPECT_TRUE(FieldsEnabled());
    EXPECT_FALSE(Form1->CoolTrayIcon->BalloonShown());
}

TEST_F(Lifecycle, RefusedNameAttachesToAnExistingCom3)
{
    // Another tool's terminal pair, one end where "Com3" names it.
    QDir().mkpath(TVSPortAx::PortDirectory());
    const QString com3 = TVSPortAx::PortPath("Com3");
    const QString other = scratch.path() + "/other-end";
    QProcess socat;
    // socat links two terminals, with symlinks at com3 and at other, and keeps them while it runs.
    socat.start("socat", {"pty,raw,echo=0,link=" + com3, "pty,raw,echo=0,link=" + other});
    ASSERT_TRUE(test::WaitUntil([&] { return QFileInfo::exists(com3) && QFileInfo::exists(other); }));

    test::LoopbackDevice device;
    const QString script = MarkerScript();
    // The COM path lies in a directory that does not exist, so creating the port there fails.
    WriteSettings(QStringLiteral("IP=127.0.0.1\nPort=%1\nCOM=/no/such/dir/port\nAutostart=%2\nExecuteEnabled=1\n")
                      .arg(device.Port())
                      .arg(script));
    Start();
    Form1->Button1->click();
    EXPECT_EQ(Panel(0), "Virtual COM Attached");
    EXPECT_FALSE(FieldsEnabled());
    // Attached, unlike created, leaves the settings item enabled.
    EXPECT_TRUE(Form1->Settings1->isEnabled());
    test::Pump(500);
    // No launch and no connection on attaching, even with ExecuteEnabled set.
    EXPECT_FALSE(QFile::exists(Marker()));
    EXPECT_EQ(device.Accepted(), 0);
    EXPECT_EQ(Panel(1), "Network: Not Connected");

    // Data written at the other end still travels: the relay connects on demand.
    test::PtyClient app;
    ASSERT_TRUE(app.Open(other));
    ASSERT_TRUE(app.Write(test::AllBytes()));
    // All 256 bytes arrive, compared in order.
    ASSERT_TRUE(device.WaitReceived(256));
    EXPECT_EQ(device.Received(), test::AllBytes());
    socat.kill();
    socat.waitForFinished();
}

TEST_F(Lifecycle, BothRefusedShowsTheWarningAndChangesNothing)
{
    // Both names are refused: one lies in a missing directory, the other is the settings file's
    // own path, which already exists.
    for (const char* name : {"/no/such/dir/port", "settings-file"}) {
        // Boxes are cleared for each name, so each round expects exactly its own warning.
        test::ClearBoxes();
        WriteSettings(QStringLiteral("COM=%1\n").arg(name == QString("settings-file") ? SettingsPath() : name));
        Start();
        Form1->Button1->click();
        ASSERT_EQ(test::MessageBoxes().size(), 1u) << name;
        EXPECT_EQ(test::MessageBoxes()[0].text, "Unable to create COM Port!");
        EXPECT_EQ(test::MessageBoxes()[0].caption, "Error");
        EXPECT_EQ(test::MessageBoxes()[0].flags, 0x30u);
        EXPECT_EQ(Panel(0), "Virtual COM: Not Connected");
        EXPECT_TRUE(FieldsEnabled());
        EXPECT_TRUE(Form1->Settings1->isEnabled());
        EXPECT_FALSE(FromWordBool(Form1->VSP1->PortExists()));
        // Stopped so the next name starts with a fresh window.
        Stop();
    }
}

struct LaunchCase {
    const char* name;
    // path sets Autostart to the script, enabled is ExecuteEnabled, startupOnly is ExecuteOSO and
    // onStartup is AutoCreatePort; launched is the expected result.
    bool path, enabled, startupOnly, onStartup, launched;
};

TEST_F(Lifecycle, LaunchConditions)
{
    // A launch needs a path and ExecuteEnabled; with ExecuteOSO it happens only when the port is
    // created at startup, not by the button.
    const LaunchCase cases[] = {
        {"button", true, true, false, false, true},
        {"button, startup only", true, true, true, false, false},
        {"startup, startup only", true, true, true, true, true},
        {"startup", true, true, false, true, true},
        {"no path", false, true, false, true, false},
        {"not enabled", true, false, false, true, false},
        {"not enabled, startup only", true, false, true, true, false},
    };
    const QString script = MarkerScript();
    for (const auto& c : cases) {
        QFile::remove(Marker());
        WriteSettings(QStringLiteral("IP=\nCOM=TestPort\nAutostart=%1\nExecuteEnabled=%2\nExecuteOSO=%3\n"
                                     "AutoCreatePort=%4\n")
                          .arg(c.path ? script : QString())
                          .arg(c.enabled)
                          .arg(c.startupOnly)
                          .arg(c.onStartup));
        Start();
        // Without AutoCreatePort the port comes from the button.
        if (!c.onStartup)
            Form1->Button1->click();
        ASSERT_TRUE(FromWordBool(Form1->VSP1->PortExists())) << c.name;
        if (c.launched)
            EXPECT_TRUE(test::WaitUntil([&] { return QFile::exists(Marker()); })) << c.name;
        else {
            // Time for a wrong launch to leave its marker.
            test::Pump(400);
            EXPECT_FALSE(QFile::exists(Marker())) << c.name;
        }
        Stop();
    }
}

TEST_F(Lifecycle, CreatePortOnStartupWithRunMinimized)
{
    test::LoopbackDevice device;
    WriteDeviceSettings(device.Port(), "AutoCreatePort=1\nHide on Start=1\n");
    Start();
    // Hide on Start keeps the main window from showing, yet the port is created and connected and
    // the tray icon is visible.
    EXPECT_FALSE(windows->showMainForm);
    EXPECT_FALSE(Form1->isVisible());
    EXPECT_TRUE(FromWordBool(Form1->VSP1->PortExists()));
    EXPECT_EQ(Panel(0), "Virtual COM: Created");
    EXPECT_TRUE(WaitPanel(1, "Network: Connected"));
    EXPECT_TRUE(Form1->CoolTrayIcon->QtIcon()->isVisible());
}

}  // namespace
