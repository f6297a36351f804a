// The tray icon without a tray host: everything must be accepted, and the
// press, menu, balloon and minimize rules hold all the same.
#include "platform/Application.h"
#include "platform/TrayIcon.h"
#include "platform/Types.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QMenu>
#include <QWidget>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

// The icons live in the core library's resources, which a static link drops
// unless something refers to them.
static bool ProgramIconLinked()
{
    Q_INIT_RESOURCE(tolvane);
    return QFile::exists(":/tolvane-32.png");
}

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
    ASSERT_TRUE(ProgramIconLinked());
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

TEST_F(TrayTest, MinimizingHidesTheOwnerOnlyWithMinimizeToTray)
{
    for (bool toTray : {true, false}) {
        SCOPED_TRACE(toTray);
        tray->MinimizeToTray = toTray;
        owner.showNormal();
        ASSERT_TRUE(test::WaitUntil([&] { return owner.isVisible(); }));
        owner.showMinimized();
        if (toTray) {
            EXPECT_TRUE(test::WaitUntil([&] { return !owner.isVisible(); }));
            EXPECT_TRUE(owner.isMinimized());
        } else {
            test::Pump(300);
            EXPECT_TRUE(owner.isVisible());
        }
        owner.hide();
    }
}

}  // namespace
