// The link's policy alone, against a fake clock and a scripted device:
// the attempt's 7 s, the retry pauses, brief connections and probation,
// the RFC 2217 agreement, the idle close. Each case runs its seconds in
// microseconds of real time.
#include "bridge/LinkPolicy.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// What the device does with an attempt.
struct TDevice {
    enum Kind { Refuses, Silent, Accepts } kind = Accepts;
    qint64 closesAfterMs = -1;  // the device ends the connection then (-1: never)
    bool reset = false;
    bool answers = false;  // it sent something before it ended
    bool agrees = true;    // RFC 2217: the server agrees at once
};

// The world around the policy: timers on the fake clock, a link that does
// what the device script says, and a record of what the window shows.
class World {
public:
    explicit World(TLinkSettings settings = {}) : policy(settings) {}

    TLinkPolicy policy;
    qint64 now = 0;
    TLinkFacts facts;
    std::vector<TDevice> devices;  // one per attempt; the last stays
    // What happened, in order: "open", "balloon", "hide", "connecting", ...
    std::vector<std::string> log;
    std::vector<qint64> balloonsAt, opensAt;
    QString netText;
    bool held = false;
    int flushes = 0;

    void Do(const std::function<void()>& event)
    {
        event();
        Apply();
    }
    void Connect()
    {
        Do([&] { policy.Connect(now); });
    }
    void Disconnect(TCloseReason why)
    {
        Do([&] { policy.Disconnect(now, why); });
    }
    // Runs the clock to `until`, handing over every timer tick and device
    // step on the way, in time order.
    void RunTo(qint64 until)
    {
        for (;;) {
            qint64 next = until + 1;
            std::optional<TLinkTimer> timer;
            for (const auto& [t, at] : timers)
                if (at < next) {
                    next = at;
                    timer = t;
                }
            const bool step = deviceStep && deviceStep->first < next;
            if (step)
                next = deviceStep->first;
            if (next > until)
                break;
            now = next;
            if (step) {
                auto f = std::move(deviceStep->second);
                deviceStep.reset();
                f();
            } else {
                timers.erase(*timer);
                Do([&] { policy.Tick(*timer, now, facts); });
            }
        }
        now = until;
    }
    bool TimerSet(TLinkTimer t) const { return timers.count(t) > 0; }

private:
    std::map<TLinkTimer, qint64> timers;
    std::optional<std::pair<qint64, std::function<void()>>> deviceStep;
    bool connection = false;  // the link holds a connection or an attempt
    bool up = false;          // ... a connection
    qint64 connectedAt = 0;
    int attempt = 0;

    const TDevice& Device() const { return devices.empty() ? fallback : devices[std::min<size_t>(attempt, devices.size()) - 1]; }
    TDevice fallback;

    void Apply()
    {
        for (const TLinkAction& a : policy.TakeActions()) {
            switch (a.kind) {
            case TLinkAction::Open:
                Open();
                break;
            case TLinkAction::Close:
                Close(a.why);
                break;
            case TLinkAction::StartTimer:
                timers[a.timer] = now + a.ms;
                break;
            case TLinkAction::StopTimer:
                timers.erase(a.timer);
                break;
            case TLinkAction::Balloon:
                log.push_back(a.on ? "balloon" : "hide");
                if (a.on)
                    balloonsAt.push_back(now);
                break;
            case TLinkAction::NetText:
                netText = a.text;
                break;
            case TLinkAction::Handshake:
                log.push_back("handshake");
                if (Device().agrees)
                    deviceStep = {now, [this] { Do([&] { policy.Agreed(now); }); }};
                break;
            case TLinkAction::Agreed:
                log.push_back("settings");
                connectedAt = now;  // a brief connection is measured from here
                break;
            case TLinkAction::Ready:
                ++flushes;
                break;
            case TLinkAction::Hold:
                held = a.on;
                log.push_back(a.on ? "hold" : "release");
                break;
            case TLinkAction::GaveUp:
                log.push_back("gave up");
                break;
            case TLinkAction::RetryIn:
                log.push_back("retry in " + std::to_string(a.ms));
                break;
            }
        }
    }
    // The link opens: a pending attempt gives way first, then the
    // connecting event comes inside the call, as the link raises them.
    void Open()
    {
        if (connection)
            End(TCloseReason::Replaced);
        ++attempt;
        opensAt.push_back(now);
        connection = true;
        up = false;
        log.push_back("open");
        Do([&] { policy.Connecting(now); });
        const TDevice d = Device();
        if (d.kind == TDevice::Refuses)
            Do([&] { policy.ConnectFailed(now, facts); });
        else if (d.kind == TDevice::Accepts)
            deviceStep = {now + 1, [this, d] {
                              up = true;
                              connectedAt = now;
                              Do([&] { policy.Connected(now); });
                              if (d.closesAfterMs >= 0)
                                  deviceStep = {now + d.closesAfterMs, [this, d] {
                                                    End(d.reset ? TCloseReason::Reset : TCloseReason::PeerClosed);
                                                }};
                          }};
    }
    void Close(TCloseReason why)
    {
        if (connection)
            End(why);
    }
    void End(TCloseReason why)
    {
        TLinkEnd end;
        end.why = why;
        end.connection.connected = up;
        end.connection.handshaking = up && policy.Life() == TLinkLife::Agreeing;
        end.connection.receivedAny = Device().answers;
        end.connection.servedMs = up ? now - connectedAt : -1;
        connection = up = false;
        if (why != TCloseReason::Replaced)
            deviceStep.reset();
        Do([&] { policy.Ended(now, end, facts); });
    }
};

