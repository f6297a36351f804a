// The TCP client link against real loopback device peers.
#include "bridge/ComPortProtocol.h"
#include "bridge/ScktComp.h"
#include "support/Peers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* Loopback = "127.0.0.1";

// The text of the ESocketError that `call` throws; empty when it throws none.
std::string SocketErrorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const ESocketError& e) {
        return e.Message.toStdString();
    }
    return {};
}

// Gives the word used in recorded error events, such as "error connect 111"; kinds not listed
// become "other".
const char* KindName(TErrorEvent e)
{
    switch (e) {
    case eeSend: return "send";
    case eeReceive: return "receive";
    case eeConnect: return "connect";
    case eeDisconnect: return "disconnect";
    case eeLookup: return "lookup";
    default: return "other";
    }
}

using Events = std::vector<std::string>;

// A link whose handlers record every event with the Active state they saw.
class ClientSocketTest : public ::testing::Test {
protected:
    // Looping tests call this again at the start of each case: it replaces the link, which
    // destroys the previous one, and clears every record so each case starts empty.
    void SetUp() override
    {
        test::ClearBoxes();
        link = std::make_unique<TClientSocket>();
        events.clear();
        activeSeen.clear();
        stateAtError.clear();
        queueAtWrite.clear();
        received.clear();
        reads = 0;
        dropErrors = true;
        // Records the Active value each handler sees, which is how tests check that the connect
        // handler already sees true and the disconnect handler already false.
        auto note = [this](const char* name) {
            return [this, name](TObject*, TCustomWinSocket*) {
                events.push_back(name);
                activeSeen.push_back(link->Active());
            };
        };
        link->OnConnecting = note("connecting");
        link->OnConnect = note("connect");
        link->OnDisconnect = note("disconnect");
        // SendQueueSize at each write event, compared with SendLowWater in the slow-reader test.
        link->OnWrite = [this](TObject*, TCustomWinSocket*) {
            events.push_back("write");
            queueAtWrite.push_back(link->SendQueueSize());
        };
        // Takes all waiting bytes each time; tests that need bytes left waiting replace this
        // handler.
        link->OnRead = [this](TObject*, TCustomWinSocket* s) {
            ++reads;
            received += s->ReceiveText();
        };
        // code is passed by reference; setting it to 0 is what the tests call dropping the error,
        // after which no box or ESocketError is expected, while a kept code becomes one or the
        // other.
        link->OnError = [this](TObject*, TCustomWinSocket*, TErrorEvent kind, int& code) {
            events.push_back(std::string("error ") + KindName(kind) + " " + std::to_string(code));
            stateAtError.push_back(link->State());
            if (dropErrors)
                code = 0;
        };
    }

    void Target(std::uint16_t port, const QString& address = QString::fromLatin1(Loopback))
    {
        link->SetAddress(address);
        link->SetPort(port);
    }

    // Opens to the device and waits until both ends see the connection.
    void Connect(test::LoopbackDevice& device)
    {
        Target(device.Port());
        link->Open();
        EXPECT_TRUE(device.WaitConnected());
        EXPECT_TRUE(test::WaitUntil([&] { return link->Active(); }));
    }

    bool Has(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }

    std::unique_ptr<TClientSocket> link;
    Events events;
    std::vector<bool> activeSeen;
    std::vector<TLinkState> stateAtError;
    std::vector<qint64> queueAtWrite;
    QByteArray received;
    int reads = 0;
    bool dropErrors = true;
};

