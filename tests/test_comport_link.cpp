// The RFC 2217 mode through the real window: a real pty client as the
// serial application and a Telnet-speaking device server on loopback.
#include "support/FormFixture.h"
#include "support/TelnetPeer.h"

#include "bridge/ScktComp.h"
#include "port/VSPortLib_TLB.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"

#include <QPushButton>
#include <algorithm>
#include <cerrno>
#include <termios.h>
#include <unistd.h>

namespace {

using test::TelnetPeer;
using Command = TelnetPeer::Command;

// The client's COM-port command codes.
enum : std::uint8_t {
    SetBaud = 1,
    SetDataSize = 2,
    SetParity = 3,
    SetStopSize = 4,
    SetControl = 5,
    SetLineStateMask = 10,
    SetModemStateMask = 11,
    Purge = 12
};
constexpr std::uint8_t Suspend = 108, Resume = 109, NotifyModemState = 107;

QByteArray Bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}
Command Baud(quint32 b) { return {SetBaud, Bytes({int(b >> 24), int(b >> 16 & 0xFF), int(b >> 8 & 0xFF), int(b & 0xFF)})}; }
Command One(std::uint8_t code, int value) { return {code, Bytes({value})}; }

// What every connection opens with: WILL COM-PORT, WILL and DO BINARY, WILL and DO SUPPRESS-GO-AHEAD.
const QByteArray Opening = Bytes({255, 251, 44, 255, 251, 0, 255, 253, 0, 255, 251, 3, 255, 253, 3});

class ComPortLink : public FormFixture {
protected:
    // A port created in the mode with this framing; no application yet.
    void StartWithPort(std::uint16_t port, const QString& framing = "DataBits=7\nParity=E\n")
    {
        WriteDeviceSettings(port, "AllwaysConnected=0\nProtocol=1\n" + framing);
        Start();
        Form1->Button1->click();
        ASSERT_TRUE(FromWordBool(Form1->VSP1->PortExists()));
    }
    void OpenClient()
    {
        ASSERT_TRUE(client.Open(PortLink()));
        ASSERT_TRUE(client.SetBaud(9600));
        ASSERT_TRUE(test::WaitUntil([] { return FromWordBool(Form1->VSP1->PortInUse()); }));
    }
    // The mode's whole start: the server agreed and has every setting.
    void StartAgreed(TelnetPeer& peer, const QString& extra = QString())
    {
        ASSERT_NO_FATAL_FAILURE(StartWithPort(peer.Port(), "DataBits=7\nParity=E\n" + extra));
        ASSERT_NO_FATAL_FAILURE(OpenClient());
        ASSERT_TRUE(WaitPanel(1, "Network: Connected"));
        ASSERT_TRUE(peer.WaitCommands(9));
    }
    // Changes the application's termios as it would: tcgetattr, edit, tcsetattr.
    void SetTermios(speed_t speed, bool twoStopBits)
    {
        termios t{};
        ASSERT_EQ(tcgetattr(client.Fd(), &t), 0);
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        t.c_cflag = twoStopBits ? (t.c_cflag | CSTOPB) : (t.c_cflag & ~tcflag_t(CSTOPB));
        ASSERT_EQ(tcsetattr(client.Fd(), TCSANOW, &t), 0);
    }

    test::PtyClient client;
};

TEST_F(ComPortLink, NegotiatesThenSendsTheSettingsThenTheHeldData)
{
    TelnetPeer peer;
    peer.acknowledge = false;  // the speed is confirmed below, by hand
    ASSERT_NO_FATAL_FAILURE(StartWithPort(peer.Port()));
    ASSERT_NO_FATAL_FAILURE(OpenClient());
    ASSERT_TRUE(client.Write("early"));  // before the server agreed: held
    ASSERT_TRUE(WaitPanel(1, "Network: Connected"));
    ASSERT_TRUE(peer.WaitData(5));

    EXPECT_TRUE(peer.Device().Received().startsWith(Opening));
    const std::vector<Command> settings = {Baud(9600),         One(SetDataSize, 7), One(SetParity, 3),
                                           One(SetStopSize, 1), One(SetControl, 1),  One(SetControl, 8),
                                           One(SetControl, 11),
                                           // the reports the port's modem lines follow
                                           One(SetModemStateMask, 0xff), One(SetLineStateMask, 0x1e)};
    EXPECT_EQ(peer.Commands(), settings);
    EXPECT_EQ(peer.Data(), "early");
    // The settings went before the data.
    const QByteArray& wire = peer.Device().Received();
    EXPECT_LT(wire.lastIndexOf(Bytes({255, 240})), wire.indexOf("early"));
    EXPECT_EQ(Panel(0), "Virtual COM: Connected - 9600 bps");

    peer.SendCommand(100 + SetBaud, Baud(9600).value);
    EXPECT_TRUE(WaitPanel(0, "Virtual COM: Device at 9600 bps"));
    EXPECT_TRUE(test::MessageBoxes().empty());
}

