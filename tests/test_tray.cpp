// The tray icon without a tray host: everything must be accepted, and the
// press, menu, balloon and minimize rules hold all the same.
#include "platform/Application.h"
#include "platform/TrayIcon.h"
#include "platform/Types.h"
#include "support/TestSupport.h"

#include <QDBusConnection>
#include <QFile>
#include <QMutex>
#include <QThread>
#include <QMenu>
#include <QWidget>
#include <gtest/gtest.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

// A session bus of this run's own, in place before the test main starts Qt,
// so that the icon's D-Bus use meets only the fakes below.
static const bool privateBus = [] {
    FILE* out = popen("dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1", "r");
    if (!out)
        return false;
    char address[512] = {}, pid[32] = {};
    const bool ok = fgets(address, sizeof address, out) && fgets(pid, sizeof pid, out);
    pclose(out);
    if (!ok)
        return false;
    address[strcspn(address, "\n")] = 0;
    setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
    static const pid_t daemonPid = pid_t(atoi(pid));
    atexit([] { kill(daemonPid, SIGTERM); });
    return true;
}();


namespace {

struct TrayTest : ::testing::Test {
    QWidget owner;
    std::unique_ptr<TCoolTrayIcon> tray = std::make_unique<TCoolTrayIcon>(&owner);
    QMenu menu;
    std::vector<TMouseButton> presses;

