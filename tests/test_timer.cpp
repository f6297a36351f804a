#include "platform/Application.h"
#include "platform/Timer.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <gtest/gtest.h>
#include <climits>
#include <ctime>
#include <vector>

namespace {

// Records when each tick arrived, in ms since the fixture started.
struct TimerTest : ::testing::Test {
    TTimer timer;
    QElapsedTimer clock;
    std::vector<qint64> ticks;

    void SetUp() override
    {
        test::ClearBoxes();
        timer.SetEnabled(false);
        timer.OnTimer = [this](TObject*) { ticks.push_back(clock.elapsed()); };
        clock.start();
    }
    void TearDown() override { TTimer::ChunkLimitMs = INT_MAX; }
    // Runs `f` from the event loop `ms` after now.
    void At(int ms, std::function<void()> f) { QTimer::singleShot(ms, &timer, std::move(f)); }
};

TEST_F(TimerTest, NewTimerIsEnabledAndTicksRepeatedly)
{
    TTimer fresh;
    int count = 0;
    fresh.OnTimer = [&](TObject* sender) {
        EXPECT_EQ(sender, &fresh);
        ++count;
    };
    EXPECT_TRUE(fresh.Enabled());
    EXPECT_EQ(fresh.Interval(), 1000u);
    ASSERT_TRUE(test::WaitUntil([&] { return count == 1; }, 5000));
    fresh.SetInterval(100);
    EXPECT_TRUE(test::WaitUntil([&] { return count >= 4; }, 5000));
}

TEST_F(TimerTest, EnablingAnEnabledTimerKeepsItsCountdown)
{
    timer.SetInterval(1000);
    timer.SetEnabled(true);
    qint64 resetAt = 0;
    At(600, [&] {
        resetAt = clock.elapsed();
        timer.SetEnabled(true);
        timer.SetInterval(1000);
    });
    ASSERT_TRUE(test::WaitUntil([&] { return !ticks.empty(); }, 5000));
    ASSERT_GT(resetAt, 0);
    // A restart would put the tick a full interval after the reset.
    EXPECT_LT(ticks[0] - resetAt, 800);
}

TEST_F(TimerTest, ReenablingOrNewIntervalStartsAFullInterval)
{
    struct Case {
        const char* name;
        std::function<void(TTimer&)> change;
    };
    const Case cases[] = {
        {"off and on", [](TTimer& t) { t.SetEnabled(false); t.SetEnabled(true); }},
        {"new interval", [](TTimer& t) { t.SetInterval(1001); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ticks.clear();
        timer.SetEnabled(false);
        timer.SetInterval(1000);
        timer.SetEnabled(true);
        qint64 changedAt = 0;
        At(600, [&] {
            changedAt = clock.elapsed();
            c.change(timer);
        });
        ASSERT_TRUE(test::WaitUntil([&] { return !ticks.empty(); }, 5000));
        ASSERT_GT(changedAt, 0);
        EXPECT_GE(ticks[0] - changedAt, 900);
    }
}

// No tick comes before its interval is over (a coarse timer may fire 5 %
// early: an attempt that would connect at 6.7 s would be given up at 7 s).
// Several at once, so that some start off every alignment a coarse timer
// would round to.
TEST_F(TimerTest, NoTickComesEarly)
{
    const std::uint32_t intervals[] = {310, 450, 530, 610, 770, 890, 970, 1130, 1370, 1550};
    std::vector<std::unique_ptr<TTimer>> timers;
    std::vector<qint64> started(std::size(intervals)), arrived(std::size(intervals), -1);
    for (std::size_t i = 0; i < std::size(intervals); ++i) {
        auto& t = timers.emplace_back(std::make_unique<TTimer>());
        t->SetEnabled(false);
        t->SetInterval(intervals[i]);
        t->OnTimer = [&, i](TObject* sender) {
            arrived[i] = clock.nsecsElapsed();
            static_cast<TTimer*>(sender)->SetEnabled(false);
        };
        started[i] = clock.nsecsElapsed();
        t->SetEnabled(true);
        test::Pump(7);  // a different phase for each
    }
    ASSERT_TRUE(test::WaitUntil([&] { return std::ranges::none_of(arrived, [](qint64 a) { return a < 0; }); }, 10000));
    for (std::size_t i = 0; i < std::size(intervals); ++i)
        EXPECT_GE(arrived[i] - started[i], qint64(intervals[i]) * 1000000) << intervals[i] << " ms";
}

TEST_F(TimerTest, IntervalZeroNeverFires)
{
    timer.SetInterval(0);
    timer.SetEnabled(true);
    EXPECT_FALSE(timer.IsCounting());
    // Enabling while the interval is 0, then switching from a running one.
    timer.SetEnabled(false);
    timer.SetInterval(50);
    timer.SetEnabled(true);
    timer.SetInterval(0);
    EXPECT_FALSE(timer.IsCounting());
    // A zero QTimer would fire on every loop pass and keep this thread busy;
    // a plain event loop sleeps in poll() (test::Pump polls without sleeping).
    const std::clock_t cpu0 = std::clock();
    QEventLoop loop;
    QTimer::singleShot(500, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_TRUE(ticks.empty());
    EXPECT_LT(double(std::clock() - cpu0) / CLOCKS_PER_SEC, 0.25);
}

TEST_F(TimerTest, LongIntervalsRunAsChainedStretches)
{
    timer.SetInterval(0xFFFFFFFFu);
    timer.SetEnabled(true);
    EXPECT_TRUE(timer.IsCounting());
    test::Pump(300);
    EXPECT_TRUE(ticks.empty());

    // The same chaining, shrunk: 350 ms in stretches of at most 100 ms gives
    // one tick per 350 ms, not per stretch.
    TTimer::ChunkLimitMs = 100;
    timer.SetEnabled(false);
    timer.SetInterval(350);
    timer.SetEnabled(true);
    const qint64 start = clock.elapsed();
    ASSERT_TRUE(test::WaitUntil([&] { return ticks.size() >= 2; }, 5000));
    EXPECT_GE(ticks[0] - start, 330);
    EXPECT_GE(ticks[1] - ticks[0], 330);
}

TEST_F(TimerTest, FailingHandlerIsShownAndTimerKeepsTicking)
{
    int count = 0;
    timer.OnTimer = [&](TObject*) {
        ++count;
        throw Exception("Tick failed");
    };
    timer.SetInterval(100);
    timer.SetEnabled(true);
    ASSERT_TRUE(test::WaitUntil([&] { return count >= 2; }, 5000));
    timer.SetEnabled(false);
    ASSERT_GE(test::MessageBoxes().size(), 2u);
    EXPECT_EQ(test::MessageBoxes()[0].text, "Tick failed.");
    EXPECT_EQ(test::MessageBoxes()[0].flags, MB_ICONERROR);
}

TEST_F(TimerTest, HandlerThatDisablesTheTimerStopsIt)
{
    int count = 0;
    timer.OnTimer = [&](TObject*) {
        ++count;
        timer.SetEnabled(false);
    };
    timer.SetInterval(50);
    timer.SetEnabled(true);
    ASSERT_TRUE(test::WaitUntil([&] { return count == 1; }, 5000));
    test::Pump(400);
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(timer.IsCounting());
}

}  // namespace