TEST_F(ComPortLink, LaterChangesSendOnlyWhatChangedAndFlushesPurge)
{
    TelnetPeer peer;
    ASSERT_NO_FATAL_FAILURE(StartAgreed(peer));
    ASSERT_TRUE(WaitPanel(0, "Virtual COM: Device at 9600 bps"));

    ASSERT_NO_FATAL_FAILURE(SetTermios(B115200, true));
    ASSERT_TRUE(peer.WaitCommands(11));
    EXPECT_EQ(peer.Commands()[9], Baud(115200));
    EXPECT_EQ(peer.Commands()[10], One(SetStopSize, 2));
    EXPECT_TRUE(WaitPanel(0, "Virtual COM: Device at 115200 bps"));

    // Flushing: the application's input is what the server received from
    // the device (1), its output what goes to the device (2).
    const struct {
        int queue;
        int purge;
    } flushes[] = {{TCIFLUSH, 1}, {TCOFLUSH, 2}, {TCIOFLUSH, 3}};
    std::size_t n = peer.Commands().size();
    for (const auto& f : flushes) {
        SCOPED_TRACE(f.purge);
        ASSERT_EQ(tcflush(client.Fd(), f.queue), 0);
        ASSERT_TRUE(peer.WaitCommands(++n));
        EXPECT_EQ(peer.Commands().back(), One(Purge, f.purge));
    }
    EXPECT_EQ(peer.Commands().size(), n);
}

TEST_F(ComPortLink, EachConnectionNegotiatesAndSendsEverySettingAgain)
{
    TelnetPeer peer;
    ASSERT_NO_FATAL_FAILURE(StartAgreed(peer));
    const std::vector<Command> first = peer.Commands();
    ASSERT_NO_FATAL_FAILURE(SetTermios(B57600, false));
    ASSERT_TRUE(peer.WaitCommands(10));

    peer.Device().CloseClient();
    ASSERT_TRUE(WaitPanel(1, "Network: Not Connected"));
    EXPECT_EQ(Panel(0), "Virtual COM: Connected - 57600 bps");  // nothing confirmed any more
    ASSERT_TRUE(client.Write("again"));
    ASSERT_TRUE(WaitPanel(1, "Network: Connected"));
    ASSERT_TRUE(peer.WaitData(5));
    EXPECT_EQ(peer.Device().Accepted(), 2);
    EXPECT_EQ(peer.Negotiation().right(Opening.size()), Opening);
    std::vector<Command> again = first;
    again[0] = Baud(57600);
    EXPECT_EQ(std::vector<Command>(peer.Commands().begin() + 10, peer.Commands().end()), again);
    EXPECT_EQ(peer.Data(), "again");
}

TEST_F(ComPortLink, EveryByteValueAndRunsOfFFBothWaysWithCommandsSplitAnywhere)
{
    TelnetPeer peer;
    ASSERT_NO_FATAL_FAILURE(StartAgreed(peer));

    const QByteArray up = test::AllBytes(8) + QByteArray(1000, char(0xFF)) + test::AllBytes(1);
    ASSERT_TRUE(client.Write(up));
    ASSERT_TRUE(peer.WaitData(up.size()));
    EXPECT_EQ(peer.Data(), up);
    // Encoded on the wire: each 0xFF doubled.
    EXPECT_TRUE(peer.Device().Received().endsWith(TelnetPeer::Encode(up)));

    // From the device: data with commands in between, sent in pieces cut
    // inside the commands and inside a doubled 0xFF.
    const QByteArray down = test::AllBytes(4) + QByteArray(300, char(0xFF));
    QByteArray wire = TelnetPeer::Encode(down.left(600));
    wire += Bytes({255, 250, 44, NotifyModemState, 0x30, 255, 240});  // a notification
    wire += Bytes({255, 241});                                        // NOP
    wire += Bytes({255, 251, 3});  // WILL SUPPRESS-GO-AHEAD again: already agreed, not answered
    wire += TelnetPeer::Encode(down.mid(600));
    const qsizetype cuts[] = {1, 599, 601, 604, 609, 611, 612, 614, 615};
    qsizetype from = 0;
    for (qsizetype cut : cuts) {
        peer.SendRaw(wire.mid(from, cut - from));
        ASSERT_TRUE(test::WaitUntil([&] { return peer.Device().Unsent() == 0; }));
        test::Pump(20);  // each piece in a read of its own, most of the time
        from = cut;
    }
    peer.SendRaw(wire.mid(from));
    EXPECT_EQ(client.Read(down.size()), down);
    test::Pump(100);
    EXPECT_TRUE(client.ReadAvailable().isEmpty());
}