    void SetUp() override
    {
        test::ClearBoxes();
        menu.addAction("&Swow window");
        tray->OnMouseDown = [this](TObject* sender, TMouseButton button, Qt::KeyboardModifiers, int, int) {
            EXPECT_EQ(sender, tray.get());
            presses.push_back(button);
        };
    }
    void TearDown() override { menu.hide(); }
    void Press(QSystemTrayIcon::ActivationReason reason) { emit tray->QtIcon()->activated(reason); }
};

TEST_F(TrayTest, LivesWithoutATrayHost)
{
    ASSERT_TRUE(QFile::exists(":/tolvane-32.png"));
    tray->SetIcon(QIcon(":/tolvane-32.png"));
    EXPECT_TRUE(tray->IconVisible());
    tray->ShowBalloonHint("Connection Error", "No answer", bitError, 5);
    tray->HideBalloonHint();
    tray->HideBalloonHint();
    tray->SetIconVisible(false);
    EXPECT_FALSE(tray->IconVisible());
    tray->ShowBalloonHint("Connection Error", "No answer", bitError, 5);
    tray.reset();
    test::Pump(50);
}

TEST_F(TrayTest, EachPressRaisesItsButton)
{
    const struct {
        QSystemTrayIcon::ActivationReason reason;
        std::vector<TMouseButton> raised;
    } cases[] = {
        {QSystemTrayIcon::Trigger, {mbLeft}},
        {QSystemTrayIcon::Context, {mbRight}},
        {QSystemTrayIcon::MiddleClick, {mbMiddle}},
        {QSystemTrayIcon::DoubleClick, {}},  // the second press of a double click
        {QSystemTrayIcon::Unknown, {}},
    };
    for (const auto& c : cases) {
        presses.clear();
        Press(c.reason);
        EXPECT_EQ(presses, c.raised) << "reason " << c.reason;
    }
    EXPECT_EQ(tray->OpenedMenu(), nullptr);
}

TEST_F(TrayTest, RightPressOpensTheMenuAttachedByTheHandler)
{
    QMenu other;
    other.addAction("&Exit");
    tray->PopupMenu = &other;
    tray->OnMouseDown = [&](TObject*, TMouseButton button, Qt::KeyboardModifiers, int, int) {
        presses.push_back(button);
        tray->PopupMenu = button == mbRight ? &menu : nullptr;
    };
    Press(QSystemTrayIcon::Context);
    EXPECT_EQ(tray->OpenedMenu(), &menu);
    EXPECT_TRUE(test::WaitUntil([&] { return menu.isVisible(); }, 2000));
    EXPECT_FALSE(other.isVisible());
    menu.hide();

    // Left detaches; the next right press attaches and opens it again.
    Press(QSystemTrayIcon::Trigger);
    EXPECT_EQ(tray->PopupMenu, nullptr);
    Press(QSystemTrayIcon::Context);
    EXPECT_TRUE(test::WaitUntil([&] { return menu.isVisible(); }, 2000));
    EXPECT_EQ(presses, (std::vector<TMouseButton>{mbRight, mbLeft, mbRight}));
}

TEST_F(TrayTest, OnlyARightPressWithAMenuOpensOne)
{
    // A left or middle press leaves an attached menu closed.
    tray->PopupMenu = &menu;
    Press(QSystemTrayIcon::Trigger);
    Press(QSystemTrayIcon::MiddleClick);
    test::Pump(50);
    EXPECT_FALSE(menu.isVisible());
    EXPECT_EQ(tray->OpenedMenu(), nullptr);

    // A handler that clears the menu on a right press opens nothing.
    tray->OnMouseDown = [&](TObject*, TMouseButton, Qt::KeyboardModifiers, int, int) { tray->PopupMenu = nullptr; };
    Press(QSystemTrayIcon::Context);
    test::Pump(50);
    EXPECT_FALSE(menu.isVisible());
    EXPECT_EQ(tray->OpenedMenu(), nullptr);

    // Nor does a handler that fails: its error is shown instead.
    tray->PopupMenu = &menu;
    tray->OnMouseDown = [&](TObject*, TMouseButton, Qt::KeyboardModifiers, int, int) { throw Exception("Failed"); };
    Press(QSystemTrayIcon::Context);
    test::Pump(50);
    EXPECT_FALSE(menu.isVisible());
    ASSERT_EQ(test::MessageBoxes().size(), 1u);
    EXPECT_EQ(test::MessageBoxes()[0].text, "Failed.");
}

TEST_F(TrayTest, BalloonIsRecordedUntilHiddenOrTimedOut)
{
    tray->ShowBalloonHint("Connection Error", "Could not connect", bitError, 1);
    EXPECT_TRUE(tray->BalloonShown());
    EXPECT_EQ(tray->LastBalloon().title, "Connection Error");
    EXPECT_EQ(tray->LastBalloon().text, "Could not connect");
    EXPECT_EQ(tray->LastBalloon().icon, bitError);
    EXPECT_EQ(tray->LastBalloon().timeoutSeconds, 1);
    tray->HideBalloonHint();
    EXPECT_FALSE(tray->BalloonShown());

    tray->ShowBalloonHint("Connection Error", "again", bitError, 1);
    test::Pump(500);
    EXPECT_TRUE(tray->BalloonShown());
    EXPECT_TRUE(test::WaitUntil([&] { return !tray->BalloonShown(); }, 3000));
}

// Restores what the test main set: offscreen tests stand in for a desktop
// with a tray.
struct TrayHostScope {
    explicit TrayHostScope(bool present) { TCoolTrayIcon::TrayHostPresent = [present] { return present; }; }
    ~TrayHostScope() { TCoolTrayIcon::TrayHostPresent = [] { return true; }; }
};

TEST_F(TrayTest, MinimizingHidesTheOwnerOnlyWithMinimizeToTrayAndATray)
{
    const struct {
        bool toTray, trayPresent, hidden;
    } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "MinimizeToTray " << c.toTray << ", tray " << c.trayPresent);
        TrayHostScope host(c.trayPresent);
        tray->MinimizeToTray = c.toTray;
        owner.showNormal();
        ASSERT_TRUE(test::WaitUntil([&] { return owner.isVisible(); }));
        owner.showMinimized();
        if (c.hidden) {
            EXPECT_TRUE(test::WaitUntil([&] { return !owner.isVisible(); }));
        } else {
            test::Pump(300);
            EXPECT_TRUE(owner.isVisible());
        }
        EXPECT_TRUE(owner.isMinimized());
        owner.hide();
    }
}