TEST(LinkPolicy, AttemptIsGivenUpAtSevenSecondsWithOneBalloon)
{
    struct Case {
        const char* name;
        TDevice::Kind device;
    };
    for (const Case c : {Case{"Refuses", TDevice::Refuses}, Case{"NeverAnswers", TDevice::Silent}}) {
        SCOPED_TRACE(c.name);
        World w;
        w.devices = {{c.device}};
        w.Connect();
        EXPECT_EQ(w.policy.Life(), TLinkLife::Attempting);
        EXPECT_EQ(w.netText, "Network: Connecting...");
        w.RunTo(6999);
        EXPECT_TRUE(w.balloonsAt.empty());
        EXPECT_EQ(w.policy.ConnectPending(), 100);
        w.RunTo(7000);
        EXPECT_EQ(w.balloonsAt, std::vector<qint64>{7000});
        EXPECT_EQ(w.netText, "Network: Connection Error");
        EXPECT_EQ(w.policy.Life(), TLinkLife::NoLink);  // nothing waits: no retry
        EXPECT_EQ(w.policy.ConnectPending(), 0);
        w.RunTo(60000);
        EXPECT_EQ(w.opensAt.size(), 1u);
    }
}

TEST(LinkPolicy, WaitingDataIsRetriedAfterDoublingPausesWithNoMoreBalloons)
{
    World w;
    w.devices = {{TDevice::Refuses}};
    w.facts.portInUse = w.facts.dataWaiting = true;
    w.Connect();
    w.RunTo(7000);  // given up at the countdown; the retries give up at once
    w.RunTo(60000);
    const std::vector<qint64> opens = {0, 9000, 13000, 21000, 37000, 53000};
    EXPECT_EQ(w.opensAt, opens);
    EXPECT_EQ(w.balloonsAt.size(), 1u);
    EXPECT_EQ(w.policy.Life(), TLinkLife::RetryWait);

    // The device takes connections again: the next retry carries the data.
    w.devices.push_back({TDevice::Accepts});
    w.RunTo(80000);
    EXPECT_EQ(w.policy.Life(), TLinkLife::Carrying);
    EXPECT_EQ(w.opensAt.back(), 69000);
    EXPECT_EQ(w.netText, "Network: Connected");
    EXPECT_GE(w.flushes, 1);
}

// An application that opens the port again and again while a refused
// attempt waits out its time (the link kept, or closed with each close):
// the balloon comes 7 s after the first attempt all the same.
TEST(LinkPolicy, AttemptsBegunAgainKeepTheCountdown)
{
    for (bool closedBetween : {false, true}) {
        SCOPED_TRACE(closedBetween ? "closed between" : "kept");
        World w;
        w.devices = {{TDevice::Refuses}};
        w.Connect();
        for (qint64 t : {3000, 6000}) {
            w.RunTo(t);
            if (closedBetween)
                w.Disconnect(TCloseReason::PortClosed);
            w.Connect();
        }
        w.RunTo(7000);
        EXPECT_EQ(w.balloonsAt, std::vector<qint64>{7000});
    }
}