TEST_F(ComPortLink, SuspendHoldsDataInThePortAndBlocksTheWriterUntilResume)
{
    TelnetPeer peer;
    ASSERT_NO_FATAL_FAILURE(StartAgreed(peer, "IdleDisconnect=1\nDisconnectTimeout=1\n"));
    peer.SendCommand(Suspend, {});
    peer.SendData("s");  // read after the suspension
    ASSERT_EQ(client.Read(1), "s");

    // The application writes until the port stops taking it.
    const QByteArray data = test::RandomBytes(1 << 20, 3);
    qsizetype written = 0;
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            const ssize_t n = ::write(client.Fd(), data.constData() + written, data.size() - written);
            if (n > 0)
                written += n;
            return n < 0 && errno == EAGAIN && Form1->VSP1->HeldCount() >= TVSPortAx::ReadBound;
        },
        20000));
    ASSERT_LT(written, data.size());
    // A link the server holds is not idle: the idle timer ticks and it stays.
    ASSERT_TRUE(test::WaitUntil([] { return Form1->Timer1->RemainingTime() < 300; }));
    ASSERT_TRUE(test::WaitUntil([] { return Form1->Timer1->RemainingTime() > 700; }));
    EXPECT_EQ(Panel(1), "Network: Connected");
    EXPECT_TRUE(peer.Device().Connected());
    EXPECT_TRUE(peer.Data().isEmpty());
    EXPECT_GE(Form1->VSP1->HeldCount(), TVSPortAx::ReadBound);

    peer.SendCommand(Resume, {});
    ASSERT_TRUE(client.Write(data.mid(written)));
    ASSERT_TRUE(peer.WaitData(data.size(), 20000));
    EXPECT_EQ(peer.Data(), data);
}

// What an application wrote and closed before the server agreed goes out
// once it does, within the drain's bound: settings first, then the data
// in the Telnet form.
TEST_F(ComPortLink, WrittenAndClosedBeforeTheServerAgreedGoesOutOnceItDoes)
{
    TelnetPeer peer(TelnetPeer::Answer::Silent);
    ASSERT_NO_FATAL_FAILURE(StartWithPort(peer.Port()));
    ASSERT_NO_FATAL_FAILURE(OpenClient());
    ASSERT_TRUE(peer.Device().WaitConnected());
    const QByteArray line = QByteArray("LINE \xff\xff end\n", 12);
    ASSERT_TRUE(client.Write(line));
    test::Pump(100);
    client.Close();
    ASSERT_TRUE(WaitPanel(1, "Network: Not Connected"));
    test::Pump(300);
    EXPECT_TRUE(peer.Data().isEmpty());
    peer.Agree();
    ASSERT_TRUE(peer.WaitData(line.size(), TClientSocket::DrainBoundMs));
    EXPECT_EQ(peer.Data(), line);
    EXPECT_EQ(peer.Commands().size(), 7u);
    EXPECT_TRUE(peer.Device().Received().endsWith(TelnetPeer::Encode(line)));
    ASSERT_TRUE(peer.Device().WaitDisconnected());
}