TEST_F(ClientSocketTest, ConnectsCarriesEveryByteBothWaysAndClosesInsideTheCall)
{
    test::LoopbackDevice device;
    Target(device.Port());
    EXPECT_FALSE(link->Active());
    EXPECT_EQ(link->State(), TLinkState::Closed);
    link->Open();
    EXPECT_EQ(events, Events{"connecting"});  // raised inside Open()
    EXPECT_EQ(link->State(), TLinkState::Connecting);
    ASSERT_TRUE(device.WaitConnected());
    ASSERT_TRUE(test::WaitUntil([&] { return link->Active(); }));
    EXPECT_EQ(events, (Events{"connecting", "connect"}));
    EXPECT_EQ(link->State(), TLinkState::Connected);

    const QByteArray out = test::AllBytes(64);
    // SendText returns the count of bytes taken, all 16384 of AllBytes(64) here.
    EXPECT_EQ(link->Socket()->SendText(out), out.size());
    ASSERT_TRUE(device.WaitReceived(out.size()));
    EXPECT_EQ(device.Received(), out);

    const QByteArray in = test::AllBytes(64);
    device.SendAsync(in);
    EXPECT_TRUE(test::WaitUntil([&] { return received.size() >= in.size(); }));
    EXPECT_EQ(received, in);

    EXPECT_EQ(link->LastCloseReason(), TCloseReason::None);
    // Close raises disconnect before it returns, and the handler already sees Active false.
    link->Socket()->Close(TCloseReason::Deleted);
    EXPECT_EQ(events, (Events{"connecting", "connect", "disconnect"}));
    EXPECT_EQ(activeSeen, (std::vector<bool>{false, true, false}));
    EXPECT_FALSE(link->Active());
    EXPECT_EQ(link->LastCloseReason(), TCloseReason::Deleted);
    EXPECT_TRUE(device.WaitDisconnected());

    link->Socket()->Close(TCloseReason::Idle);  // no socket: nothing
    EXPECT_EQ(events.size(), 3u);
    EXPECT_EQ(link->LastCloseReason(), TCloseReason::Deleted);
    EXPECT_TRUE(test::MessageBoxes().empty());
}

TEST_F(ClientSocketTest, RefusedConnectRaisesErrorAndLeavesADeadSocket)
{
    struct Case {
        bool drop;
        std::vector<std::string> boxes;
    };
    // With the error dropped no box follows; kept, one box with the error text and a full stop.
    for (const Case& c : {Case{true, {}}, Case{false, {"Asynchronous socket error 111."}}}) {
        SCOPED_TRACE(c.drop);
        // Run again so each case gets a new link and empty records.
        SetUp();
        dropErrors = c.drop;
        Target(test::RefusingPort());
        link->Open();
        ASSERT_TRUE(test::WaitUntil([&] { return events.size() >= 2; }));
        test::Pump(300);  // nothing may follow, and nothing may spin
        EXPECT_EQ(events, (Events{"connecting", "error connect 111"}));
        EXPECT_EQ(stateAtError, std::vector<TLinkState>{TLinkState::AttemptFailed});
        EXPECT_EQ(link->State(), TLinkState::AttemptFailed);
        EXPECT_FALSE(link->Active());
        std::vector<std::string> boxes;
        for (const auto& b : test::MessageBoxes())
            boxes.push_back(b.text.toStdString());
        EXPECT_EQ(boxes, c.boxes);
        link->Socket()->Close(TCloseReason::Timeout);  // the failed attempt's socket still exists
        EXPECT_EQ(events.back(), "disconnect");
        EXPECT_EQ(link->LastCloseReason(), TCloseReason::Timeout);
        EXPECT_EQ(link->State(), TLinkState::Closed);
    }
}

TEST_F(ClientSocketTest, PendingAttemptClosesWithEventAndReopenReplacesIt)
{
    test::LoopbackDevice device(0, /*blackhole=*/true);  // SYNs are dropped until Open()
    Target(device.Port());
    link->Open();
    // Half a second with SYNs dropped: only connecting so far.
    test::Pump(500);
    EXPECT_EQ(events, Events{"connecting"});
    link->Socket()->Close(TCloseReason::Deleted);
    EXPECT_EQ(events, (Events{"connecting", "disconnect"}));
    EXPECT_EQ(link->LastCloseReason(), TCloseReason::Deleted);

    link->Open();
    link->Open();  // the first attempt goes, with its event, before the second
    // Trace: the second Open closes the pending attempt with Replaced, raising its disconnect,
    // before raising connecting for the new one.
    EXPECT_EQ(events, (Events{"connecting", "disconnect", "connecting", "disconnect", "connecting"}));
    EXPECT_EQ(link->LastCloseReason(), TCloseReason::Replaced);
    device.Open();  // room for the retried SYN
    // 15 s leaves room for the kernel to resend the dropped SYN.
    ASSERT_TRUE(test::WaitUntil([&] { return link->Active(); }, 15000));
    EXPECT_TRUE(device.WaitConnected());
    test::Pump(300);
    EXPECT_EQ(std::count(events.begin(), events.end(), "connect"), 1);
    // Exactly one connection and one connect event: the replaced attempts never connected.
    EXPECT_EQ(device.Accepted(), 1);
}

