// The link reaching its device server by name, over IPv6 and over TLS,
// through the real window: a real pty client as the serial application,
// names from a hosts file and a DNS server of the test's own, real
// listeners on 127.0.0.1 and ::1, and real TLS servers (socat's
// openssl-listen, ser2net's ssl accepter) with certificates the test makes.
#include "support/FormFixture.h"
#include "support/ReachPeers.h"

#include "bridge/ScktComp.h"
#include "bridge/TrafficLog.h"
#include "port/VSPortLib_TLB.h"
#include "ui/Unit1.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

const bool namesReady = test::UsePrivateNames("127.0.0.1 localhost devsrv.lab dual.lab\n"
                                              "::1 localhost devsrv6.lab dual.lab\n",
                                              2, &test::PrivateNamesError());

// What the servers present: made once, for every case.
struct Pki {
    // Each Pair is used as a pair of file paths (cert, key) for the servers' options and for
    // Fingerprint. good lists both names and both loopback addresses in its alternative names, so
    // it can pass verification on whichever address the link reaches.
    test::Certificates certs;
    test::Certificates::Pair good, wrongName, selfSigned, client;
    Pki()
    {
        good = certs.Leaf(QStringLiteral("good"), QStringLiteral("devsrv.lab"),
                          QStringLiteral("DNS:devsrv.lab,DNS:devsrv6.lab,IP:127.0.0.1,IP:::1"));
        wrongName = certs.Leaf(QStringLiteral("wrong"), QStringLiteral("elsewhere.lab"), QStringLiteral("DNS:elsewhere.lab"));
        selfSigned = certs.Leaf(QStringLiteral("self"), QStringLiteral("devsrv.lab"), QStringLiteral("DNS:devsrv.lab"),
                                false, true);
        client = certs.Leaf(QStringLiteral("client"), QStringLiteral("tolvane-client"), QStringLiteral("DNS:tolvane-client"));
    }
    // A Leaf that failed leaves its cert path empty. All four pairs are checked before the
    // Certificates object itself, so SetUp stops before any server starts.
    bool Ok() const
    {
        for (const auto* p : {&good, &wrongName, &selfSigned, &client})
            if (p->cert.isEmpty())
                return false;
        return certs.Ok();
    }
};

// Drops what goes to a port over IPv6 while it lives: that address is dead.
class DeadOverIpv6 : public test::NftTable {
public:
    // The nft rule drops TCP to ::1 on this port, so a connect there gets no answer at all instead
    // of a refusal. The table name carries the port so that each device gets its own table.
    explicit DeadOverIpv6(std::uint16_t port)
        : NftTable(QStringLiteral("tolvane_dead6_%1").arg(port), QStringLiteral("ip6 daddr ::1 tcp dport %1 drop;").arg(port))
    {
    }
};

// Drives the real window against real peers. Each test calls Open, exercises the link through the
// pty client, then closes the client and calls Stop before the next case reuses the fixture.
class ReachLink : public FormFixture {
protected:
    // Certificates are made once per suite and shared by every case. TearDownTestSuite deletes and
    // nulls them.
    static void SetUpTestSuite() { pki = new Pki; }
    static void TearDownTestSuite()
    {
        delete pki;
        pki = nullptr;
    }
    void SetUp() override
    {
        FormFixture::SetUp();
        ASSERT_TRUE(namesReady) << test::PrivateNamesError().toStdString();
        ASSERT_TRUE(pki->Ok());
    }

