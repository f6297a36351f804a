// The network side of the main window through the real window: a real pty
// client as the serial application and a real loopback device server.
#include "support/FormFixture.h"

#include "bridge/Connection.h"
#include "bridge/ScktComp.h"
#include "bridge/TrafficLog.h"
#include "port/VSPortLib_TLB.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <cerrno>
#include <unistd.h>

namespace {

class Relay : public FormFixture {
protected:
    // Starts with a port created and the given settings; no application yet.
    void StartWithPort(std::uint16_t port, const QString& extra = "AllwaysConnected=0\n")
    {
        WriteDeviceSettings(port, extra);
        Start();
        Form1->Button1->click();
        ASSERT_TRUE(FromWordBool(Form1->VSP1->PortExists()));
    }
    bool OpenClient()
    {
        return client.Open(PortLink()) && client.SetBaud(9600)
               && test::WaitUntil([] { return FromWordBool(Form1->VSP1->PortInUse()); });
    }
    // A port created, an application holding it, the link up to the device.
    template <class Device>
    void StartConnected(Device& device, const QString& extra = "AllwaysConnected=0\n")
    {
        StartWithPort(device.Port(), extra);
        ASSERT_TRUE(OpenClient());
        ASSERT_TRUE(WaitPanel(1, "Network: Connected"));
        ASSERT_TRUE(device.WaitConnected());
    }

    // One write of what the port takes now from data[from...]; the new offset.
    qsizetype WriteSome(const QByteArray& data, qsizetype from)
    {
        const ssize_t n = ::write(client.Fd(), data.constData() + from, data.size() - from);
        return from + (n > 0 ? n : 0);
    }