// A device that ends a connection at once, before it said anything or
// with a reset, turned it away: the next attempt waits for the pause, and
// the connection after holds the data until it has lasted a second. One
// that answered, or lasted, has served its session.
TEST(LinkPolicy, BriefConnectionsPauseTheNextAndPutItOnProbation)
{
    struct Case {
        const char* name;
        TDevice first;
        bool brief;
    };
    const Case cases[] = {
        {"ClosedAtOnce", {TDevice::Accepts, 200, false, false}, true},
        {"ResetAtOnce", {TDevice::Accepts, 200, true, true}, true},
        {"AnsweredThenClosed", {TDevice::Accepts, 200, false, true}, false},
        {"ClosedAfterASecond", {TDevice::Accepts, 1500, false, false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.devices = {c.first, {TDevice::Accepts}};
        w.facts.portInUse = w.facts.dataWaiting = true;
        w.Connect();
        const qint64 ended = 1 + c.first.closesAfterMs;
        w.RunTo(ended);
        EXPECT_EQ(w.policy.Life(), c.brief ? TLinkLife::RetryWait : TLinkLife::Attempting);
        w.RunTo(ended + 1999);
        EXPECT_EQ(w.opensAt.size(), c.brief ? 1u : 2u);
        w.RunTo(ended + 2000 + 1);
        ASSERT_EQ(w.opensAt.size(), 2u);
        EXPECT_EQ(w.opensAt[1], c.brief ? ended + 2000 : ended);
        EXPECT_EQ(w.policy.Life(), TLinkLife::Carrying);
        EXPECT_EQ(w.held, c.brief);
        const qint64 connected = w.opensAt[1] + 1;
        w.RunTo(connected + 999);
        EXPECT_EQ(w.held, c.brief);
        w.RunTo(connected + 1000);
        EXPECT_FALSE(w.held);
    }
}

TEST(LinkPolicy, IdleCloseOnlyWhenCarryingAndNothingIsOnItsWay)
{
    struct Case {
        const char* name;
        bool idleSetting, busy;
        bool closes;
    };
    for (const Case& c : {Case{"Idle", true, false, true}, Case{"Busy", true, true, false},
                          Case{"NotAsked", false, false, false}}) {
        SCOPED_TRACE(c.name);
        World w(TLinkSettings{false, c.idleSetting});
        w.devices = {{TDevice::Accepts}};
        w.Connect();
        w.RunTo(10);
        ASSERT_EQ(w.policy.Life(), TLinkLife::Carrying);
        w.facts.busy = c.busy;
        w.Do([&] { w.policy.Tick(TLinkTimer::Idle, w.now, w.facts); });
        EXPECT_EQ(w.policy.Life(), c.closes ? TLinkLife::NoLink : TLinkLife::Carrying);
        EXPECT_EQ(w.netText, c.closes ? "Network: Not Connected" : "Network: Connected");
        EXPECT_TRUE(w.balloonsAt.empty());
    }
}

// The RFC 2217 mode: a connection is an attempt until the server agrees
// (5 s at most); the settings go before the data; a connection the server
// ends before it agreed was turned away, however long it lasted.
TEST(LinkPolicy, Rfc2217AgreementDecidesTheConnection)
{
    {
        World w(TLinkSettings{true, false});
        w.devices = {{TDevice::Accepts}};
        w.Connect();
        w.RunTo(10);
        EXPECT_EQ(w.policy.Life(), TLinkLife::Carrying);
        const std::vector<std::string> order(w.log.end() - 3, w.log.end());
        EXPECT_EQ(order, (std::vector<std::string>{"handshake", "hide", "settings"}));
        EXPECT_EQ(w.policy.ConnectPending(), 0);
    }
    {
        World w(TLinkSettings{true, false});
        TDevice silent{TDevice::Accepts};
        silent.agrees = false;
        w.devices = {silent};
        w.Connect();
        w.RunTo(10);
        EXPECT_EQ(w.policy.Life(), TLinkLife::Agreeing);
        EXPECT_EQ(w.policy.ConnectPending(), 100);
        w.RunTo(5000);
        EXPECT_EQ(w.policy.Life(), TLinkLife::Agreeing);
        w.RunTo(5001);
        EXPECT_EQ(w.balloonsAt, std::vector<qint64>{5001});
        EXPECT_EQ(w.policy.Life(), TLinkLife::NoLink);
    }
    {
        World w(TLinkSettings{true, false});
        TDevice closes{TDevice::Accepts, 3000};
        closes.agrees = false;
        w.devices = {closes, {TDevice::Accepts}};
        w.facts.portInUse = w.facts.dataWaiting = true;
        w.Connect();
        w.RunTo(3001);
        EXPECT_EQ(w.policy.Life(), TLinkLife::RetryWait);
        w.RunTo(5002);
        EXPECT_EQ(w.policy.Life(), TLinkLife::Carrying);
        EXPECT_TRUE(w.held);  // on probation after the brief one
    }
}

TEST(LinkPolicy, EveryChangeOfLifeIsRecordedWithItsCause)
{
    World w;
    w.devices = {{TDevice::Accepts}};
    w.Connect();
    w.RunTo(10);
    w.Disconnect(TCloseReason::PortClosed);
    std::vector<std::string> seen;
    for (const TLinkTransition& t : w.policy.Transitions())
        seen.push_back(LinkLifeName(t.from).toStdString() + " -> " + LinkLifeName(t.to).toStdString() + " ("
                       + t.cause + ")");
    EXPECT_EQ(seen, (std::vector<std::string>{"no link -> held (connect)", "held -> attempting (connecting)",
                                              "attempting -> carrying (connected)",
                                              "carrying -> no link (disconnected)"}));
}

}  // namespace
