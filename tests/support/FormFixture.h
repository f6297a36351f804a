#pragma once
// A scratch world for the windows: settings.ini, the autostart directory and
// the port directory all live in a temporary directory of the test's own,
// and the start-up sequence runs in-process as the program runs it.

#include "app/Startup.h"
#include "support/Peers.h"
#include "support/TestSupport.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <optional>

class FormFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // settings.ini in the scratch directory. Lines are joined with "\n";
    // "[Settings]" is put first unless the text already has a section.
    void WriteSettings(const QString& body);
    QString ReadSettings() const;
    bool SettingsExist() const;
    QString SettingsPath() const;
    // A settings.ini pointing the link at a loopback device on this port.
    void WriteDeviceSettings(std::uint16_t port, const QString& extra = QString());

    // Runs the start-up sequence; the windows stay until TearDown or Stop().
    void Start();
    void Stop();

    // A user's keys: the window made active, so that focus moves as they
    // move it; each key pressed and released at the window's focused control.
    static void Activate(QWidget* window);
    static void Key(QWidget* window, int key, const QString& text = {}, Qt::KeyboardModifiers modifiers = {});
    static void Type(QWidget* window, const QString& text);

    // The main window's and dialog's state, shortly.
    QString Panel(int i) const;
    QString PortLink() const;  // full path of the port the window names

    // Runs the event loop until status panel i reads text (or begins with
    // prefix), or ms pass. A failure names what the panel read instead.
    ::testing::AssertionResult WaitPanel(int i, const QString& text, int ms = PanelWaitMs) const;
    ::testing::AssertionResult WaitPanelStartsWith(int i, const QString& prefix, int ms = PanelWaitMs) const;
    static constexpr int PanelWaitMs = 10000;

    QTemporaryDir scratch;
    std::optional<TStartedWindows> windows;

private:
    ::testing::AssertionResult WaitPanelText(int i, const QString& want, bool prefix, int ms) const;
};