    test::PtyClient client;
};

// Drops every packet to and from a loopback port while it lives: the
// device goes silent, with no FIN and no RST.
class Silence : public test::NftTable {
public:
    explicit Silence(std::uint16_t port)
        : NftTable(QStringLiteral("tolvane_silence_%1").arg(port), QStringLiteral("tcp sport %1 drop; tcp dport %1 drop;").arg(port))
    {
    }
};

TEST_F(Relay, EveryByteValueBothWays)
{
    test::LoopbackDevice device;
    ASSERT_NO_FATAL_FAILURE(StartConnected(device));
    EXPECT_EQ(device.Accepted(), 1);

    const QByteArray up = test::AllBytes(16);
    ASSERT_TRUE(client.Write(up));
    ASSERT_TRUE(device.WaitReceived(up.size()));
    EXPECT_EQ(device.Received(), up);

    const QByteArray down = test::RandomBytes(100000, 7) + test::AllBytes(4);
    device.SendAsync(down);
    EXPECT_EQ(client.Read(down.size()), down);
    EXPECT_EQ(Form1->Bridge->RxTotal, up.size());
}

TEST_F(Relay, DataWrittenDuringTheAttemptIsFlushedWhenTheDeviceAccepts)
{
    test::LoopbackDevice device(0, /*blackhole=*/true);
    StartWithPort(device.Port());
    ASSERT_TRUE(OpenClient());
    ASSERT_TRUE(WaitPanel(1, "Network: Connecting..."));
    EXPECT_EQ(Form1->Bridge->ConnectPending(), 100);
    const QByteArray data = test::AllBytes(2);
    ASSERT_TRUE(client.Write(data));
    ASSERT_TRUE(test::WaitUntil([] { return Form1->Bridge->RxTotal == 512; }));
    EXPECT_EQ(Form1->VSP1->HeldCount(), 512);  // held in the port, not read
    device.Open();                             // the next SYN gets through
    ASSERT_TRUE(WaitPanel(1, "Network: Connected", 6500));
    ASSERT_TRUE(device.WaitReceived(data.size()));
    EXPECT_EQ(device.Received(), data);
    EXPECT_EQ(Form1->Bridge->RxTotal, 512);  // the flush gives the total back
    EXPECT_EQ(device.Accepted(), 1);
    EXPECT_FALSE(Form1->CoolTrayIcon->BalloonShown());
}

struct FailingDevice {
    const char* name;
    bool blackhole;
};
void PrintTo(const FailingDevice& d, std::ostream* os) { *os << d.name; }

class AttemptTimeout : public Relay, public ::testing::WithParamInterface<FailingDevice> {};

TEST_P(AttemptTimeout, GivesTheBalloonAndTheNextAttemptHidesIt)
{
    std::optional<test::LoopbackDevice> blackhole;
    std::uint16_t port;
    if (GetParam().blackhole) {
        blackhole.emplace(0, true);
        port = blackhole->Port();
    } else {
        port = test::RefusingPort();
    }
    StartWithPort(port);
    ASSERT_TRUE(OpenClient());
    ASSERT_TRUE(WaitPanel(1, "Network: Connecting..."));
    test::Pump(5000);
    EXPECT_EQ(Panel(1), "Network: Connecting...");  // a refused connect stays an attempt until the timeout
    ASSERT_TRUE(WaitPanel(1, "Network: Connection Error", 6000));
    EXPECT_EQ(Form1->Bridge->ConnectPending(), 0);
    EXPECT_EQ(Form1->ClientSocket1->LastCloseReason(), TCloseReason::Timeout);
    EXPECT_FALSE(Form1->Timer2->Enabled());
    ASSERT_TRUE(Form1->CoolTrayIcon->BalloonShown());
    const auto b = Form1->CoolTrayIcon->LastBalloon();
    EXPECT_EQ(b.title, "Connection Error");
    EXPECT_EQ(b.text, "Unable to connect to device!");
    EXPECT_EQ(b.icon, bitError);
    EXPECT_EQ(b.timeoutSeconds, 30);
    EXPECT_TRUE(test::MessageBoxes().empty());

    // The next write starts a new attempt, whose connecting event hides the balloon.
    ASSERT_TRUE(client.Write("x"));
    ASSERT_TRUE(WaitPanel(1, "Network: Connecting..."));
    EXPECT_FALSE(Form1->CoolTrayIcon->BalloonShown());
}

INSTANTIATE_TEST_SUITE_P(Devices, AttemptTimeout,
                         ::testing::Values(FailingDevice{"NeverAccepts", true}, FailingDevice{"Refuses", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Relay, AddressThatCanNeverNameAHostIsRefusedInWordsAndNoPortIsMade)
{
    // Names are looked up (test_reach_link); what can never be one is told at once.
    const struct {
        const char* ip;
        const char* says;
    } cases[] = {
        {"devsrv.lab:4000", "holds a port"},
        {"dev srv.lab", "no blanks"},
        {"fd00::99]", "brackets"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        test::ClearBoxes();
        WriteSettings(QStringLiteral("IP=%1\nPort=4000\nCOM=TestPort\nAllwaysConnected=0\n").arg(c.ip));
        Start();
        // Told as it is typed (here: as it was read), and again when the port is asked for.
        EXPECT_TRUE(Form1->Edit1->toolTip().contains(QLatin1String(c.says))) << Form1->Edit1->toolTip().toStdString();
        Form1->Button1->click();
        ASSERT_EQ(test::MessageBoxes().size(), 1u);
        const auto& box = test::MessageBoxes().front();
        EXPECT_TRUE(box.text.startsWith(QStringLiteral("The IP address cannot be used: "))) << box.text.toStdString();
        EXPECT_TRUE(box.text.contains(QLatin1String(c.says))) << box.text.toStdString();
        EXPECT_FALSE(FromWordBool(Form1->VSP1->PortExists()));
        EXPECT_TRUE(Form1->Button1->isEnabled());
        Stop();
    }
}

TEST_F(Relay, EmptyAddressHoldsTheData)
{
    WriteSettings("IP=\nPort=4000\nCOM=TestPort\nAllwaysConnected=0\n");
    Start();
    Form1->Button1->click();
    ASSERT_TRUE(OpenClient());
    ASSERT_TRUE(WaitPanelStartsWith(0, "Virtual COM: Connected"));
    EXPECT_EQ(Panel(1), "Network: Not Connected");
    EXPECT_EQ(Form1->Bridge->ConnectPending(), 100);
    EXPECT_FALSE(Form1->Timer2->Enabled());
    ASSERT_TRUE(client.Write("held"));
    ASSERT_TRUE(test::WaitUntil([] { return Form1->Bridge->RxTotal == 4; }));
    EXPECT_EQ(Form1->VSP1->HeldCount(), 4);
    EXPECT_TRUE(test::MessageBoxes().empty());
    EXPECT_FALSE(Form1->CoolTrayIcon->BalloonShown());
}

TEST_F(Relay, PortTextThatIsNotAnIntegerIsReportedAndHolds)
{
    for (const char* text : {"abc", "70000", "0"}) {
        test::ClearBoxes();
        WriteSettings("IP=127.0.0.1\nPort=4000\nCOM=TestPort\nAllwaysConnected=0\n");
        Start();
        Form1->Edit2->setText(text);
        Form1->Button1->click();
        ASSERT_TRUE(OpenClient());
        ASSERT_TRUE(test::WaitUntil([] { return !test::MessageBoxes().empty(); }));
        const auto& box = test::MessageBoxes().front();
        EXPECT_TRUE(box.text.startsWith(QStringLiteral("'%1' is not a valid").arg(text))) << box.text.toStdString();
        EXPECT_EQ(box.caption, "Tolvane");
        EXPECT_EQ(box.flags, 0x10u);
        EXPECT_EQ(Form1->Bridge->ConnectPending(), 100);
        EXPECT_EQ(Panel(1), "Network: Not Connected");
        client.Close();
        Stop();
    }
}

TEST_F(Relay, IdleCloseOnlyWhenTicked)
{
    for (bool ticked : {true, false}) {
        test::LoopbackDevice device;
        ASSERT_NO_FATAL_FAILURE(StartConnected(
            device, QStringLiteral("AllwaysConnected=0\nDisconnectTimeout=1\nIdleDisconnect=%1\n").arg(ticked ? 1 : 0)));
        // The idle timer counts only while it has a link to close.
        EXPECT_EQ(Form1->Timer1->IsCounting(), ticked);
        if (ticked) {
            // "&Ok" with the same interval leaves the countdown alone.
            test::Pump(300);
            const int before = Form1->Timer1->RemainingTime();
            Form2->show();
            Form2->Button1->click();
            EXPECT_LE(Form1->Timer1->RemainingTime(), before);
            ASSERT_TRUE(WaitPanel(1, "Network: Not Connected", 4000));
            EXPECT_EQ(Form1->ClientSocket1->LastCloseReason(), TCloseReason::Idle);
            EXPECT_FALSE(Form1->Timer1->IsCounting());
            EXPECT_TRUE(test::WaitUntil([&] { return !device.Connected(); }));
            // The next write reconnects and gets through.
            ASSERT_TRUE(client.Write("again"));
            ASSERT_TRUE(device.WaitReceived(5));
            EXPECT_EQ(device.Accepted(), 2);
        } else {
            test::Pump(2500);
            EXPECT_EQ(Panel(1), "Network: Connected");
            EXPECT_TRUE(device.Connected());
        }
        client.Close();
        Stop();
    }
}

TEST_F(Relay, DeviceClosingOrResettingShowsNotConnectedAndTheNextWriteReconnects)
{
    for (bool reset : {false, true}) {
        test::LoopbackDevice device;
        ASSERT_NO_FATAL_FAILURE(StartConnected(device));
        if (reset)
            device.ResetClient();
        else
            device.CloseClient();
        ASSERT_TRUE(WaitPanel(1, "Network: Not Connected")) << "reset=" << reset;
        EXPECT_FALSE(Form1->ClientSocket1->Active());
        EXPECT_EQ(Form1->ClientSocket1->LastCloseReason(), reset ? TCloseReason::Reset : TCloseReason::PeerClosed);
        const QByteArray data = test::AllBytes();
        ASSERT_TRUE(client.Write(data));
        ASSERT_TRUE(device.WaitReceived(data.size()));
        EXPECT_EQ(device.Received(), data);
        EXPECT_EQ(device.Accepted(), 2);
        EXPECT_TRUE(test::MessageBoxes().empty());
        client.Close();
        Stop();
    }
}

TEST_F(Relay, SlowDeviceGetsEverythingInOrderWithBoundedBuffers)
{
    test::LoopbackDevice device;
    ASSERT_NO_FATAL_FAILURE(StartConnected(device));
    device.paused = true;
    QTimer::singleShot(3000, [&] { device.paused = false; });
    const QByteArray data = test::RandomBytes(12 << 20, 3);
    qint64 maxHeld = 0, maxQueued = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        maxHeld = std::max(maxHeld, Form1->VSP1->HeldCount());
        maxQueued = std::max(maxQueued, Form1->ClientSocket1->SendQueueSize());
    });
    watch.start(5);
    ASSERT_TRUE(client.Write(data, 60000));
    ASSERT_TRUE(device.WaitReceived(data.size(), 60000));
    EXPECT_TRUE(device.Received() == data);
    // Neither side grew with the amount: the application was made to wait.
    EXPECT_LE(maxHeld, TVSPortAx::ReadBound + (1 << 20));
    EXPECT_LE(maxQueued, TClientSocket::SendHighWater + TVSPortAx::ReadBound + (1 << 20));
}

// An application writing without pause while the device is away (killed
// mid-transfer, or not listening yet) for longer than an attempt lasts:
// the given-up attempt is followed by automatic retries, with no new
// balloon, and the writer goes on by itself once the device is back.
struct Outage {
    const char* name;
    bool killedMidTransfer;
};
void PrintTo(const Outage& o, std::ostream* os) { *os << o.name; }

class DeviceAway : public Relay, public ::testing::WithParamInterface<Outage> {};

TEST_P(DeviceAway, BlockedWriterResumesByItselfOnceTheDeviceIsBack)
{
    const bool killed = GetParam().killedMidTransfer;
    const std::uint16_t port = test::RefusingPort();
    std::optional<test::LoopbackDevice> device;
    if (killed)
        device.emplace(port);
    StartWithPort(port);
    ASSERT_TRUE(OpenClient());
    if (killed) {
        ASSERT_TRUE(WaitPanel(1, "Network: Connected"));
        // The device dies once its connection is no longer brief: one that
        // ends with a reset within a moment of being made is retried without
        // a balloon, and the transfer takes less than that moment.
        test::Pump(TLinkPolicy::BriefConnectionMs + 200);
    }

    const QByteArray data = test::RandomBytes(12 << 20, 21);
    QByteArray before;  // what the device had before it was killed
    int balloons = 0;
    QElapsedTimer away;
    if (!killed)
        away.start();
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        // Dismissed at once, as a user might: a later balloon would show.
        if (Form1->CoolTrayIcon->BalloonShown()) {
            ++balloons;
            Form1->CoolTrayIcon->HideBalloonHint();
        }
        if (killed && !away.isValid() && device->Received().size() >= (2 << 20)) {
            before = device->Received();
            device.reset();
            away.start();
        }
        if (away.isValid() && !device && away.elapsed() > AttemptTimeoutMs + 3000)
            device.emplace(port);
    });
    watch.start(5);
    ASSERT_TRUE(client.Write(data, 90000));  // never left blocked
    const QByteArray tail = data.right(64 << 10);
    ASSERT_TRUE(test::WaitUntil([&] { return device && device->Received().endsWith(tail); }, 30000));
    watch.stop();
    const QByteArray& after = device->Received();
    if (killed) {
        // What the two kernels held when the device died is gone with it;
        // everything the program held arrives, in order.
        EXPECT_TRUE(data.startsWith(before));
        EXPECT_TRUE(data.endsWith(after));
        EXPECT_LE(before.size() + after.size(), data.size());
        EXPECT_GE(before.size() + after.size(), data.size() - (5 << 20));
    } else {
        EXPECT_TRUE(after == data);
    }
    EXPECT_EQ(device->Accepted(), 1);
    EXPECT_EQ(balloons, 1);
    EXPECT_EQ(Panel(1), "Network: Connected");
    EXPECT_TRUE(test::MessageBoxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Outages, DeviceAway,
                         ::testing::Values(Outage{"NotListeningYet", false}, Outage{"KilledMidTransfer", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A device server that turns every connection away at once: the link
// waits between connections as between failed attempts, and hands the
// doomed connections none of the data, which arrives whole once the device
// takes connections again.
TEST_F(Relay, DeviceThatClosesAtOnceGetsFewConnectionsAndLaterAllTheData)
{
    test::LoopbackDevice device;
    device.closeOnAccept = true;
    StartWithPort(device.Port());
    ASSERT_TRUE(OpenClient());  // the open makes the first connection, which the device ends
    ASSERT_TRUE(test::WaitUntil([&] { return device.Accepted() >= 1 && Form1->Bridge->Policy().Life() == TLinkLife::RetryWait; }));

    const QByteArray data = test::RandomBytes(4 << 20, 23);
    int turnedAway = -1;
    QTimer::singleShot(10000, [&] {
        turnedAway = device.Accepted();
        device.closeOnAccept = false;
    });
    ASSERT_TRUE(client.Write(data, 60000));
    ASSERT_TRUE(device.WaitReceived(data.size(), 30000));
    EXPECT_TRUE(device.Received() == data);
    EXPECT_GE(turnedAway, 2);
    EXPECT_LE(turnedAway, 6);
    EXPECT_EQ(device.Accepted(), turnedAway + 1);
    EXPECT_FALSE(Form1->CoolTrayIcon->BalloonShown());
}

// Closing the port ends the session with the device as a serial port's
// close does: what is queued goes out for a bounded time in the
// background, the rest is dropped, and none of it reaches the next device.
TEST_F(Relay, ClosingThePortDrainsWithinTheBoundAndNothingReachesAnotherDevice)
{
    test::LoopbackDevice slow;
    slow.SetReceiveBuffer(64 << 10);
    ASSERT_NO_FATAL_FAILURE(StartConnected(slow));
    slow.paused = true;
    const QByteArray data = test::RandomBytes(8 << 20, 29);
    // The application writes until the port has taken nothing for a while.
    qsizetype written = 0;
    QElapsedTimer refused;
    refused.start();
    while (written < data.size() && refused.elapsed() < 1000) {
        const ssize_t n = ::write(client.Fd(), data.constData() + written, data.size() - written);
        if (n > 0) {
            written += n;
            refused.restart();
        }
        test::Step();
    }
    // The program itself holds data for the device, more than its low mark.
    ASSERT_GT(Form1->ClientSocket1->SendQueueSize() + Form1->VSP1->HeldCount(), TClientSocket::SendLowWater);

    client.Close();
    ASSERT_TRUE(WaitPanel(1, "Network: Not Connected"));
    EXPECT_EQ(Form1->ClientSocket1->LastCloseReason(), TCloseReason::PortClosed);
    EXPECT_EQ(Form1->ClientSocket1->SendQueueSize(), 0);
    EXPECT_EQ(Form1->VSP1->HeldCount(), 0);
    EXPECT_EQ(Form1->ClientSocket1->DrainsRunning(), 1);
    EXPECT_TRUE(test::WaitUntil([] { return Form1->ClientSocket1->DrainsRunning() == 0; }, TClientSocket::DrainBoundMs + 1000));
    slow.paused = false;
    ASSERT_TRUE(slow.WaitDisconnected());
    const QByteArray got = slow.Received();
    EXPECT_TRUE(data.startsWith(got));
    EXPECT_LT(got.size(), written);

    test::LoopbackDevice other;
    Form1->Button2->click();
    Form1->Edit2->setText(QString::number(other.Port()));
    Form1->Button1->click();
    ASSERT_TRUE(OpenClient());
    ASSERT_TRUE(WaitPanel(1, "Network: Connected"));
    ASSERT_TRUE(client.Write("fresh"));
    ASSERT_TRUE(other.WaitReceived(5));
    test::Pump(300);
    EXPECT_EQ(other.Received(), "fresh");
    EXPECT_EQ(slow.Accepted(), 1);
    EXPECT_EQ(slow.Received(), got);
}

// Most device servers serve one client at a time: the next session's
// connection is made only once the last one has drained and ended, and
// what it carries comes after what the last one did.
TEST_F(Relay, ANewSessionWaitsForTheLastConnectionToEnd)
{
    test::LoopbackDevice device;
    device.oneClient = true;
    device.SetReceiveBuffer(16 << 10);
    ASSERT_NO_FATAL_FAILURE(StartConnected(device));
    device.paused = true;
    const QByteArray first = test::RandomBytes(256 << 10, 41);
    ASSERT_TRUE(client.Write(first));
    client.Close();
    ASSERT_TRUE(WaitPanel(1, "Network: Not Connected"));
    ASSERT_TRUE(OpenClient());
    ASSERT_TRUE(client.Write("second"));
    test::Pump(300);
    EXPECT_EQ(device.Accepted(), 1);
    EXPECT_EQ(Panel(1), "Network: Connecting...");
    device.paused = false;
    ASSERT_TRUE(device.WaitReceived(first.size() + 6));
    ASSERT_TRUE(WaitPanel(1, "Network: Connected"));
    EXPECT_TRUE(device.Received() == first + "second");
    EXPECT_EQ(device.Accepted(), 2);
    EXPECT_EQ(device.TurnedAway(), 0);
    test::Pump(100);
    EXPECT_EQ(client.ReadAvailable(), QByteArray());
}

// An application that opens the port again and again while a refused
// attempt waits out its time: the balloon comes 7 s after the attempt
// began, whether the link stays ("Allways connected") or goes with each close.
TEST_F(Relay, OpensDuringAnAttemptKeepItsCountdown)
{
    for (const char* allways : {"1", "0"}) {
        SCOPED_TRACE(allways);
        ASSERT_NO_FATAL_FAILURE(StartWithPort(test::RefusingPort(), QStringLiteral("AllwaysConnected=%1\n").arg(allways)));
        QElapsedTimer since;
        since.start();
        if (!OpenClient())
            FAIL();
        while (!Form1->CoolTrayIcon->BalloonShown() && since.elapsed() < AttemptTimeoutMs + 3000) {
            test::WaitUntil([] { return Form1->CoolTrayIcon->BalloonShown(); }, 2000);
            client.Close();
            if (!OpenClient())
                FAIL();
        }
        EXPECT_TRUE(Form1->CoolTrayIcon->BalloonShown());
        EXPECT_LT(since.elapsed(), AttemptTimeoutMs + 1500);
        client.Close();
        Stop();
    }
}

// Bytes the application has not read yet stay in the port: they keep no
// link open, and the idle close loses none of them.
// An idle close leaves in the port what the application has not read; while
// more waits for it in the connection, the device may have more behind
// that, and the link is not idle.
TEST_F(Relay, IdleCloseLeavesWhatTheApplicationHasNotReadInThePort)
{
    for (const bool more : {false, true}) {
        SCOPED_TRACE(more);
        test::LoopbackDevice device;
        ASSERT_NO_FATAL_FAILURE(StartConnected(device, "AllwaysConnected=0\nIdleDisconnect=1\nDisconnectTimeout=1\n"));
        QByteArray data;
        if (more) {
            data = test::RandomBytes(4 << 20, 43);
            device.SendAsync(data);
        } else {
            // Pieces the port writes on until the pty is full: what the
            // application has not read is all in the port then.
            for (int seed = 0; Form1->VSP1->OutQueued() == 0 && seed < 1000; ++seed) {
                const QByteArray piece = test::RandomBytes(1024, seed);
                device.SendAsync(piece);
                data += piece;
                ASSERT_TRUE(test::WaitUntil([&] { return device.Unsent() == 0; }));
                test::Pump(20);
            }
            ASSERT_GT(Form1->VSP1->OutQueued(), 0);
        }
        QByteArray got;
        if (!more) {
            ASSERT_TRUE(WaitPanel(1, "Network: Not Connected", 6000));
            EXPECT_GT(Form1->VSP1->OutQueued(), 0);
        } else {
            test::Pump(2500);
            EXPECT_EQ(Panel(1), "Network: Connected");
            EXPECT_GT(Form1->ClientSocket1->Socket()->ReceiveLength(), 0);
            got = client.Read(data.size() / 2, 20000);
            EXPECT_TRUE(Form1->ClientSocket1->Active());
        }
        got += client.Read(data.size() - got.size(), 20000);
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
        ASSERT_TRUE(WaitPanel(1, "Network: Not Connected", 6000));
        EXPECT_EQ(Form1->ClientSocket1->LastCloseReason(), TCloseReason::Idle);
        client.Close();
        Stop();
    }
}

// The speed each application sets is the one shown, in the monitor's row
// of its open and in the status bar, and its later changes too, though the
// raw mode has no line events to tell of them.
TEST_F(Relay, EachApplicationsOwnSpeedIsShownAndFollowed)
{
    test::LoopbackDevice device;
    ASSERT_NO_FATAL_FAILURE(StartConnected(device));  // the first application, at 9600
    TTrafficLog& log = Form1->Bridge->Monitor;
    log.Start();
    client.Close();
    ASSERT_TRUE(WaitPanel(0, "Virtual COM: Created"));
    ASSERT_TRUE(client.Open(PortLink()) && client.SetBaud(115200));
    ASSERT_TRUE(client.Write("at 115200"));
    ASSERT_TRUE(device.WaitReceived(9));
    ASSERT_TRUE(WaitPanel(0, "Virtual COM: Connected - 115200 bps"));
    ASSERT_TRUE(client.SetBaud(57600));
    test::Pump(200);
    ASSERT_TRUE(client.Write("at 57600"));
    ASSERT_TRUE(WaitPanel(0, "Virtual COM: Connected - 57600 bps"));
    QStringList rows;
    for (qint64 i = log.FirstLine(); i < log.EndLine(); ++i)
        rows << log.LineText(i);
    const QString all = rows.join(QLatin1Char('\n'));
    // The second application's open, then its line, never the first one's.
    const qsizetype opened = all.indexOf("Port opened by an application");
    EXPECT_GE(opened, 0) << all.toStdString();
    EXPECT_EQ(all.indexOf("Line settings: 9600 bps", opened), -1) << all.toStdString();
    EXPECT_GT(all.indexOf("Line settings: 115200 bps", opened), opened) << all.toStdString();
    EXPECT_GT(all.indexOf("Line settings: 57600 bps", opened), opened) << all.toStdString();
}

TEST_F(Relay, SlowApplicationGetsEverythingTheDeviceSent)
{
    test::LoopbackDevice device;
    ASSERT_NO_FATAL_FAILURE(StartConnected(device));
    const QByteArray data = test::RandomBytes(12 << 20, 5);
    device.SendAsync(data);
    test::Pump(3000);  // the application reads nothing for a while
    EXPECT_GT(device.Unsent(), 0);  // the device was made to wait
    EXPECT_LE(Form1->VSP1->OutQueued(), TConnection::ReceiveChunk);  // one receive at most
    const QByteArray got = client.Read(data.size(), 60000);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

}  // namespace

namespace {

// Slow by nature (the bounds are tens of seconds), so one test: a device
// that goes silent is found dead within the bound, idle or while the
// application writes, and the link comes back once it answers again; a
// device that is alive but reads nothing for longer than the user timeout
// keeps its connection.
TEST_F(Relay, SilentDeviceIsFoundDeadButAStalledOneIsNot)
{
    constexpr int DeadWithin =
        (TClientSocket::KeepIdleS + TClientSocket::KeepIntervalS * TClientSocket::KeepCount) * 1000 + 10000;
    static_assert(TClientSocket::UserTimeoutMs + 10000 <= DeadWithin);
    const QByteArray data = test::RandomBytes(8 << 20, 31);
    for (bool writing : {false, true}) {
        SCOPED_TRACE(writing ? "writing" : "idle");
        test::LoopbackDevice device;
        ASSERT_NO_FATAL_FAILURE(StartConnected(device));
        qsizetype written = 0;
        {
            Silence silence(device.Port());
            ASSERT_TRUE(silence.Ok());
            ASSERT_TRUE(test::WaitUntil(
                [&] {
                    if (writing)
                        written = WriteSome(data, written);
                    return Form1->ClientSocket1->LastCloseReason() == TCloseReason::NoAnswer;
                },
                DeadWithin));
            // With data waiting the next attempt starts at once.
            if (writing) {
                EXPECT_GT(written, TClientSocket::SendHighWater);
                EXPECT_EQ(Panel(1), "Network: Connecting...");
            } else {
                EXPECT_EQ(Panel(1), "Network: Not Connected");
            }
        }
        ASSERT_TRUE(client.Write("later", 30000));
        EXPECT_TRUE(test::WaitUntil([&] { return device.Received().endsWith("later"); }, 30000));
        EXPECT_EQ(device.Accepted(), 2);
        EXPECT_TRUE(test::MessageBoxes().empty());
        client.Close();
        Stop();
    }

    test::DeviceProcess stalled;
    ASSERT_NO_FATAL_FAILURE(StartConnected(stalled));
    stalled.Stop();
    qsizetype written = 0;
    test::WaitUntil(
        [&] {
            written = WriteSome(data, written);
            return false;
        },
        TClientSocket::UserTimeoutMs + 8000);
    // The program's own queues full, megabytes still to write.
    EXPECT_GT(Form1->ClientSocket1->SendQueueSize() + Form1->VSP1->HeldCount(), TClientSocket::SendLowWater);
    EXPECT_EQ(Panel(1), "Network: Connected");
    EXPECT_EQ(Form1->ClientSocket1->LastCloseReason(), TCloseReason::None);
    stalled.Continue();
    ASSERT_TRUE(client.Write(data.mid(written), 60000));
    ASSERT_TRUE(stalled.WaitReceived(data.size(), 60000));
    EXPECT_TRUE(stalled.Received() == data);
    EXPECT_EQ(stalled.Accepted(), 1);
}

}  // namespace