TEST_F(TrayTest, HideMainFormHidesToATrayAndMinimizesWithoutOne)
{
    for (bool trayPresent : {true, false}) {
        SCOPED_TRACE(trayPresent);
        TrayHostScope host(trayPresent);
        owner.showNormal();
        ASSERT_TRUE(test::WaitUntil([&] { return owner.isVisible() && !owner.isMinimized(); }));
        tray->HideMainForm();
        test::Pump(300);
        EXPECT_EQ(owner.isVisible(), !trayPresent);
        EXPECT_EQ(owner.isMinimized(), !trayPresent);
        owner.hide();
        owner.setWindowState(Qt::WindowNoState);
    }
}

}  // namespace

// A desktop that hosts StatusNotifierItems: Qt cannot withdraw the
// notifications it would send there, so balloons go to the notification
// service directly and are closed by id.
namespace {

class FakeWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ HostRegistered)
public:
    bool HostRegistered() const { return true; }
public slots:
    void RegisterStatusNotifierItem(const QString&) {}
};

class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Shown {
        QString app, icon, summary, body;
        int timeout;
        uint replaces;
    };
    // Filled on the bus thread, read by the test.
    std::vector<Shown> Shown_() const
    {
        QMutexLocker lock(&mutex_);
        return shown_;
    }
    std::vector<uint> Closed() const
    {
        QMutexLocker lock(&mutex_);
        return closed_;
    }
public slots:
    // As a real service does: a replaced notification keeps its id.
    uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap&, int timeout)
    {
        QMutexLocker lock(&mutex_);
        shown_.push_back({app, icon, summary, body, timeout, replaces});
        return replaces != 0 ? replaces : uint(40 + shown_.size());
    }
    void CloseNotification(uint id)
    {
        QMutexLocker lock(&mutex_);
        closed_.push_back(id);
    }

private:
    mutable QMutex mutex_;
    std::vector<Shown> shown_;
    std::vector<uint> closed_;
};

// The notification service (and, for a StatusNotifierItem desktop, the
// watcher) on a bus connection of their own, answering on a thread of their
// own as a desktop's services would.
struct Desktop {
    QThread busThread;
    FakeWatcher watcher;
    FakeNotifications notifications;
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-desktop");
    bool withWatcher;

    explicit Desktop(bool statusNotifierHost) : withWatcher(statusNotifierHost)
    {
        watcher.moveToThread(&busThread);
        notifications.moveToThread(&busThread);
        busThread.start();
        EXPECT_TRUE(bus.isConnected());
        EXPECT_TRUE(bus.registerObject("/org/freedesktop/Notifications", &notifications,
                                       QDBusConnection::ExportAllSlots));
        EXPECT_TRUE(bus.registerService("org.freedesktop.Notifications"));
        if (withWatcher) {
            EXPECT_TRUE(bus.registerObject("/StatusNotifierWatcher", &watcher, QDBusConnection::ExportAllContents));
            EXPECT_TRUE(bus.registerService("org.kde.StatusNotifierWatcher"));
        }
    }
    ~Desktop()
    {
        bus.unregisterService("org.freedesktop.Notifications");
        bus.unregisterObject("/org/freedesktop/Notifications");
        if (withWatcher) {
            bus.unregisterService("org.kde.StatusNotifierWatcher");
            bus.unregisterObject("/StatusNotifierWatcher");
        }
        QDBusConnection::disconnectFromBus("fake-desktop");
        busThread.quit();
        busThread.wait();
    }
};

