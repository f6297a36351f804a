// The tray icon on a real X display with an XEmbed tray host (scripts/with-display):
// embedding, real mouse presses, the menu and the balloon.
#include "platform/Application.h"
#include "platform/TrayIcon.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QRegularExpression>
#include <QWidget>
#include <gtest/gtest.h>
#include <cstdlib>
#include <memory>
#include <vector>


namespace {

// Before the test main picks its default: this test needs the X display.
const bool onX = setenv("QT_QPA_PLATFORM", "xcb", 0) == 0;

QString Exec(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(10000) || p.exitCode() != 0)
        ADD_FAILURE() << program.toStdString() << ' ' << args.join(' ').toStdString() << ": "
                      << p.readAllStandardError().toStdString();
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

QWidget* TopLevelOfClass(const char* className)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qstrcmp(w->metaObject()->className(), className) == 0)
            return w;
    return nullptr;
}

// Where a screenshot goes: build/artifacts when the run provides it.
QString ArtifactsDir()
{
    for (const QString& dir : {QDir::current().filePath("build/artifacts"),
                               QCoreApplication::applicationDirPath() + "/../artifacts"})
        if (QFileInfo(dir).isDir())
            return QDir::cleanPath(dir);
    return {};
}

struct X11TrayTest : ::testing::Test {
    // Generous: on a loaded machine the tray host and the X server may take
    // seconds, and a wait ends as soon as its state holds.
    static constexpr int WaitMs = 60000;

    QWidget owner;
    std::unique_ptr<TCoolTrayIcon> tray;
    QMenu menu;
    std::vector<TMouseButton> presses;

    void SetUp() override
    {
        ASSERT_TRUE(onX);
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        ASSERT_TRUE(test::WaitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, WaitMs))
            << "no tray host on " << qgetenv("DISPLAY").constData();
        menu.addAction("&Swow window");
        menu.addSeparator();
        menu.addAction("&Exit");
        tray = std::make_unique<TCoolTrayIcon>(&owner);
        ASSERT_TRUE(QFile::exists(":/tolvane-32.png"));
        tray->SetIcon(QIcon(":/tolvane-32.png"));
        tray->OnMouseDown = [this](TObject*, TMouseButton button, Qt::KeyboardModifiers, int, int) {
            presses.push_back(button);
            tray->PopupMenu = button == mbRight ? &menu : nullptr;
        };
        ASSERT_TRUE(test::WaitUntil([&] { return !tray->QtIcon()->geometry().isEmpty(); }, WaitMs));
    }
    void TearDown() override
    {
        menu.hide();
        tray.reset();
    }
    // Where the tray host put the icon, as the X server says: Qt places an
    // embedded icon at 0,0 (its window position is relative to the host).
    // Empty while the icon is not shown.
    QRect IconOnScreen()
    {
        QWidget* iconWindow = TopLevelOfClass("QSystemTrayIconSys");
        if (!iconWindow)
            return {};
        const QString info = Exec("xwininfo", {"-id", QString::number(iconWindow->winId())});
        if (!info.contains("Map State: IsViewable"))
            return {};
        const auto field = [&](const char* name) {
            return QRegularExpression(QString(name) + ":\\s+(-?\\d+)").match(info).captured(1).toInt();
        };
        return {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")};
    }
    // Whether trayer holds the icon, as the X server says: the icon window's
    // parent is not the root but a window inside trayer's panel, and the
    // icon shows there. `seen` gets the last answer that fell short.
    bool EmbeddedInPanel(std::string& seen)
    {
        QWidget* iconWindow = TopLevelOfClass("QSystemTrayIconSys");
        if (!iconWindow) {
            seen = "no icon window";
            return false;
        }
        const QString tree = Exec("xwininfo", {"-id", QString::number(iconWindow->winId()), "-tree"});
        const QRegularExpressionMatch root = QRegularExpression("Root window id: (0x[0-9a-f]+)").match(tree);
        const QRegularExpressionMatch parent = QRegularExpression("Parent window id: (0x[0-9a-f]+)").match(tree);
        seen = tree.toStdString();
        if (!root.hasMatch() || !parent.hasMatch() || parent.captured(1) == root.captured(1))
            return false;
        const QString host = Exec("xwininfo", {"-id", parent.captured(1), "-tree"});
        seen = host.toStdString();
        if (!host.contains(QRegularExpression("Parent window id: 0x[0-9a-f]+ \"panel\"")))
            return false;
        const QRect icon = IconOnScreen();
        seen = "icon on screen at " + std::to_string(icon.x()) + "," + std::to_string(icon.y()) + " size "
               + std::to_string(icon.width()) + "x" + std::to_string(icon.height());
        return icon.width() > 1 && icon.height() > 1;
    }
    // A real click of `button` (X numbering: 1 left, 2 middle, 3 right) on the icon.
    void Click(int button, int repeat = 1)
    {
        const QPoint c = IconOnScreen().center();
        Exec("xdotool", {"mousemove", QString::number(c.x()), QString::number(c.y()), "click", "--repeat",
                        QString::number(repeat), "--delay", "80", QString::number(button)});
    }
    // Lets a later click stand alone rather than finish a double click.
    void PastDoubleClick() { test::Pump(QApplication::doubleClickInterval() + 200); }
};

