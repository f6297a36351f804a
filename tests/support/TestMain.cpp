// Test entry: a real QApplication (offscreen unless the test asks for a
// display) and the application object, with every message box recorded and
// answered instead of shown.
#include "support/TestSupport.h"

#include "platform/Application.h"
#include "platform/TrayIcon.h"

#include <QApplication>
#include <gtest/gtest.h>
#include <cstdlib>

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    TApplication application;
    // Offscreen there is no tray: these tests stand in for a desktop that
    // has one (tests of the trayless desktop say otherwise).
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        TCoolTrayIcon::TrayHostPresent = [] { return true; };
    application.Title = QStringLiteral("Tolvane");
    TApplication::MessageBoxHook = [](const QString& text, const QString& caption, unsigned flags) {
        test::MessageBoxes().push_back({text, caption, flags});
        return IDOK;
    };
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