TEST_F(ClientSocketTest, PeerOrderlyCloseAfterDataDisconnects)
{
    test::LoopbackDevice device;
    Connect(device);
    device.SendAsync("tail");
    device.ShutdownClient();
    ASSERT_TRUE(test::WaitUntil([&] { return Has("disconnect"); }));
    // Data sent before the orderly close is delivered before disconnect is raised.
    EXPECT_EQ(received, "tail");
    EXPECT_EQ(events, (Events{"connecting", "connect", "disconnect"}));
    EXPECT_EQ(activeSeen.back(), false);
    EXPECT_FALSE(link->Active());
    EXPECT_EQ(link->LastCloseReason(), TCloseReason::PeerClosed);
    EXPECT_TRUE(device.WaitDisconnected());
}

// A reset is found by the loop's notice, or first by a send or a receive;
// either way the link is closed, even when the handler drops the error.
TEST_F(ClientSocketTest, PeerResetClosesTheLinkWhetherOrNotTheErrorIsDropped)
{
    enum class Via { Notice, Send, Receive };
    for (Via via : {Via::Notice, Via::Send, Via::Receive}) {
        for (bool drop : {true, false}) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(via) << " drop " << drop);
            SetUp();
            dropErrors = drop;
            test::LoopbackDevice device;
            Connect(device);
            device.ResetClient();
            std::string kind = "disconnect";
            int result = 0;
            // Notice calls nothing and leaves the reset to the loop; Send and Receive meet it
            // inside their call.
            const std::string error = SocketErrorOf([&] {
                if (via == Via::Send) {
                    kind = "send";
                    result = link->Socket()->SendText("lost?");
                } else if (via == Via::Receive) {
                    kind = "receive";
                    result = link->Socket()->ReceiveText().size();
                }
            });
            // Only a kept error met by a send or receive is thrown from that call; one found by
            // the notice becomes a box instead, checked below.
            EXPECT_EQ(error, drop || via == Via::Notice ? "" : "Asynchronous socket error 104");
            ASSERT_TRUE(test::WaitUntil([&] { return Has("disconnect"); }));
            EXPECT_EQ(events, (Events{"connecting", "connect", "error " + kind + " 104", "disconnect"}));
            EXPECT_EQ(stateAtError, std::vector<TLinkState>{TLinkState::Broken});  // still Active for the handler
            EXPECT_EQ(activeSeen.back(), false);
            EXPECT_FALSE(link->Active());
            EXPECT_EQ(link->LastCloseReason(), TCloseReason::Reset);
            if (via == Via::Send) {
                // A send that meets the reset returns -1 when the error was dropped; when it
                // throws, result keeps its initial 0, and the five bytes of "lost?" stay queued.
                EXPECT_EQ(result, drop ? -1 : 0);
                EXPECT_EQ(link->SendQueueSize(), 5);  // kept for the next connection
            }
            test::Pump(100);
            const bool boxed = !drop && via == Via::Notice;
            ASSERT_EQ(test::MessageBoxes().size(), boxed ? 1u : 0u);
            if (boxed) {
                EXPECT_EQ(test::MessageBoxes()[0].text, "Asynchronous socket error 104.");
            }
        }
    }
}