TEST_F(X11TrayTest, IconIsEmbeddedAndRealPressesActOnIt)
{
    // Qt's icon window comes to sit inside trayer's panel, not on the root.
    std::string seen;
    ASSERT_TRUE(test::WaitUntil([&] { return EmbeddedInPanel(seen); }, WaitMs, 100)) << seen;

    Click(3);
    ASSERT_TRUE(test::WaitUntil([&] { return menu.isVisible(); }, WaitMs));
    EXPECT_EQ(presses, std::vector<TMouseButton>{mbRight});
    EXPECT_EQ(tray->OpenedMenu(), &menu);
    if (const QString dir = ArtifactsDir(); !dir.isEmpty()) {
        test::Pump(200);  // let the menu paint
        Exec("import", {"-window", "root", dir + "/tray-menu.png"});
    }
    menu.hide();
    PastDoubleClick();

    presses.clear();
    Click(1);
    ASSERT_TRUE(test::WaitUntil([&] { return !presses.empty(); }, WaitMs));
    PastDoubleClick();
    EXPECT_EQ(presses, std::vector<TMouseButton>{mbLeft});
    EXPECT_EQ(tray->PopupMenu, nullptr);
    EXPECT_FALSE(menu.isVisible());

    // The second press of a double click raises nothing.
    presses.clear();
    Click(1, 2);
    ASSERT_TRUE(test::WaitUntil([&] { return !presses.empty(); }, WaitMs));
    PastDoubleClick();
    EXPECT_EQ(presses, std::vector<TMouseButton>{mbLeft});

    presses.clear();
    Click(2);
    ASSERT_TRUE(test::WaitUntil([&] { return !presses.empty(); }, WaitMs));
    PastDoubleClick();
    EXPECT_EQ(presses, std::vector<TMouseButton>{mbMiddle});
    EXPECT_FALSE(menu.isVisible());

    // A right press right after a left one opens the menu again.
    presses.clear();
    Click(3);
    EXPECT_TRUE(test::WaitUntil([&] { return menu.isVisible(); }, WaitMs));
    EXPECT_EQ(presses, std::vector<TMouseButton>{mbRight});
}

// A tray that forwards a press of its own making to the icon window, the
// pointer being elsewhere (as GNOME Shell's tray does): the menu opens at the icon.
TEST_F(X11TrayTest, AForwardedRightPressOpensTheMenuAtTheIcon)
{
    std::string seen;
    ASSERT_TRUE(test::WaitUntil([&] { return EmbeddedInPanel(seen); }, WaitMs, 100)) << seen;
    const QRect icon = IconOnScreen();
    const QStringList screen = Exec("xdotool", {"getdisplaygeometry"}).split(' ');
    ASSERT_EQ(screen.size(), 2);
    const QPoint away(10, screen[1].toInt() - 10);  // the far corner from trayer's panel at the top right
    Exec("xdotool", {"mousemove", QString::number(away.x()), QString::number(away.y())});
    ASSERT_TRUE(test::WaitUntil([&] { return QCursor::pos() == away; }, WaitMs));
    // With --window, xdotool sends the events to the window and leaves the pointer.
    Exec("xdotool", {"click", "--window", QString::number(TopLevelOfClass("QSystemTrayIconSys")->winId()), "3"});
    ASSERT_TRUE(test::WaitUntil([&] { return menu.isVisible(); }, WaitMs));
    EXPECT_EQ(presses, std::vector<TMouseButton>{mbRight});
    const QRect shown = menu.geometry();
    EXPECT_LT((shown.center() - icon.center()).manhattanLength(), shown.width() + shown.height() + icon.width())
        << "menu at " << shown.x() << "," << shown.y() << ", icon at " << icon.x() << "," << icon.y();
}

TEST_F(X11TrayTest, BalloonIsShownAndWithdrawn)
{
    const auto balloonUp = [] {
        QWidget* tip = TopLevelOfClass("QBalloonTip");
        return tip && tip->isVisible();
    };
    tray->ShowBalloonHint("Connection Error", "Could not connect", bitError, 30);
    ASSERT_TRUE(test::WaitUntil(balloonUp, WaitMs));
    tray->HideBalloonHint();
    EXPECT_TRUE(test::WaitUntil([&] { return !balloonUp(); }, WaitMs));
    EXPECT_FALSE(tray->BalloonShown());

    // Its own timeout takes it down as well.
    tray->ShowBalloonHint("Connection Error", "again", bitError, 1);
    ASSERT_TRUE(test::WaitUntil(balloonUp, WaitMs));
    // Well short of the 30 s asked above, so a duration not taken up shows.
    EXPECT_TRUE(test::WaitUntil([&] { return !balloonUp() && !tray->BalloonShown(); }, 15000));
}

}  // namespace
