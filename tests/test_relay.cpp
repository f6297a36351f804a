// The network side of the main window through the real window: a real pty
// client as the serial application and a real loopback device server.
#include "support/FormFixture.h"

#include "bridge/ScktComp.h"
#include "port/VSPortLib_TLB.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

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
    void StartConnected(test::LoopbackDevice& device, const QString& extra = "AllwaysConnected=0\n")
    {
        StartWithPort(device.Port(), extra);
        ASSERT_TRUE(OpenClient());
        ASSERT_TRUE(WaitPanel(1, "Network: Connected"));
        ASSERT_TRUE(device.WaitConnected());
    }

    test::PtyClient client;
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
    EXPECT_EQ(RxTotal, up.size());
}

TEST_F(Relay, DataWrittenDuringTheAttemptIsFlushedWhenTheDeviceAccepts)
{
    test::LoopbackDevice device(0, /*blackhole=*/true);
    StartWithPort(device.Port());
    ASSERT_TRUE(OpenClient());
    ASSERT_TRUE(WaitPanel(1, "Network: Connecting..."));
    EXPECT_EQ(ConnectPending, 100);
    const QByteArray data = test::AllBytes(2);
    ASSERT_TRUE(client.Write(data));
    ASSERT_TRUE(test::WaitUntil([] { return RxTotal == 512; }));
    EXPECT_EQ(Form1->VSP1->HeldCount(), 512);  // held in the port, not read
    device.Open();                             // the next SYN gets through
    ASSERT_TRUE(WaitPanel(1, "Network: Connected", 6500));
    ASSERT_TRUE(device.WaitReceived(data.size()));
    EXPECT_EQ(device.Received(), data);
    EXPECT_EQ(RxTotal, 512);  // the flush gives the total back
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
    EXPECT_EQ(ConnectPending, 0);
    EXPECT_EQ(ClientSocket1->LastCloseReason(), TCloseReason::Timeout);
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

TEST_F(Relay, AddressThatIsNotDottedIsRefusedAtOnceAndTimesOut)
{
    WriteSettings("IP=localhost\nPort=4000\nCOM=TestPort\nAllwaysConnected=0\n");
    Start();
    Form1->Button1->click();
    ASSERT_TRUE(OpenClient());
    ASSERT_TRUE(test::WaitUntil([] { return !test::MessageBoxes().empty(); }));
    EXPECT_EQ(test::MessageBoxes()[0].text, "Windows socket error: Invalid argument (22), on API 'connect'");  // ends in a quote: no full stop
    EXPECT_EQ(Panel(1), "Network: Not Connected");
    EXPECT_EQ(ConnectPending, 100);
    ASSERT_TRUE(WaitPanel(1, "Network: Connection Error", 9000));
    EXPECT_TRUE(Form1->CoolTrayIcon->BalloonShown());
    EXPECT_EQ(ConnectPending, 0);
}

TEST_F(Relay, EmptyAddressHoldsTheData)
{
    WriteSettings("IP=\nPort=4000\nCOM=TestPort\nAllwaysConnected=0\n");
    Start();
    Form1->Button1->click();
    ASSERT_TRUE(OpenClient());
    ASSERT_TRUE(WaitPanelStartsWith(0, "Virtual COM: Connected"));
    EXPECT_EQ(Panel(1), "Network: Not Connected");
    EXPECT_EQ(ConnectPending, 100);
    EXPECT_FALSE(Form1->Timer2->Enabled());
    ASSERT_TRUE(client.Write("held"));
    ASSERT_TRUE(test::WaitUntil([] { return RxTotal == 4; }));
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
        EXPECT_EQ(ConnectPending, 100);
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
        if (ticked) {
            ASSERT_TRUE(WaitPanel(1, "Network: Not Connected", 4000));
            EXPECT_EQ(ClientSocket1->LastCloseReason(), TCloseReason::Idle);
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
        EXPECT_FALSE(ClientSocket1->Active());
        EXPECT_EQ(ClientSocket1->LastCloseReason(), reset ? TCloseReason::Reset : TCloseReason::PeerClosed);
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
        maxQueued = std::max(maxQueued, ClientSocket1->SendQueueSize());
    });
    watch.start(5);
    ASSERT_TRUE(client.Write(data, 60000));
    ASSERT_TRUE(device.WaitReceived(data.size(), 60000));
    EXPECT_TRUE(device.Received() == data);
    // Neither side grew with the amount: the application was made to wait.
    EXPECT_LE(maxHeld, TVSPortAx::ReadBound + (1 << 20));
    EXPECT_LE(maxQueued, TClientSocket::SendHighWater + TVSPortAx::ReadBound + (1 << 20));
}

TEST_F(Relay, SlowApplicationGetsEverythingTheDeviceSent)
{
    test::LoopbackDevice device;
    ASSERT_NO_FATAL_FAILURE(StartConnected(device));
    const QByteArray data = test::RandomBytes(12 << 20, 5);
    device.SendAsync(data);
    test::Pump(3000);  // the application reads nothing for a while
    EXPECT_GT(device.Unsent(), 0);  // the device was made to wait
    EXPECT_LE(Form1->VSP1->OutQueued(), TVSPortAx::OutHighWater + (8 << 20));
    const QByteArray got = client.Read(data.size(), 60000);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

}  // namespace