// Code that goes on after a handler finds what the handler left: the
// handler's new attempt is kept, a deleted link is not touched.
TEST_F(ClientSocketTest, HandlerMayCloseAndReopenOrDeleteTheLinkInsideTheEvent)
{
    enum class In { Connecting, Error };
    enum class Does { Reopen, Delete };
    struct Case {
        In in;
        Does does;
        Events events;
        int accepted;  // connections the device saw
    };
    // Trace of Connecting/Reopen: connecting is raised inside Open, the handler closes and reopens
    // there, giving disconnect and a second connecting; the device then connects once. Deleting
    // from connecting leaves no disconnect. From a reset's error the handler reopens, so the
    // device accepts a second connection.
    const Case cases[] = {
        {In::Connecting, Does::Reopen, {"connecting", "disconnect", "connecting", "connect"}, 1},
        {In::Connecting, Does::Delete, {"connecting"}, 0},
        {In::Error, Does::Reopen,
         {"connecting", "connect", "error disconnect 104", "disconnect", "connecting", "connect"}, 2},
        {In::Error, Does::Delete, {"connecting", "connect", "error disconnect 104"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.in) << " " << static_cast<int>(c.does));
        SetUp();
        // An attempt to a blackhole stays pending: a connect issued twice would show.
        test::LoopbackDevice device(0, /*blackhole=*/c.in == In::Connecting);
        Target(device.Port());
        bool acted = false;
        // acted makes it run once, since the reopened link raises the same event again; !link
        // guards calls after the deletion.
        auto act = [&] {
            if (acted || !link)
                return;
            acted = true;
            if (c.does == Does::Delete) {
                link.reset();
                return;
            }
            link->Socket()->Close(TCloseReason::Deleted);
            link->Open();
        };
        if (c.in == In::Connecting) {
            // Copies the recording handler so the event is recorded before act runs.
            link->OnConnecting = [record = link->OnConnecting, &act](TObject* s, TCustomWinSocket* k) {
                record(s, k);
                act();
            };
            link->Open();
            device.Open();
        } else {
            link->OnError = [record = link->OnError, &act](TObject* s, TCustomWinSocket* k, TErrorEvent e, int& code) {
                record(s, k, e, code);
                act();
            };
            Connect(device);
            device.ResetClient();
        }
        if (c.does == Does::Reopen) {
            // Waits for both the full event count and Active, so a late event cannot be missed.
            ASSERT_TRUE(test::WaitUntil([&] { return events.size() >= c.events.size() && link->Active(); }, 15000));
            EXPECT_TRUE(device.WaitConnected());
        } else {
            ASSERT_TRUE(test::WaitUntil([&] { return !link; }));
            test::Pump(300);
        }
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(device.Accepted(), c.accepted);
        EXPECT_TRUE(test::MessageBoxes().empty());
    }
}

TEST_F(ClientSocketTest, SlowReaderGetsEverySentByteInOrder)
{
    test::LoopbackDevice device;
    device.SetReceiveBuffer(64 << 10);
    Connect(device);
    constexpr int Chunks = 12;
    // 12 chunks of 1 MiB, 12 MiB in all, against a device receive buffer of 64 KiB.
    const QByteArray chunk = test::RandomBytes(1 << 20, 7);
    QByteArray all;
    for (int i = 0; i < Chunks; ++i) {
        QByteArray piece = chunk;
        piece[0] = static_cast<char>(i);  // each chunk differs: order shows
        all += piece;
        EXPECT_EQ(link->Socket()->SendText(piece), piece.size());
        // The queue never holds more than everything handed over so far.
        EXPECT_LE(link->SendQueueSize(), all.size());
    }
    // With 12 MiB queued against a slow reader, the queue is expected above SendHighWater.
    EXPECT_GT(link->SendQueueSize(), TClientSocket::SendHighWater);

    ASSERT_TRUE(device.WaitReceived(all.size(), 60000));
    EXPECT_TRUE(device.Received() == all);
    EXPECT_EQ(link->SendQueueSize(), 0);
    ASSERT_TRUE(test::WaitUntil([&] { return Has("write"); }));
    // Write events are expected only once the queue has fallen to SendLowWater or below.
    for (qint64 q : queueAtWrite)
        EXPECT_LE(q, TClientSocket::SendLowWater);
}

TEST_F(ClientSocketTest, BytesLeftQueuedGoOutFirstOnTheNextConnection)
{
    test::LoopbackDevice device;
    device.SetReceiveBuffer(64 << 10);
    Target(device.Port());
    link->Socket()->SendText("early ");  // no link yet: kept
    Connect(device);
    ASSERT_TRUE(device.WaitReceived(6));
    EXPECT_EQ(device.Received(), "early ");

    // 12 MiB, far more than the connection can take before the reset, so a tail stays queued.
    const QByteArray big = test::RandomBytes(12 << 20, 3);
    link->Socket()->SendText(big);
    ASSERT_GT(link->SendQueueSize(), 0);
    device.ResetClient();
    const qsizetype before = device.Received().size();  // what the first connection delivered
    ASSERT_TRUE(test::WaitUntil([&] { return !link->Active(); }));
    const qint64 left = link->SendQueueSize();
    ASSERT_GT(left, 0);

    Connect(device);
    link->Socket()->SendText("new");
    ASSERT_TRUE(device.WaitReceived(before + left + 3, 60000));
    // After the first connection's bytes the device gets exactly the last left bytes of big, then
    // "new": nothing repeated and nothing skipped.
    EXPECT_TRUE(device.Received().mid(before) == big.right(left) + "new");
}

