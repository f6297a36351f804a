#include "app/Startup.h"

#include "bridge/ScktComp.h"
#include "platform/Application.h"
#include "platform/IntRule.h"
#include "platform/SessionEnd.h"
#include "platform/WindowSystem.h"
#include "settings/Settings.h"
#include "ui/SettingHolders.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <memory>

namespace {

// Start-up failed before the loop: the error box, the same text on stderr
// for a terminal user, and exit code 1.
int StartupFailed(const std::exception& e)
{
    TApplication::Report(e);
    Application->ShowException(e);
    return 1;
}

}  // namespace

TStartedWindows::TStartedWindows() = default;
TStartedWindows::TStartedWindows(TStartedWindows&&) noexcept = default;
TStartedWindows& TStartedWindows::operator=(TStartedWindows&&) noexcept = default;
TStartedWindows::~TStartedWindows()
{
    // The dialog goes first, then the main window with the tray icon, the
    // link and the port control.
    form2.reset();
    form1.reset();
}

TStartedWindows StartUp()
{
    TStartedWindows w;
    w.form1 = std::make_unique<TForm1>();
    w.form2 = std::make_unique<TForm2>(w.form1.get());
    InstallSettingHolders();
    LoadSettings();
    Form1->ClientSocket1->SetAddress(Form1->Edit1->text());
    Form1->ClientSocket1->SetPort(StrToInt(Form1->Edit2->text()));
    Form1->StatusBar1->SetPanelText(0, StatusText::PortNone);
    Form1->StatusBar1->SetPanelText(1, StatusText::NetNone);
    Form1->Bridge->SetIdleInterval(Form2->IdleIntervalMs());
    if (Form2->CheckBox3->isChecked())
        w.showMainForm = false;
    if (Form2->CheckBox2->isChecked())
        Form1->CreateVirtualPort(nullptr, true);
    if (ReadAutostartEntry() != QLatin1String("No"))
        Form2->CheckBox1->setChecked(true);
    return w;
}

void InstallSessionEnd()
{
    SessionEnd::Install({
        .save = [] {
            if (Form1)
                SaveConnectionFields();
        },
        .end = [] {
            if (!Form1)
                return;
            TWMQueryEndSession message;
            Form1->WMQueryEndSession(message);
        },
    });
}

int RunTolvane(int argc, char** argv)
{
    const bool chosen = ChooseWindowSystem(argc, argv);
    QApplication app(argc, argv);
    if (chosen)
        qunsetenv("QT_QPA_PLATFORM");
    TApplication application;
    Application->Title = QStringLiteral("Tolvane");
    QApplication::setApplicationName(QStringLiteral("Tolvane"));
    // The launcher's name (tolvane.desktop), whatever the executable is
    // called: the Wayland app id, by which the desktop finds the program's
    // name and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("tolvane"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/tolvane-256.png")));

    // From here on SIGTERM and SIGHUP end the program, start-up included
    // (a box it shows runs a loop that handles them).
    InstallSessionEnd();
    TStartedWindows windows;
    try {
        windows = StartUp();
    } catch (const std::exception& e) {
        return StartupFailed(e);
    }
    SessionEnd::CatchExit();
    if (windows.showMainForm && !Application->Terminated()) {
        Form1->ShowFirstTime();
    } else if (!Application->Terminated() && !Form1->CoolTrayIcon->TrayAvailable()) {
        // "Run minimized" with no tray to come back from: minimized on the
        // taskbar instead of out of reach.
        Form1->showMinimized();
    }
    return Application->Run();
}
