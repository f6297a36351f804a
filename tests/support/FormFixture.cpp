/*
 * Gives each test a private scratch directory and points the program at it. SetUp creates run and
 * config directories there and exports them through XDG_RUNTIME_DIR and XDG_CONFIG_HOME. It also
 * makes the scratch directory the executable directory, the same directory that holds
 * SettingsPath. Start runs StartUp in-process and keeps its windows in the optional until Stop or
 * TearDown resets it. The key helpers send press and release pairs to the focused widget, and the
 * panel waits poll the status bar through test::WaitUntil.
 */
#include "support/FormFixture.h"

#include "platform/ExePath.h"
#include "port/VSPortLib_TLB.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <cstdlib>

void FormFixture::SetUp()
{
    ASSERT_TRUE(scratch.isValid());
    const QString base = scratch.path();
    QDir().mkpath(base + "/run");
    // The XDG base directory rules want the runtime directory owned by the user with mode 0700,
    // and Qt warns about any other mode.
    QFile::setPermissions(base + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QDir().mkpath(base + "/config");
    setenv("XDG_RUNTIME_DIR", (base + "/run").toLocal8Bit().constData(), 1);
    setenv("XDG_CONFIG_HOME", (base + "/config").toLocal8Bit().constData(), 1);
    SetExecutableDirForTests(base);
    test::ClearBoxes();
}

void FormFixture::TearDown()
{
    // The windows are destroyed before the executable directory override is cleared.
    Stop();
    SetExecutableDirForTests(QString());
}

void FormFixture::Stop()
{
    windows.reset();
}

QString FormFixture::SettingsPath() const { return scratch.path() + "/settings.ini"; }

void FormFixture::WriteSettings(const QString& body)
{
    QFile f(SettingsPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QString text = body;
    // Any '[' counts as a section, even one inside a value. For example "IP=1" is written as
    // "[Settings]\nIP=1", but "Name=[x]" is written unchanged.
    if (!text.contains('['))
        text = "[Settings]\n" + text;
    f.write(text.toUtf8());
}

QString FormFixture::ReadSettings() const
{
    QFile f(SettingsPath());
    // A missing or unreadable file reads as an empty string.
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}

bool FormFixture::SettingsExist() const { return QFile::exists(SettingsPath()); }

void FormFixture::WriteDeviceSettings(std::uint16_t port, const QString& extra)
{
    WriteSettings(QStringLiteral("IP=127.0.0.1\nPort=%1\nCOM=TestPort\n").arg(port) + extra);
}

void FormFixture::Start()
{
    windows.emplace(StartUp());
}

QString FormFixture::Panel(int i) const { return Form1->StatusBar1->PanelText(i); }

QString FormFixture::PortLink() const { return TVSPortAx::PortPath(Form1->ComboBox1->currentText()); }

void FormFixture::Activate(QWidget* window)
{
    window->activateWindow();
    // Fails the test if the window never becomes active within WaitUntil's time.
    ASSERT_TRUE(test::WaitUntil([window] { return window->isActiveWindow(); }));
}

void FormFixture::Key(QWidget* window, int key, const QString& text, Qt::KeyboardModifiers modifiers)
{
    for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent event(type, key, modifiers, text);
        // Falls back to the window itself when none of its controls has focus.
        QApplication::sendEvent(window->focusWidget() ? window->focusWidget() : window, &event);
    }
}

void FormFixture::Type(QWidget* window, const QString& text)
{
    // Each character goes out as Key_unknown carrying its text, so controls see typed text rather
    // than key codes.
    for (QChar c : text)
        Key(window, Qt::Key_unknown, c);
}

::testing::AssertionResult FormFixture::WaitPanel(int i, const QString& text, int ms) const
{
    return WaitPanelText(i, text, false, ms);
}

::testing::AssertionResult FormFixture::WaitPanelStartsWith(int i, const QString& prefix, int ms) const
{
    return WaitPanelText(i, prefix, true, ms);
}

::testing::AssertionResult FormFixture::WaitPanelText(int i, const QString& want, bool prefix, int ms) const
{
    // Panel is read again on every check; prefix chooses between startsWith and exact equality.
    const auto matches = [&] { return prefix ? Panel(i).startsWith(want) : Panel(i) == want; };
    if (test::WaitUntil(matches, ms))
        return ::testing::AssertionSuccess();
    // For example: panel 1 read "Idle" after 10000 ms, not "Connected".
    return ::testing::AssertionFailure() << "panel " << i << " read \"" << Panel(i).toStdString() << "\" after "
                                         << ms << " ms, not " << (prefix ? "a text beginning with " : "") << '"'
                                         << want.toStdString() << '"';
}