// What is taken back from a connection comes as it was handed over,
// plain, however the wire carries it (0xFF doubled in the Telnet form), and
// with what the device got makes the whole: nothing is undoubled that was
// never doubled, nothing lost or doubled where a block was cut.
TEST_F(ClientSocketTest, TakenDataComesBackPlainWhateverTheWireCarries)
{
    for (bool telnet : {true, false}) {
        SCOPED_TRACE(telnet ? "telnet" : "raw");
        SetUp();
        test::LoopbackDevice device;
        device.SetReceiveBuffer(16 << 10);
        link->SetTelnet(telnet);
        Connect(device);
        // The device stops reading, so most of the data is still queued when it is taken.
        device.paused = true;
        // 300 KiB of 0xFF, each doubled on a Telnet wire, then 300 KiB of random bytes.
        const QByteArray data = QByteArray(300 << 10, char(0xFF)) + test::RandomBytes(300 << 10, 7);
        ASSERT_EQ(link->Socket()->SendText(data), data.size());
        ASSERT_GT(link->SendQueueSize(), 0);
        // TakeData returns the unsent bytes in plain form and empties the queue.
        const QByteArray left = link->TakeData();
        EXPECT_EQ(link->SendQueueSize(), 0);
        device.paused = false;
        link->Socket()->Close(TCloseReason::PortClosed);
        ASSERT_TRUE(device.WaitDisconnected());
        QByteArray got = device.Received();
        if (telnet) {
            // A doubled 0xFF cut in half went out as nothing.
            qsizetype ff = 0;
            // Counts trailing 0xFF; an odd count means the last is half of a pair. Example: ending
            // FF FF FF gives ff 3, one is chopped, and the remaining pair becomes one 0xFF.
            while (ff < got.size() && got[got.size() - 1 - ff] == char(0xFF))
                ++ff;
            if (ff % 2)
                got.chop(1);
            got.replace(QByteArray(2, char(0xFF)), QByteArray(1, char(0xFF)));
        }
        // What the device got and what was taken must join to exactly the data.
        EXPECT_EQ(got.size() + left.size(), data.size());
        EXPECT_TRUE(got + left == data);
    }
}

TEST_F(ClientSocketTest, QueuedBytesBelongToTheTargetTheyWereHandedOverFor)
{
    for (bool moreForTheNewTarget : {true, false}) {
        SCOPED_TRACE(moreForTheNewTarget);
        SetUp();
        test::LoopbackDevice first, second;
        Target(first.Port());
        link->Socket()->SendText("old tail");  // no connection: queued for the first device
        // The 8 bytes of "old tail", queued for the first device.
        EXPECT_EQ(link->SendQueueSize(), 8);
        Target(second.Port());
        if (moreForTheNewTarget)
            link->Socket()->SendText("new");
        Connect(second);
        if (!moreForTheNewTarget)
            link->Socket()->SendText("new");
        ASSERT_TRUE(second.WaitReceived(3));
        test::Pump(200);
        // Changing the target drops the old tail: the second device gets only "new", whether it
        // was handed over before or after connecting, and the first is never contacted.
        EXPECT_EQ(second.Received(), "new");
        EXPECT_EQ(first.Accepted(), 0);
    }
}

