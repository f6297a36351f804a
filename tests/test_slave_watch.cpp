// The port's watch of its slave against real terminals: what reaches it
// from other programs' ptys (nothing), and the descriptors its session
// gives, which the watch does not see and the master counts as holders.
#include "platform/Pty.h"
#include "port/SlaveSession.h"
#include "port/SlaveWatch.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QObject>
#include <QProcess>
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

struct SlaveWatchTest : ::testing::Test {
    QObject context;
    pty::Pty port;
    std::vector<SlaveWatch::Change> changes;
    SlaveWatch watch {&context, [this](const SlaveWatch::Change& c) { changes.push_back(c); }};

    void SetUp() override
    {
        ASSERT_EQ(pty::Open(port), QString());
        ASSERT_EQ(watch.Follow(port.slave), QString());
    }

    // Runs the loop until the watch has had its say on everything queued:
    // a marker open and close of the port's own slave comes last.
    void Drain()
    {
        const int before = int(changes.size());
        { fd::UniqueFd marker(::open(port.slave.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC)); }
        ASSERT_TRUE(test::WaitUntil([&] { return !watch.LastWasOpen() && int(changes.size()) > before; }));
    }
};

// Another program makes terminals, opens and closes them, and ends them,
// as shells and terminal emulators do all day long.
TEST_F(SlaveWatchTest, OtherProgramsTerminalsRaiseNoNotice)
{
    QProcess neighbour;
    neighbour.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral(R"(
import os
for _ in range(200):
    master, slave = os.openpty()
    again = os.open(os.ttyname(slave), os.O_RDWR | os.O_NOCTTY)
    os.close(again)
    os.close(slave)
    os.close(master)
)")});
    ASSERT_TRUE(neighbour.waitForFinished(60000));
    ASSERT_EQ(neighbour.exitCode(), 0) << neighbour.readAllStandardError().constData();
    QCoreApplication::processEvents();
    EXPECT_EQ(watch.Notices(), 0);
    EXPECT_TRUE(changes.empty());
    EXPECT_TRUE(watch.Poll().Empty());

    Drain();  // and the port's own slave is still watched
    EXPECT_EQ(watch.Holders(), 0);
}

// The premise of the port's counting: the kernel merges alike events, so
// two opens before a read come as one; the port's session opens and closes
// unseen, and the master shows its descriptor as a holder.
TEST_F(SlaveWatchTest, SessionDescriptorsAreUnseenAndCountAsHolders)
{
    {
        fd::UniqueFd a(::open(port.slave.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        fd::UniqueFd b(::open(port.slave.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_TRUE(a.Valid() && b.Valid());
        const SlaveWatch::Change both = watch.Poll();
        EXPECT_EQ(watch.Holders(), 1) << "two opens read as one";
        EXPECT_EQ(both.steps, std::vector<bool>{true});
    }
    watch.Poll();
    watch.SetHolders(0);

    SlaveSession session;
    ASSERT_EQ(session.Start(port.own.Get()), QString());
    port.own.Reset();  // opened by name: its close is seen
    watch.Poll();
    QCoreApplication::processEvents();
    const int notices = watch.Notices();
    EXPECT_TRUE(pty::HungUp(port.master.Get())) << "nobody holds the slave";
    fd::UniqueFd quiet = session.Open();
    ASSERT_TRUE(quiet.Valid()) << strerror(errno);
    EXPECT_FALSE(pty::HungUp(port.master.Get()));
    EXPECT_TRUE(::isatty(quiet.Get()));
    ASSERT_EQ(::write(port.master.Get(), "x", 1), 1);
    char c = 0;
    EXPECT_TRUE(test::WaitUntil([&] { return ::read(quiet.Get(), &c, 1) == 1; }));
    EXPECT_EQ(c, 'x') << "the same terminal";
    quiet.Reset();
    EXPECT_TRUE(pty::HungUp(port.master.Get()));
    QCoreApplication::processEvents();
    EXPECT_TRUE(watch.Poll().Empty()) << "neither the open nor the close was seen";
    EXPECT_EQ(watch.Notices(), notices);

    session.Stop();
    errno = 0;
    EXPECT_FALSE(session.Open().Valid());
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