// Where no tray shows balloons, they go to the notification service and are
// closed there by id: on a StatusNotifierItem desktop (Qt cannot withdraw
// the notifications it would send) and on a desktop with no tray at all.
TEST(TrayNotificationTest, BalloonsGoToTheNotificationServiceAndAreClosedById)
{
    ASSERT_TRUE(privateBus) << "no dbus-daemon";
    for (bool statusNotifierHost : {true, false}) {
        SCOPED_TRACE(statusNotifierHost ? "StatusNotifierItem host" : "no tray");
        TrayHostScope host(statusNotifierHost);
        Desktop desktop(statusNotifierHost);
        const auto shown = [&] { return desktop.notifications.Shown_(); };
        const auto closed = [&] { return desktop.notifications.Closed(); };

        QWidget owner;
        auto tray = std::make_unique<TCoolTrayIcon>(&owner);
        tray->ShowBalloonHint("Connection Error", "Could not connect", bitError, 2);
        EXPECT_TRUE(tray->BalloonShown());
        ASSERT_TRUE(test::WaitUntil([&] { return shown().size() == 1; }));
        const FakeNotifications::Shown n = shown()[0];
        EXPECT_EQ(n.app, "Tolvane");
        EXPECT_EQ(n.icon, "dialog-error");
        EXPECT_EQ(n.summary, "Connection Error");
        EXPECT_EQ(n.body, "Could not connect");
        EXPECT_EQ(n.timeout, 2000);
        EXPECT_EQ(n.replaces, 0u);
        test::Pump(100);  // its id is back

        // A new balloon replaces the notification of the one before; hiding
        // closes the one shown, also when it is hidden before the service
        // has answered.
        tray->ShowBalloonHint("Connection Error", "again", bitError, 2);
        ASSERT_TRUE(test::WaitUntil([&] { return shown().size() == 2; }));
        EXPECT_EQ(shown()[1].replaces, 41u);
        test::Pump(100);
        EXPECT_TRUE(closed().empty());
        tray->HideBalloonHint();
        tray->ShowBalloonHint("Connection Error", "once more", bitError, 2);
        tray->HideBalloonHint();
        EXPECT_FALSE(tray->BalloonShown());
        EXPECT_TRUE(test::WaitUntil([&] { return closed().size() == 2; }));
        std::vector<uint> ids = closed();
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, (std::vector<uint>{41, 43}));
        EXPECT_EQ(shown()[2].replaces, 0u);

        // Its time over, the notification is closed: a service may keep it.
        tray->ShowBalloonHint("Connection Error", "expires", bitError, 1);
        ASSERT_TRUE(test::WaitUntil([&] { return closed().size() == 3; }, 5000));
        EXPECT_EQ(closed().back(), 44u);
        EXPECT_FALSE(tray->BalloonShown());

        // The end closes the one up, and one still on its way, before it returns.
        for (bool answered : {true, false}) {
            tray->ShowBalloonHint("Connection Error", "at the end", bitError, 30);
            if (answered)
                test::Pump(100);
            const size_t before = closed().size();
            tray.reset();
            EXPECT_EQ(closed().size(), before + 1) << answered;
            tray = std::make_unique<TCoolTrayIcon>(&owner);
        }
        test::Pump(100);
        EXPECT_EQ(shown().size(), 6u);
        EXPECT_EQ(closed().size(), 5u);
        tray.reset();
    }
}

TEST(TrayNotificationTest, NeitherATrayNorANotificationServiceBreaksNothing)
{
    ASSERT_TRUE(privateBus) << "no dbus-daemon";
    TrayHostScope host(false);
    QWidget owner;
    TCoolTrayIcon tray(&owner);
    tray.ShowBalloonHint("Connection Error", "Could not connect", bitError, 1);
    EXPECT_TRUE(tray.BalloonShown());
    test::Pump(200);
    tray.HideBalloonHint();
    tray.ShowBalloonHint("Connection Error", "again", bitError, 1);
    EXPECT_TRUE(test::WaitUntil([&] { return !tray.BalloonShown(); }, 3000));
    EXPECT_TRUE(test::MessageBoxes().empty());
}

}  // namespace

#include "test_tray.moc"