    // A port made toward host:port with the settings given, an application on it.
    void Open(const QString& host, std::uint16_t port, const QString& extra = {})
    {
        // The extra text is appended after the [Settings] keys, so lines such as TLS= land in the
        // same section. The monitor is started before the click so that it records the link's rows
        // from the first attempt. Opening the pty at 9600 and waiting for PortInUse means the link
        // sees an application on the port before the test writes.
        WriteSettings(QStringLiteral("[Settings]\nIP=%1\nPort=%2\nCOM=TestPort\nAllwaysConnected=0\n").arg(host).arg(port) + extra);
        Start();
        Form1->Bridge->Monitor.Start();
        Form1->Button1->click();
        ASSERT_TRUE(FromWordBool(Form1->VSP1->PortExists()));
        ASSERT_TRUE(client.Open(PortLink()) && client.SetBaud(9600));
        ASSERT_TRUE(test::WaitUntil([] { return FromWordBool(Form1->VSP1->PortInUse()); }));
    }
    // Adds TLS with the suite's CA file; more carries further keys such as Protocol=1 or the idle
    // settings.
    static QString Tls(const QString& more = {})
    {
        return QStringLiteral("TLS=1\nTLSCA=%1\n").arg(pki->certs.Ca()) + more;
    }
    static QString MonitorText()
    {
        const TTrafficLog& m = Form1->Bridge->Monitor;
        // EndLine is one past the last line, hence the minus one.
        return m.Text(m.FirstLine(), m.EndLine() - 1);
    }
    // The attempt given up, in words, with no box and nothing for the application.
    void ExpectFailedInWords(const QString& words)
    {
        // The failure must show in four places: panel 1, the monitor, the panel's tooltip and the
        // tray balloon. It must also raise no message box. The final read checks that nothing from
        // the failed attempt reached the application.
        ASSERT_TRUE(WaitPanel(1, "Network: Connection Error", 10000)) << MonitorText().toStdString();
        EXPECT_TRUE(test::MessageBoxes().empty());
        EXPECT_TRUE(MonitorText().contains(words)) << MonitorText().toStdString();
        EXPECT_TRUE(Form1->StatusBar1->Panel(1)->toolTip().contains(words))
            << Form1->StatusBar1->Panel(1)->toolTip().toStdString();
        ASSERT_TRUE(Form1->CoolTrayIcon->BalloonShown());
        EXPECT_TRUE(Form1->CoolTrayIcon->LastBalloon().text.startsWith(QStringLiteral("Unable to connect to device!\n")));
        EXPECT_TRUE(Form1->CoolTrayIcon->LastBalloon().text.contains(words));
        EXPECT_TRUE(client.ReadAvailable().isEmpty());
    }
    // What a file holds.
    static QByteArray Contents(const QString& path)
    {
        QFile f(path);
        // A file that was never created reads as empty, the same as one written with nothing. So
        // the servers' output file needs no separate existence check.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Reads the device's end of a pty until n bytes came.
    static QByteArray ReadDevice(int fd, qsizetype n)
    {
        QByteArray got;
        test::WaitUntil(
            [&] {
                char buf[4096];
                // Drains whatever is readable on each poll. A read that returns zero or less ends
                // the pass, and WaitUntil polls again for up to 60 s. The result may be short, so
                // callers compare it whole.
                for (ssize_t k; (k = ::read(fd, buf, sizeof buf)) > 0;)
                    got.append(buf, k);
                return got.size() >= n;
            },
            60000);
        return got;
    }
    static bool WriteDevice(int fd, const QByteArray& data)
    {
        qsizetype written = 0;
        return test::WaitUntil([&] {
            // A negative write counts as zero bytes, so a full pty is simply retried on the next
            // poll until all the data is out or WaitUntil's default time ends.
            const ssize_t k = ::write(fd, data.constData() + written, size_t(data.size() - written));
            written += std::max<ssize_t>(k, 0);
            return written == data.size();
        });
    }

    // The serial application's end of the pty.
    test::PtyClient client;
    static Pki* pki;
};
Pki* ReachLink::pki = nullptr;

// socat's openssl-listen on loopback in front of `behind`.
std::unique_ptr<test::Child> TlsServer(const test::Certificates::Pair& cert, const QString& behind, std::uint16_t* port,
                                       const QString& options = QStringLiteral("verify=0"))
{
    // StartListening hands in a port and gets back the argv to run. fork gives each connection its
    // own child. behind is socat's second address: PIPE echoes, while SYSTEM:cat writes what
    // arrives into a file. The default verify=0 asks for no client certificate.
    return test::StartListening(
        [&](std::uint16_t p) {
            return QStringList{QStringLiteral("socat"), QStringLiteral("-t5"),
                               QStringLiteral("OPENSSL-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork,cert=%2,key=%3,%4")
                                   .arg(p)
                                   .arg(cert.cert, cert.key, options),
                               behind};
        },
        port);
}

// 0xFF alone, doubled and in runs, with every other byte value.
QByteArray WithFfRuns()
{
    // The literal is split in two so that the hex escape cannot swallow the b and c that follow;
    // the explicit 6 keeps the embedded 0xFF bytes. Under RFC 2217, 0xFF is telnet's IAC, so these
    // runs check the escaping both ways.
    return test::AllBytes(2) + QByteArray(300, '\xff') + QByteArray("a\xff" "b\xff\xff" "c", 6) + test::RandomBytes(70000, 11);
}

TEST_F(ReachLink, ANameWhoseFirstAddressIsDeadConnectsOverTheNextAndTheMonitorShowsEach)
{
    // With ::1 dropped, the link must give up on dual.lab's IPv6 address and connect over
    // 127.0.0.1. The monitor rows checked below show both tries and the address that won.
    test::LoopbackDevice device;
    DeadOverIpv6 dead(device.Port());
    ASSERT_TRUE(dead.Ok());
    ASSERT_NO_FATAL_FAILURE(Open(QStringLiteral("dual.lab"), device.Port()));
    ASSERT_TRUE(client.Write("by name"));
    ASSERT_TRUE(WaitPanel(1, "Network: Connected"));
    // Seven bytes, the length of "by name".
    ASSERT_TRUE(device.WaitReceived(7));
    EXPECT_EQ(device.Received(), QByteArray("by name"));
    const QString rows = MonitorText();
    const QString port = QString::number(device.Port());
    EXPECT_TRUE(rows.contains(QStringLiteral("Link connecting to dual.lab:") + port)) << rows.toStdString();
    EXPECT_TRUE(rows.contains(QStringLiteral("Link trying [::1]:") + port)) << rows.toStdString();
    EXPECT_TRUE(rows.contains(QStringLiteral("Link trying 127.0.0.1:") + port)) << rows.toStdString();
    EXPECT_TRUE(rows.contains(QStringLiteral("Link connected to 127.0.0.1:") + port)) << rows.toStdString();
    EXPECT_TRUE(test::MessageBoxes().empty());
    device.SendAsync("back");
    EXPECT_EQ(client.Read(4), QByteArray("back"));
}

TEST_F(ReachLink, AnIpv6AddressIsReachedWithOrWithoutBrackets)
{
    // A bare address, a bracketed one and a name that resolves only to ::1. In every case the
    // monitor must print the address bracketed. The echo server returns what was written.
    for (const char* host : {"::1", "[::1]", "devsrv6.lab"}) {
        SCOPED_TRACE(host);
        std::uint16_t port = 0;
        const auto server = test::StartListening(
            [&](std::uint16_t p) {
                return QStringList{QStringLiteral("socat"), QStringLiteral("TCP6-LISTEN:%1,bind=[::1],reuseaddr,fork").arg(p),
                                   QStringLiteral("PIPE")};
            },
            &port, true);
        ASSERT_TRUE(server);
        ASSERT_NO_FATAL_FAILURE(Open(QString::fromLatin1(host), port));
        ASSERT_TRUE(client.Write("over six"));
        EXPECT_EQ(client.Read(8), QByteArray("over six"));
        EXPECT_TRUE(MonitorText().contains(QStringLiteral("Link connected to [::1]:%1").arg(port))) << MonitorText().toStdString();
        client.Close();
        // Closing the client and stopping the window end each host's case, so the next one starts
        // with a fresh link.
        Stop();
    }
}

TEST_F(ReachLink, ANameThatDoesNotResolveIsAFailedAttemptInWordsWithoutABox)
{
    // The test's own DNS server answers the lookup, and nowhere.lab is not in the hosts text, so
    // the name does not resolve.
    test::DnsServer dns;
    ASSERT_TRUE(dns.Listening());
    ASSERT_NO_FATAL_FAILURE(Open(QStringLiteral("nowhere.lab"), 4000));
    ASSERT_TRUE(client.Write("held"));
    ASSERT_NO_FATAL_FAILURE(ExpectFailedInWords(QStringLiteral("nowhere.lab")));
    EXPECT_TRUE(MonitorText().contains(QStringLiteral("Link attempt failed: "))) << MonitorText().toStdString();
    // A name that never resolves is recorded as a Timeout close, not as a refusal.
    EXPECT_EQ(Form1->ClientSocket1->LastCloseReason(), TCloseReason::Timeout);
}

TEST_F(ReachLink, TlsCarriesEveryByteBothWaysRawAndRfc2217)
{
    // ser2net's TLS accepter. In the RFC 2217 case it is wrapped in telnet(rfc2217), and the link
    // gets Protocol=1 to match.
    const QString ssl = QStringLiteral("ssl(key=%1,cert=%2)").arg(pki->good.key, pki->good.cert);
    for (bool rfc2217 : {false, true}) {
        SCOPED_TRACE(rfc2217 ? "RFC 2217" : "raw");
        test::Ser2net server(rfc2217 ? QStringLiteral("telnet(rfc2217),") + ssl : ssl);
        ASSERT_TRUE(server.Ok()) << server.Log().toStdString();
        ASSERT_NO_FATAL_FAILURE(Open(QStringLiteral("devsrv.lab"), server.Port(),
                                     Tls(rfc2217 ? QStringLiteral("Protocol=1\n") : QString())));
        const QByteArray up = WithFfRuns();
        ASSERT_TRUE(client.Write(up));
        ASSERT_TRUE(WaitPanel(1, "Network: Connected")) << MonitorText().toStdString();
        const QByteArray atDevice = ReadDevice(server.Device(), up.size());
        EXPECT_TRUE(atDevice == up) << atDevice.size();
        const QByteArray down = WithFfRuns() + test::RandomBytes(50000, 5);
        ASSERT_TRUE(WriteDevice(server.Device(), down));
        const QByteArray atApp = client.Read(down.size());
        EXPECT_TRUE(atApp == down) << atApp.size();
        const QString rows = MonitorText();
        // The monitor shows the negotiated TLS version, the server's CN with its SHA-256
        // fingerprint, and the CA file that verified it.
        EXPECT_TRUE(rows.contains(QStringLiteral("TLS: TLSv1."))) << rows.toStdString();
        EXPECT_TRUE(rows.contains(QStringLiteral("server CN=devsrv.lab (SHA-256 ") + pki->certs.Fingerprint(pki->good.cert)))
            << rows.toStdString();
        EXPECT_TRUE(rows.contains(QStringLiteral("verified by the CA file ") + pki->certs.Ca())) << rows.toStdString();
        if (rfc2217) {
            termios t{};
            // Under RFC 2217, the 9600 baud the application set in Open must reach the device's
            // pty as its output speed.
            EXPECT_TRUE(test::WaitUntil([&] { return ::tcgetattr(server.Device(), &t) == 0 && cfgetospeed(&t) == B9600; }));
        }
        client.Close();
        Stop();
    }
}

TEST_F(ReachLink, MegabytesOverTlsArriveWholeWhileTheQueueFillsAndDrains)
{
    // Faster than ser2net takes them: the link's queue fills and drains
    // again and again, records waiting for the socket at its marks.
    test::Ser2net server(QStringLiteral("ssl(key=%1,cert=%2)").arg(pki->good.key, pki->good.cert));
    ASSERT_TRUE(server.Ok()) << server.Log().toStdString();
    ASSERT_NO_FATAL_FAILURE(Open(QStringLiteral("devsrv.lab"), server.Port(), Tls()));
    // 8 MiB (8 << 20 = 8388608 bytes) with seed 3. Each poll writes whatever the pty takes and
    // reads whatever the device has, so neither side blocks the other. The loop ends when
    // everything has arrived or after 60 s.
    const QByteArray up = test::RandomBytes(8 << 20, 3);
    QByteArray atDevice;
    qsizetype written = 0;
    // The application writes as the port takes it; the device reads as it comes.
    test::WaitUntil(
        [&] {
            const ssize_t n = ::write(client.Fd(), up.constData() + written, size_t(up.size() - written));
            written += std::max<ssize_t>(n, 0);
            char buf[4096];
            for (ssize_t k; (k = ::read(server.Device(), buf, sizeof buf)) > 0;)
                atDevice.append(buf, k);
            return atDevice.size() >= up.size();
        },
        60000);
    EXPECT_EQ(written, up.size());
    EXPECT_EQ(atDevice.size(), up.size());
    EXPECT_TRUE(atDevice == up);
}

TEST_F(ReachLink, AServerThatFailsVerificationGetsNoDataAndItsFingerprintIsShown)
{
    struct Case {
        const char* name;
        const test::Certificates::Pair* cert;
        QString settings;
        const char* words;
    };
    // wrong name presents a certificate for elsewhere.lab. unknown CA presents one not signed by
    // the CA. wrong pin sets no TLSCA and pins the self-signed certificate's fingerprint while the
    // server presents good, so the pin alone decides.
    const Case cases[] = {
        {"wrong name", &pki->wrongName, Tls(), "devsrv.lab"},
        {"unknown CA", &pki->selfSigned, Tls(), "refused"},
        {"wrong pin", &pki->good,
         QStringLiteral("TLS=1\nTLSPin=%1\n").arg(pki->certs.Fingerprint(pki->selfSigned.cert)), "refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString seen = dir.filePath(QStringLiteral("seen"));
        std::uint16_t port = 0;
        const auto server = TlsServer(*c.cert, QStringLiteral("SYSTEM:cat > %1").arg(seen), &port);
        ASSERT_TRUE(server);
        ASSERT_NO_FATAL_FAILURE(Open(QStringLiteral("devsrv.lab"), port, c.settings));
        ASSERT_TRUE(client.Write("secret request"));
        // Each failure names the presented certificate's fingerprint. The seen file must stay
        // empty, so not one byte of the request went past the handshake.
        ASSERT_NO_FATAL_FAILURE(ExpectFailedInWords(pki->certs.Fingerprint(c.cert->cert)));
        EXPECT_TRUE(MonitorText().contains(QLatin1String(c.words))) << MonitorText().toStdString();
        EXPECT_TRUE(Contents(seen).isEmpty());
        // 14 is the length of "secret request": the bytes stay queued for a later attempt.
        EXPECT_EQ(Form1->VSP1->HeldCount(), 14);  // still the application's, for the next attempt
        client.Close();
        Stop();
    }
}

TEST_F(ReachLink, PlainAndTlsDoNotMix)
{
    {
        // TLS toward a plain server: in words, nothing of it reaches the application.
        std::uint16_t port = 0;
        const auto plain = test::StartListening(
            [&](std::uint16_t p) {
                // The plain server speaks first with hello, which the TLS link must report as not
                // TLS, and none of it may reach the application.
                return QStringList{QStringLiteral("socat"), QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(p),
                                   QStringLiteral("SYSTEM:printf hello; cat")};
            },
            &port);
        ASSERT_TRUE(plain);
        ASSERT_NO_FATAL_FAILURE(Open(QStringLiteral("devsrv.lab"), port, Tls()));
        ASSERT_TRUE(client.Write("x"));
        ASSERT_NO_FATAL_FAILURE(ExpectFailedInWords(QStringLiteral("The server did not speak TLS")));
        client.Close();
        Stop();
    }
    {
        // Plain toward a TLS server: it ends the connection; none of its bytes are the device's.
        std::uint16_t port = 0;
        const auto server = TlsServer(pki->good, QStringLiteral("PIPE"), &port);
        ASSERT_TRUE(server);
        // Without TLS, the TCP connect succeeds and the panel shows Connected. The TLS server then
        // ends the connection, and whatever it sent must not reach the application.
        ASSERT_NO_FATAL_FAILURE(Open(QStringLiteral("devsrv.lab"), port));
        ASSERT_TRUE(client.Write("hello\r\n"));
        ASSERT_TRUE(WaitPanel(1, "Network: Connected"));
        ASSERT_TRUE(test::WaitUntil([] { return Form1->Bridge->Monitor.LastCloseReason() != TCloseReason::None; }))
            << MonitorText().toStdString();
        EXPECT_TRUE(client.ReadAvailable().isEmpty());
        EXPECT_TRUE(test::MessageBoxes().empty());
    }
}

TEST_F(ReachLink, AClientCertificateIsSentAndAKeyOthersMayReadIsRefused)
{
    QTemporaryDir dir;
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    ASSERT_TRUE(QFile::copy(pki->client.key, key));
    // The key copy is readable by its owner only, which is the case the link accepts.
    ASSERT_EQ(::chmod(QFile::encodeName(key).constData(), 0600), 0);
    const QString clientSettings = Tls(QStringLiteral("TLSCert=%1\nTLSKey=%2\n").arg(pki->client.cert, key));
    std::uint16_t port = 0;
    // verify=1 with the CA file makes socat require a client certificate signed by that CA. The
    // echo that comes back proves the certificate was sent and accepted.
    const auto server = TlsServer(pki->good, QStringLiteral("PIPE"), &port,
                                  QStringLiteral("verify=1,cafile=%1").arg(pki->certs.Ca()));
    ASSERT_TRUE(server);
    ASSERT_NO_FATAL_FAILURE(Open(QStringLiteral("devsrv.lab"), port, clientSettings));
    ASSERT_TRUE(client.Write("with a certificate"));
    EXPECT_EQ(client.Read(18), QByteArray("with a certificate"));
    EXPECT_TRUE(MonitorText().contains(QStringLiteral("client certificate"))) << MonitorText().toStdString();
    client.Close();
    Stop();

    // Readable by others: refused, in words; the key is never read, shown or stored.
    ASSERT_EQ(::chmod(QFile::encodeName(key).constData(), 0644), 0);
    ASSERT_NO_FATAL_FAILURE(Open(QStringLiteral("devsrv.lab"), port, clientSettings));
    ASSERT_TRUE(client.Write("x"));
    ASSERT_NO_FATAL_FAILURE(ExpectFailedInWords(QStringLiteral("The TLS settings cannot be used")));
    EXPECT_TRUE(MonitorText().contains(key)) << MonitorText().toStdString();
    const QByteArray keyText = Contents(key);
    // The second line of the PEM file is the first line of key material after the header.
    const QByteArray keyBody = keyText.split('\n').value(1);
    ASSERT_FALSE(keyBody.isEmpty());
    EXPECT_FALSE(MonitorText().toLatin1().contains(keyBody));
    EXPECT_FALSE(ReadSettings().toLatin1().contains(keyBody));
}

TEST_F(ReachLink, TheIdleCloseUnderTlsDeliversEverythingAndReadsTheDevicesLastWords)
{
    QTemporaryDir dir;
    const QString seen = dir.filePath(QStringLiteral("seen"));
    std::uint16_t port = 0;
    // The device answers our end with a last line, after our side is shut.
    const auto server =
        TlsServer(pki->good, QStringLiteral("SYSTEM:cat > %1; sleep 0.3; printf tail-after-close").arg(seen), &port);
    ASSERT_TRUE(server);
    ASSERT_NO_FATAL_FAILURE(Open(QStringLiteral("devsrv.lab"), port,
                                 Tls(QStringLiteral("IdleDisconnect=1\nDisconnectTimeout=1\n"))));
    const QByteArray up = WithFfRuns();
    ASSERT_TRUE(client.Write(up));
    ASSERT_TRUE(WaitPanel(1, "Network: Connected"));
    // No traffic for a second: the idle close, and its drain.
    ASSERT_TRUE(WaitPanel(1, "Network: Not Connected", 10000));
    EXPECT_EQ(client.Read(16), QByteArray("tail-after-close"));
    ASSERT_TRUE(test::WaitUntil([&] { return Contents(seen).size() >= up.size(); }));
    // The whole upload must be in the file, so the drain delivered everything written before the
    // idle close.
    EXPECT_TRUE(Contents(seen) == up);
    // Every drain must finish once the connection is gone.
    EXPECT_TRUE(test::WaitUntil([] { return Form1->ClientSocket1->DrainsRunning() == 0; }));
}

}  // namespace