// A server that stops reading while the application changes its settings
// and flushes again and again: each setting and each kind of purge waits
// once in the link, the latest, and reaches the server once it reads.
TEST_F(ComPortLink, SettingsAndPurgesWaitingForAServerThatDoesNotReadAreMerged)
{
    TelnetPeer peer;
    peer.Device().SetReceiveBuffer(4 << 10);
    ASSERT_NO_FATAL_FAILURE(StartAgreed(peer));
    peer.Device().paused = true;
    int changes = 0;
    auto change = [&] {
        ASSERT_NO_FATAL_FAILURE(SetTermios(changes % 2 ? B19200 : B38400, false));
        ASSERT_EQ(tcflush(client.Fd(), TCIFLUSH), 0);
        ++changes;
        test::Step();
    };
    // Until the kernel holds all it takes for the server, then on.
    while (Form1->ClientSocket1->SendQueueSize() == 0 && changes < 100000)
        ASSERT_NO_FATAL_FAILURE(change());
    ASSERT_GT(Form1->ClientSocket1->SendQueueSize(), 0);
    const qint64 queued = Form1->ClientSocket1->SendQueueSize();
    for (int i = 0; i < 3000; ++i)
        ASSERT_NO_FATAL_FAILURE(change());
    test::Pump(50);
    EXPECT_LE(Form1->ClientSocket1->SendQueueSize(), queued + 64);
    const quint32 last = (changes - 1) % 2 ? 19200 : 38400;
    peer.Device().paused = false;
    ASSERT_TRUE(test::WaitUntil([&] { return Form1->ClientSocket1->SendQueueSize() == 0; }, 20000));
    test::Pump(200);
    const auto& got = peer.Commands();
    const auto lastBaud = std::find_if(got.rbegin(), got.rend(), [](const Command& c) { return c.code == SetBaud; });
    ASSERT_NE(lastBaud, got.rend());
    EXPECT_EQ(*lastBaud, Baud(last));
    EXPECT_NE(std::find(got.end() - 2, got.end(), One(Purge, 1)), got.end());
    EXPECT_EQ(Panel(1), "Network: Connected");
}

struct Unwilling {
    const char* name;
    TelnetPeer::Answer answer;
};
void PrintTo(const Unwilling& u, std::ostream* os) { *os << u.name; }

class UnwillingServer : public ComPortLink, public ::testing::WithParamInterface<Unwilling> {};

TEST_P(UnwillingServer, IsClosedWithTheErrorAndGetsNothingButTheOpening)
{
    TelnetPeer peer(GetParam().answer);
    ASSERT_NO_FATAL_FAILURE(StartWithPort(peer.Port()));
    ASSERT_NO_FATAL_FAILURE(OpenClient());
    ASSERT_TRUE(client.Write("for the device only"));
    ASSERT_TRUE(peer.Device().WaitConnected());
    EXPECT_EQ(Panel(1), "Network: Connecting...");
    ASSERT_TRUE(WaitPanel(1, "Network: Connection Error", ComPortAnswerMs + 5000));
    ASSERT_TRUE(peer.Device().WaitDisconnected());
    EXPECT_EQ(peer.Device().Received(), Opening);
    EXPECT_EQ(Form1->ClientSocket1->LastCloseReason(), TCloseReason::Timeout);
    ASSERT_TRUE(Form1->CoolTrayIcon->BalloonShown());
    EXPECT_EQ(Form1->CoolTrayIcon->LastBalloon().title, "Connection Error");
    EXPECT_EQ(Form1->CoolTrayIcon->LastBalloon().text, "Unable to connect to device!");
    EXPECT_EQ(Form1->VSP1->HeldCount(), 19);  // kept for a server that agrees
    EXPECT_TRUE(test::MessageBoxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Answers, UnwillingServer,
                         ::testing::Values(Unwilling{"NeverAnswers", TelnetPeer::Answer::Silent},
                                           Unwilling{"Refuses", TelnetPeer::Answer::Refuse}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ComPortLink, ModeOffCarriesRawBytesAndNoLineEvents)
{
    test::LoopbackDevice device;
    WriteDeviceSettings(device.Port(), "AllwaysConnected=0\nProtocol=0\nDataBits=7\nParity=E\n");
    Start();
    Form1->Button1->click();
    ASSERT_NO_FATAL_FAILURE(OpenClient());
    ASSERT_TRUE(WaitPanel(1, "Network: Connected"));
    ASSERT_NO_FATAL_FAILURE(SetTermios(B115200, true));
    ASSERT_EQ(tcflush(client.Fd(), TCIOFLUSH), 0);
    const QByteArray up = test::AllBytes(4) + QByteArray(10, char(0xFF));
    ASSERT_TRUE(client.Write(up));
    ASSERT_TRUE(device.WaitReceived(up.size()));
    test::Pump(100);
    EXPECT_EQ(device.Received(), up);
    const QByteArray down = Opening + test::AllBytes(2);  // Telnet bytes from the device are data too
    device.SendAsync(down);
    EXPECT_EQ(client.Read(down.size()), down);
    // The speed the application set is shown, though nothing is sent of it.
    EXPECT_EQ(Panel(0), "Virtual COM: Connected - 115200 bps");
}

}  // namespace