// What becomes of the queue when the link closes, by why it closes and what
// it closes: a given-up attempt keeps it for the next connection; a
// deliberate close drains it in the background for a bounded time, the
// link itself closed at once; the destructor (the program's end) waits for
// that drain, at most the bound. The connected devices run in a process of
// their own, so that they go on reading while the destructor waits.
TEST_F(ClientSocketTest, CloseKeepsOrDrainsTheQueueByItsReason)
{
    enum class Peer { None, Attempt, Reading, Stalled };
    enum class Outcome { Kept, Dropped, DeliveredAll, Prefix };
    struct Case {
        const char* name;
        TCloseReason why;
        Peer peer;
        bool destroy;  // the link is destroyed instead of closed
        Outcome outcome;
    };
    const Case cases[] = {
        {"GivenUpAttempt", TCloseReason::Timeout, Peer::Attempt, false, Outcome::Kept},
        {"NothingToDrain", TCloseReason::PortClosed, Peer::None, false, Outcome::Dropped},
        {"AttemptThatConnectsInTime", TCloseReason::PortClosed, Peer::Attempt, false, Outcome::DeliveredAll},
        {"ReadingDevice", TCloseReason::PortClosed, Peer::Reading, false, Outcome::DeliveredAll},
        {"StalledDevice", TCloseReason::Deleted, Peer::Stalled, false, Outcome::Prefix},
        {"ProgramEnd", TCloseReason::Exit, Peer::Reading, true, Outcome::DeliveredAll},
        {"ProgramEndWithStalledDevice", TCloseReason::Exit, Peer::Stalled, true, Outcome::Prefix},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::optional<test::LoopbackDevice> attempted;
        std::optional<test::DeviceProcess> process;
        // 100000 bytes for the attempt case, 4 MiB otherwise.
        const QByteArray data = test::RandomBytes(c.peer == Peer::Attempt ? 100000 : 4 << 20, 11);
        if (c.peer == Peer::Attempt) {
            attempted.emplace(0, /*blackhole=*/true);
            Target(attempted->Port());
            link->Open();
        } else {
            process.emplace(64 << 10);
            Target(process->Port());
            if (c.peer != Peer::None) {
                link->Open();
                ASSERT_TRUE(process->WaitConnected());
                ASSERT_TRUE(test::WaitUntil([&] { return link->Active(); }));
            }
            process->Stop();  // so that the queue holds most of the data
        }
        // The bytes that arrived, from whichever peer this case has.
        auto received = [&]() -> QByteArray& { return attempted ? attempted->Received() : process->Received(); };
        link->Socket()->SendText(data);
        ASSERT_GT(link->SendQueueSize(), 0);
        // Resumed before the close, so the drain can deliver everything.
        if (c.peer == Peer::Reading)
            process->Continue();

        QElapsedTimer took;
        took.start();
        if (c.destroy) {
            link.reset();
            // The destructor is expected to wait at most DrainBoundMs, with a second of slack.
            EXPECT_LT(took.elapsed(), TClientSocket::DrainBoundMs + 1000);
        } else {
            link->Socket()->Close(c.why);
            EXPECT_EQ(link->State(), TLinkState::Closed);
            // Only a given-up attempt closed with Timeout keeps the whole queue; every other close
            // empties the link's queue at once, whatever a drain then delivers.
            EXPECT_EQ(link->SendQueueSize(), c.outcome == Outcome::Kept ? data.size() : 0);
            if (c.peer != Peer::None) {
                EXPECT_EQ(link->LastCloseReason(), c.why);
                EXPECT_EQ(events.back(), "disconnect");
            }
        }
        if (attempted)
            attempted->Open();  // the attempt's next SYN gets in
        if (!c.destroy) {
            // DrainsRunning counts drains still running; all are expected to end within the bound
            // plus slack.
            EXPECT_TRUE(test::WaitUntil([&] { return link->DrainsRunning() == 0; }, TClientSocket::DrainBoundMs + 1000));
        }

        switch (c.outcome) {
        case Outcome::Kept:
            // Kept: the queue goes out whole on a fresh connection to the same device.
            Connect(*attempted);
            ASSERT_TRUE(attempted->WaitReceived(data.size()));
            break;
        case Outcome::Dropped:
            test::Pump(100);
            break;
        case Outcome::DeliveredAll:
            EXPECT_TRUE(test::WaitUntil([&] { return received().size() >= data.size(); }));
            break;
        case Outcome::Prefix:
            // The stalled process resumes only after the drain gave up, so it holds part of the
            // data, not all, and sees the connection closed.
            process->Continue();
            EXPECT_TRUE(process->WaitDisconnected());
            ASSERT_GT(received().size(), 0);
            EXPECT_LT(received().size(), data.size());
            break;
        }
        if (c.outcome != Outcome::Dropped) {
            // Whatever arrived must be the start of the data, in order.
            EXPECT_TRUE(data.startsWith(received())) << received().size();
        }
        if (c.outcome == Outcome::Kept || c.outcome == Outcome::DeliveredAll) {
            EXPECT_EQ(received().size(), data.size());
        }
        if (process) {
            EXPECT_EQ(process->Accepted(), c.peer == Peer::None ? 0 : 1);
        }
        EXPECT_TRUE(test::MessageBoxes().empty());
    }
}

// How a connection served, for the judgement of a brief one: whether the
// device answered, how long it lasted; and a connection told to hold
// writes nothing until it is released.
TEST_F(ClientSocketTest, TheFactsOfAConnectionThatEndedAndAConnectionThatHolds)
{
    struct Case {
        const char* name;
        bool answers;  // the device sends something first
        bool lasts;    // ... or keeps the connection past a moment
        bool reset;    // it ends the connection with a reset
        TCloseReason reason;
    };
    const Case cases[] = {
        {"ClosedAtOnce", false, false, false, TCloseReason::PeerClosed},
        {"ResetAtOnce", true, false, true, TCloseReason::Reset},
        {"AnsweredThenClosed", true, false, false, TCloseReason::PeerClosed},
        {"ClosedAfterAMoment", false, true, false, TCloseReason::PeerClosed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        test::LoopbackDevice device;
        Connect(device);
        if (c.answers) {
            device.SendAsync("hello");
            ASSERT_TRUE(test::WaitUntil([&] { return received == "hello"; }));
        }
        if (c.lasts)
            test::Pump(300);
        if (c.reset)
            device.ResetClient();
        else
            device.CloseClient();
        ASSERT_TRUE(test::WaitUntil([&] { return !link->Active(); }));
        EXPECT_EQ(link->LastCloseReason(), c.reason);
        // Facts of the connection that just ended; receivedAny is expected only where the device
        // answered.
        const TConnectionFacts f = link->LastConnection();
        EXPECT_TRUE(f.connected);
        EXPECT_FALSE(f.handshaking);
        EXPECT_EQ(f.receivedAny, c.answers);
        // servedMs reaches 300 only where the test waited 300 ms before the close.
        EXPECT_EQ(f.servedMs >= 300, c.lasts);

        Connect(device);
        // Held: the 4 bytes stay queued and nothing is written until Hold(false).
        link->Hold(true);
        link->Socket()->SendText("next");
        test::Pump(200);
        EXPECT_TRUE(device.Received().isEmpty());
        EXPECT_EQ(link->SendQueueSize(), 4);
        link->Hold(false);
        ASSERT_TRUE(device.WaitReceived(4));
        EXPECT_EQ(device.Received(), "next");
    }
}

TEST_F(ClientSocketTest, EmptyAddressIsALookupErrorWithoutConnecting)
{
    Target(9, QString());
    link->Open();
    // No connecting event: the lookup error and disconnect come inside Open, with the handler
    // seeing state Opening.
    EXPECT_EQ(events, (Events{"error lookup 89", "disconnect"}));
    EXPECT_EQ(stateAtError, std::vector<TLinkState>{TLinkState::Opening});
    EXPECT_FALSE(link->Active());
    EXPECT_EQ(link->LastCloseReason(), TCloseReason::NoAddress);
}

TEST_F(ClientSocketTest, RefusalsAtOnceThrowTheirText)
{
    struct Case {
        const char* address;
        std::int32_t port;
        const char* text;
        Events events;
        TCloseReason reason;
    };
    // Host texts that cannot be a host are thrown from Open after connecting and disconnect, with
    // reason Failed; bad ports throw before any event and leave the reason None.
    const Case cases[] = {
        // Texts that can never name a host (names are looked up: see test_relay).
        {"devsrv.lab:2000", 5000, "Windows socket error: Invalid argument (22), on API 'connect'",
         {"connecting", "disconnect"}, TCloseReason::Failed},
        {"fd00::99]", 5000, "Windows socket error: Invalid argument (22), on API 'connect'",
         {"connecting", "disconnect"}, TCloseReason::Failed},
        {"dev srv.lab", 5000, "Windows socket error: Invalid argument (22), on API 'connect'",
         {"connecting", "disconnect"}, TCloseReason::Failed},
        {"127.0.0.1", 0, "'0' is not a valid port number", {}, TCloseReason::None},
        {"127.0.0.1", 70000, "'70000' is not a valid port number", {}, TCloseReason::None},
        {"127.0.0.1", -1, "'-1' is not a valid port number", {}, TCloseReason::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address + std::string(":") + std::to_string(c.port));
        SetUp();
        link->SetAddress(QString::fromLatin1(c.address));
        link->SetPort(c.port);
        EXPECT_EQ(SocketErrorOf([&] { link->Open(); }), c.text);
        EXPECT_EQ(events, c.events);
        EXPECT_FALSE(link->Active());
        EXPECT_EQ(link->LastCloseReason(), c.reason);
        link->Socket()->Close(TCloseReason::Deleted);  // nothing left to close
        EXPECT_EQ(events, c.events);
    }

    // No socket to be had: refused before any event.
    SetUp();
    Target(5000);
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    // dup gives the lowest free descriptor; with the soft limit set to it, say 5, every allowed
    // descriptor 0 to 4 is in use, so Open cannot get a socket; the old limit returns before any
    // check.
    const int lowest = ::dup(0);
    ::close(lowest);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ::setrlimit(RLIMIT_NOFILE, &tight);
    const std::string error = SocketErrorOf([&] { link->Open(); });
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(error, "Can't create new socket");
    EXPECT_TRUE(events.empty());
}

TEST_F(ClientSocketTest, WhileActiveOpenDoesNothingAndTargetIsFixed)
{
    test::LoopbackDevice device;
    Connect(device);
    link->Open();
    link->SetActive(true);
    test::Pump(300);
    // Open and SetActive(true) while connected make no second connection and raise nothing.
    EXPECT_EQ(device.Accepted(), 1);
    EXPECT_EQ(events, (Events{"connecting", "connect"}));

    const std::string busy = "Can't change value while socket is active";
    // Setting the current address or port is accepted; only a change throws while active.
    EXPECT_NO_THROW(link->SetAddress(QString::fromLatin1(Loopback)));
    EXPECT_NO_THROW(link->SetPort(device.Port()));
    EXPECT_EQ(SocketErrorOf([&] { link->SetAddress("127.0.0.2"); }), busy);
    EXPECT_EQ(SocketErrorOf([&] { link->SetPort(device.Port() + 1); }), busy);
    EXPECT_EQ(link->Address(), Loopback);
    EXPECT_EQ(link->Port(), device.Port());
    EXPECT_TRUE(link->Active());

    link->SetActive(false);
    EXPECT_EQ(events.back(), "disconnect");
    EXPECT_EQ(link->LastCloseReason(), TCloseReason::Deactivated);
    EXPECT_TRUE(device.WaitDisconnected());
    // Once inactive, the port may change again.
    link->SetPort(1234);
    EXPECT_EQ(link->Port(), 1234);
}

TEST_F(ClientSocketTest, PausedReadingRaisesNothingUntilResumed)
{
    test::LoopbackDevice device;
    Connect(device);
    link->SetReadPaused(true);
    device.SendAsync("abc");
    // The bytes wait on the link, counted by ReceiveLength, yet OnRead is not raised while paused.
    ASSERT_TRUE(test::WaitUntil([&] { return link->Socket()->ReceiveLength() == 3; }));
    test::Pump(300);
    EXPECT_EQ(reads, 0);
    link->SetReadPaused(false);
    EXPECT_TRUE(test::WaitUntil([&] { return received == "abc"; }));
}

// A block the handler does not take stays first in line: counted as
// waiting, and handed over before anything that came after it.
TEST_F(ClientSocketTest, ABlockLeftByTheHandlerComesFirstLater)
{
    test::LoopbackDevice device;
    Connect(device);
    bool take = false;
    link->OnRead = [&](TObject*, TCustomWinSocket* s) {
        ++reads;
        if (take)
            received += s->ReceiveText();
    };
    device.SendAsync("abc");
    ASSERT_TRUE(test::WaitUntil([&] { return reads > 0; }));
    test::Pump(100);
    // The handler ran while take was false and left "abc" waiting, all 3 bytes.
    EXPECT_EQ(link->Socket()->ReceiveLength(), 3);
    take = true;
    device.SendAsync("def");
    EXPECT_TRUE(test::WaitUntil([&] { return received.size() >= 6; }));
    EXPECT_EQ(received, "abcdef");
    EXPECT_EQ(link->Socket()->ReceiveLength(), 0);
}

TEST_F(ClientSocketTest, HandlerMayDeleteTheLinkAndDestructionRaisesNothing)
{
    test::LoopbackDevice device;
    Connect(device);
    // The link is deleted inside its own read event; the device must see the connection closed and
    // no further event may come.
    link->OnRead = [this](TObject*, TCustomWinSocket*) { link.reset(); };
    device.SendAsync("x");
    ASSERT_TRUE(test::WaitUntil([&] { return !link; }));
    EXPECT_TRUE(device.WaitDisconnected());
    EXPECT_EQ(events, (Events{"connecting", "connect"}));  // no disconnect from the destructor
    test::Pump(100);
}

}  // namespace
