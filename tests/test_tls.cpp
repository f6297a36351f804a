// TLS toward a device server: the codec with the connector over real
// loopback sockets, through the test driver wired as the link will be,
// against socat's openssl-listen and ser2net's ssl accepter (raw and
// RFC 2217 over it), with a CA and certificates the test makes with the
// openssl command line.
#include "bridge/ComPortProtocol.h"
#include "platform/Tls.h"
#include "support/ReachDriver.h"
#include "support/ReachPeers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <cstdlib>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Phase = test::ReachDriver::Phase;

// The names the cases reach are given loopback addresses here, once, before any case runs. SetUp
// asserts the result, so a failure shows its recorded reason in every case instead of letting the
// machine's own resolver decide a name.
const bool namesReady = test::UsePrivateNames("127.0.0.1 localhost devsrv.lab other.lab\n"
                                              "::1 localhost devsrv6.lab\n",
                                              2, &test::PrivateNamesError());

// What the suite's servers present: made once, for every case.
struct Pki {
    // Issues every pair below. Its Ca() names the CA file that cases pass as the only trusted CA.
    test::Certificates certs;
    // Each pair is a certificate path and a key path. A pair whose making failed is left with an
    // empty certificate path, which Ok() looks for.
    test::Certificates::Pair good, wrongName, dnsOnly, expired, selfSigned, client, strangerClient;
    Pki()
    {
        // The names and the two loopback addresses together let `good` verify by name or by
        // address over IPv4 and IPv6. `dnsOnly` keeps the name alone, so reaching it by address
        // must fail.
        const QString san = QStringLiteral("DNS:devsrv.lab,DNS:devsrv6.lab,IP:127.0.0.1,IP:::1");
        good = certs.Leaf(QStringLiteral("good"), QStringLiteral("devsrv.lab"), san);
        wrongName = certs.Leaf(QStringLiteral("wrong"), QStringLiteral("elsewhere.lab"), QStringLiteral("DNS:elsewhere.lab"));
        dnsOnly = certs.Leaf(QStringLiteral("dnsonly"), QStringLiteral("devsrv.lab"), QStringLiteral("DNS:devsrv.lab"));
        // The trailing flags make this one expired and `selfSigned` self-signed, as the refusal
        // cases expect of them.
        expired = certs.Leaf(QStringLiteral("expired"), QStringLiteral("devsrv.lab"), san, true);
        selfSigned = certs.Leaf(QStringLiteral("self"), QStringLiteral("devsrv.lab"), san, false, true);
        // Both client pairs carry the same subject. `strangerClient` is self-signed, so only the
        // signer tells the two apart when a server checks them against the test CA.
        client = certs.Leaf(QStringLiteral("client"), QStringLiteral("tolvane-client"), QStringLiteral("DNS:tolvane-client"));
        strangerClient = certs.Leaf(QStringLiteral("stranger"), QStringLiteral("tolvane-client"),
                                    QStringLiteral("DNS:tolvane-client"), false, true);
    }
    bool Ok() const
    {
        // An empty certificate path in any of the seven pairs means that pair was not made. The
        // issuer's own state is checked after them.
        for (const auto* p : {&good, &wrongName, &dnsOnly, &expired, &selfSigned, &client, &strangerClient})
            if (p->cert.isEmpty())
                return false;
        return certs.Ok();
    }
};

// socat's openssl-listen on loopback, a process for each connection.
struct SocatTls {
    SocatTls(const test::Certificates::Pair& cert, const QString& options, const QString& behind, bool v6 = false)
    {
        // StartListening asks the lambda for the command line for the port it offers and reports
        // the bound port through `port`. It returns no child when no listener came up, and `ok`
        // records that.
        child = test::StartListening(
            [&](std::uint16_t p) {
                // socat asks for a client certificate unless told not to.
                const QString listen =
                    QStringLiteral("OPENSSL-LISTEN:%1,%2,reuseaddr,fork,cert=%3,key=%4,%5")
                        .arg(p)
                        .arg(v6 ? QStringLiteral("pf=ip6,bind=[::1]") : QStringLiteral("bind=127.0.0.1"), cert.cert,
                             cert.key, options.isEmpty() ? QStringLiteral("verify=0") : options);
                // -t 5: what the device still sends after our end gets time to come.
                return QStringList{QStringLiteral("socat"), QStringLiteral("-d"), QStringLiteral("-t5"), listen, behind};
            },
            &port, v6);
        ok = child != nullptr;
    }
    std::unique_ptr<test::Child> child;
    std::uint16_t port = 0;
    bool ok = false;
};

// socat's PIPE address sends back whatever it reads, so a server with Echo behind it returns every
// byte it was sent.
const QString Echo = QStringLiteral("PIPE");

// A plain TCP server on loopback, a process for each connection.
std::unique_ptr<test::Child> PlainServer(const QString& behind, std::uint16_t* port)
{
    // Like SocatTls, but plain TCP on IPv4 loopback and with no certificate, for the cases that
    // mix plain and TLS.
    return test::StartListening(
        [&](std::uint16_t p) {
            return QStringList{QStringLiteral("socat"),
                               QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(p), behind};
        },
        port);
}

class TlsTest : public ::testing::Test {
protected:
    // The certificates are made once for the whole suite and shared by every case.
    // TearDownTestSuite frees them and clears the pointer.
    static void SetUpTestSuite() { pki = new Pki; }
    static void TearDownTestSuite()
    {
        delete pki;
        pki = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(namesReady) << test::PrivateNamesError().toStdString();
        // Stops a case at once when a certificate is missing, rather than letting a server start
        // without its files.
        ASSERT_TRUE(pki->Ok());
    }
    // Load gives null on failure. The error is recorded as a non-fatal expectation and the null is
    // still returned, so the caller's own assertion on the outcome reports too.
    static std::shared_ptr<const tls::Context> Context(tls::Settings s)
    {
        QString error;
        auto c = tls::Context::Load(s, &error);
        EXPECT_TRUE(c) << error.toStdString();
        return c;
    }
    // Trusts the test CA alone, through the CA file and not the system store.
    static std::shared_ptr<const tls::Context> TrustingCa()
    {
        tls::Settings s;
        s.caFile = pki->certs.Ca();
        return Context(s);
    }
    // Opens and waits for the outcome: Up, or Failed with its reason.
    static void Reach(test::ReachDriver& link, const char* host, std::uint16_t port,
                      std::shared_ptr<const tls::Context> context)
    {
        link.Open(QString::fromUtf8(host), port, std::move(context));
        // Waits at most 10 s for any settled phase without asserting which one. Each caller
        // asserts the phase it expects and prints `failure` when it differs.
        test::WaitUntil([&] { return link.phase == Phase::Up || link.phase == Phase::Failed || link.phase == Phase::Closed; },
                        10000);
    }
    // Everything a file holds.
    static QByteArray Contents(const QString& path)
    {
        QFile f(path);
        // An absent or unreadable file reads as empty. The sink checks rely on this: a sink that
        // `cat` never created counts as nothing having reached the device.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    static Pki* pki;
};
Pki* TlsTest::pki = nullptr;

TEST_F(TlsTest, AVerifiedServerCarriesEveryByteBothWaysByNameOrAddressOverEitherFamily)
{
    // One server per address family, both up for the whole loop.
    SocatTls v4(pki->good, {}, Echo), v6(pki->good, {}, Echo, true);
    ASSERT_TRUE(v4.ok && v6.ok);
    const QByteArray data = test::RandomBytes(1 << 20, 7);
    const QString fingerprint = pki->certs.Fingerprint(pki->good.cert);
    ASSERT_FALSE(fingerprint.isEmpty());
    struct Case {
        const char* host;
        std::uint16_t port;
        const char* address;
    };
    // Each family is reached once by name and once by literal address. The IPv6 literal is written
    // in brackets, as the link expects it.
    for (const Case& c : {Case{"devsrv.lab", v4.port, "127.0.0.1"}, Case{"127.0.0.1", v4.port, "127.0.0.1"},
                          Case{"devsrv6.lab", v6.port, "[::1]"}, Case{"[::1]", v6.port, "[::1]"}}) {
        SCOPED_TRACE(c.host);
        test::ReachDriver link;
        Reach(link, c.host, c.port, TrustingCa());
        ASSERT_EQ(link.phase, Phase::Up) << link.failure.toStdString();
        // Compared by prefix only, so whatever the link reports after the address does not matter.
        EXPECT_TRUE(link.address.startsWith(QString::fromLatin1(c.address)));
        EXPECT_EQ(link.facts.version, QStringLiteral("TLSv1.3"));
        EXPECT_FALSE(link.facts.cipher.isEmpty());
        EXPECT_EQ(link.facts.subject, QStringLiteral("CN=devsrv.lab"));
        EXPECT_EQ(link.facts.issuer, QStringLiteral("CN=Tolvane Test CA"));
        EXPECT_EQ(link.facts.fingerprint, fingerprint);
        // The verifier is named in words together with the CA file's path.
        EXPECT_EQ(link.facts.verifiedBy, QStringLiteral("the CA file ") + pki->certs.Ca());
        EXPECT_FALSE(link.facts.clientCertificate);
        // In pieces of every size up to more than a record.
        for (qsizetype at = 0, n = 1; at < data.size(); at += n, n = n * 3 % 40009 + 1)
            ASSERT_TRUE(link.Send(data.mid(at, n)));
        // The pieces above come from n = n*3 % 40009 + 1: 1, 4, 13, 40, …, 9841, 29524, then 8555.
        // They range from one byte to well past the 16384 bytes a record holds, and `mid` cuts the
        // last piece at the end of the data. The echo of the full 1 MiB is then awaited for up to
        // 20 s.
        ASSERT_TRUE(link.WaitReceived(data.size(), 20000)) << link.received.size();
        EXPECT_TRUE(link.received == data);
    }
}

TEST_F(TlsTest, ACodedRecordIsWholeAndComesAtOnce)
{
    SocatTls server(pki->good, {}, Echo);
    ASSERT_TRUE(server.ok);
    test::ReachDriver link;
    Reach(link, "devsrv.lab", server.port, TrustingCa());
    ASSERT_EQ(link.phase, Phase::Up) << link.failure.toStdString();
    // The link's own codec. Records it codes here carry its sequence numbers, so each goes onto
    // the wire in the order it was coded, between sends made by the link itself.
    tls::Session& session = *link.Session();
    // One record for each call up to MaxRecord, at once: nothing waits
    // for more (TLS 1.3 with AES-GCM: 5 bytes of header, 1 of type, 16 of tag).
    for (const qsizetype n : {qsizetype(1), qsizetype(8), tls::Session::MaxRecord}) {
        QByteArray wire;
        ASSERT_TRUE(session.Encrypt(QByteArray(n, 'x'), wire));
        // For n = 8 the record is 30 bytes: the 5-byte header, the 8 bytes, 1 byte of type and 16
        // of tag.
        ASSERT_EQ(wire.size(), n + 22);
        // 23 is the TLS content type for application data, which every TLS 1.3 record carries on
        // the outside.
        EXPECT_EQ(static_cast<unsigned char>(wire[0]), 23);
        // The length field in bytes 3 and 4 counts everything after the header: for n = 8 that is
        // 25.
        EXPECT_EQ((static_cast<unsigned char>(wire[3]) << 8 | static_cast<unsigned char>(wire[4])), n + 17);
        link.SendWire(wire);
    }
    QByteArray wire;
    // MaxRecord*2 + 5 bytes need three records, two full and one of 5 bytes, each adding its own
    // 22.
    ASSERT_TRUE(session.Encrypt(QByteArray(tls::Session::MaxRecord * 2 + 5, 'y'), wire));
    EXPECT_EQ(wire.size(), tls::Session::MaxRecord * 2 + 5 + 3 * 22);
    link.SendWire(wire);
    // The x records hold 1 + 8 + MaxRecord bytes and the y records 2*MaxRecord + 5, which adds to
    // this total.
    const qsizetype total = 1 + 8 + tls::Session::MaxRecord * 3 + 5;
    ASSERT_TRUE(link.WaitReceived(total));
    EXPECT_TRUE(link.received == QByteArray(1 + 8 + tls::Session::MaxRecord, 'x')
                                     + QByteArray(tls::Session::MaxRecord * 2 + 5, 'y'));
    // Once every echo is decoded, no part of a record may be left waiting in the codec.
    EXPECT_FALSE(session.HoldsInput());
}

// The codec alone over a socket the test reads itself: every record the
// server sends is fed in two parts, and the first part gives nothing and
// is held.
TEST_F(TlsTest, APartOfARecordGivesNothingAndIsHeldUntilTheRestComes)
{
    SocatTls server(pki->good, {}, Echo);
    ASSERT_TRUE(server.ok);
    net::Connector connector;
    fd::UniqueFd sock;
    connector.OnConnected = [&](fd::UniqueFd s, const QString&) { sock = std::move(s); };
    // The socket goes to the address, while the session below is given the name. Verification is
    // then of devsrv.lab, as a link reaching the name would do it.
    connector.Start(*net::ParseHost(QStringLiteral("127.0.0.1")), server.port);
    ASSERT_TRUE(test::WaitUntil([&] { return sock.Valid(); }));
    tls::Session session(TrustingCa(), *net::ParseHost(QStringLiteral("devsrv.lab")));
    QByteArray out, plain, wire;
    // Start writes the client's first flight into `out`. The first pump sends it.
    session.Start(out);
    // Stays true only while every record's first part produced no plaintext and was held, and its
    // second part left nothing held.
    bool held = true;
    qsizetype records = 0;
    // Sends what the codec wrote, reads what came and feeds whole records
    // in two parts; true once `want` plaintext bytes came out.
    auto pump = [&](qsizetype want) {
        // 500 rounds, each waiting at most 20 ms for input, bound one pump to about 10 s.
        for (int rounds = 0; rounds < 500; ++rounds) {
            if (!out.isEmpty()) {
                // A partial send removes only what went out. The rest is sent in the next round.
                const fd::IoResult w = fd::Send(sock.Get(), out.constData(), out.size());
                if (w.kind == fd::IoResult::Done)
                    out.remove(0, w.count);
            }
            pollfd p{sock.Get(), POLLIN, 0};
            if (::poll(&p, 1, 20) == 1) {
                char buf[65536];
                const fd::IoResult r = fd::Recv(sock.Get(), buf, sizeof buf);
                if (r.kind == fd::IoResult::Done && r.count > 0)
                    wire.append(buf, r.count);
            }
            while (wire.size() >= 5) {
                // The record's full size is its 5-byte header plus the length field in bytes 3 and
                // 4. Until that much has come, the loop breaks and waits for more.
                const qsizetype size = 5 + (static_cast<unsigned char>(wire[3]) << 8 | static_cast<unsigned char>(wire[4]));
                if (wire.size() < size)
                    break;
                const qsizetype before = plain.size();
                // Down to the header alone, for the shortest records.
                const qsizetype cut = std::min<qsizetype>(size - 1, 10);
                session.Feed(wire.constData(), cut, plain, out);
                const bool partHeld = plain.size() == before && session.HoldsInput();
                session.Feed(wire.constData() + cut, size - cut, plain, out);
                // Anything the codec writes in answer goes into `out` and is sent in the next
                // round.
                held = held && partHeld && !session.HoldsInput();
                wire.remove(0, size);
                ++records;
            }
            // pump(0) returns as soon as the handshake is established. pump(12) also needs the 12
            // echoed bytes decoded.
            if (session.CurrentState() == tls::Session::State::Established && plain.size() >= want)
                return true;
            if (session.CurrentState() == tls::Session::State::Failed)
                return false;
        }
        return false;
    };
    ASSERT_TRUE(pump(0)) << session.Error().toStdString();
    // The coded record is appended to `out` after anything still unsent, so the order of records
    // is kept.
    ASSERT_TRUE(session.Encrypt(QByteArray("split record"), out));
    ASSERT_TRUE(pump(12)) << session.Error().toStdString();
    EXPECT_EQ(plain, QByteArray("split record"));
    EXPECT_TRUE(held);
    // Tickets count as records, so the count is a lower bound rather than an exact figure.
    EXPECT_GE(records, 3);  // the server's flight, its ticket(s), the echo
}

TEST_F(TlsTest, AServerThatFailsVerificationFailsInWordsAndGetsNoData)
{
    struct Case {
        const char* name;
        const test::Certificates::Pair* cert;
        const char* host;
        bool systemStore;  // the system's trusted certificates, which do not hold the test CA
        const char* why;
    };
    const Case cases[] = {
        {"wrong name", &pki->wrongName, "devsrv.lab", false, "it is not made out to devsrv.lab"},
        {"wrong address", &pki->dnsOnly, "127.0.0.1", false, "it is not made out to the address 127.0.0.1"},
        {"expired", &pki->expired, "devsrv.lab", false, "it expired on Jan  2 00:00:00 2020 GMT"},
        {"self-signed", &pki->selfSigned, "devsrv.lab", false, "it is self-signed; name the CA file"},
        {"unknown CA", &pki->good, "devsrv.lab", true, "no trusted certificate vouches for it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory per case holds the sink and serves as the empty certificate store.
        QTemporaryDir dir;
        const QString sink = dir.filePath(QStringLiteral("received"));
        // Whatever the server passes on is appended to the sink file, so an empty sink means no
        // byte reached the device.
        SocatTls server(*c.cert, {}, QStringLiteral("SYSTEM:cat >>%1").arg(sink));
        ASSERT_TRUE(server.ok);
        // A system store that holds no certificate at all, for every case
        // where one is used: the machine's own must not decide a test.
        qputenv("SSL_CERT_FILE", QFile::encodeName(dir.filePath(QStringLiteral("none.pem"))));
        qputenv("SSL_CERT_DIR", QFile::encodeName(dir.path()));
        tls::Settings s;
        if (!c.systemStore)
            s.caFile = pki->certs.Ca();
        test::ReachDriver link;
        Reach(link, c.host, server.port, Context(s));
        // Cleared only after Reach returns, so the empty store is in place both while the context
        // loads and during the handshake.
        qunsetenv("SSL_CERT_FILE");
        qunsetenv("SSL_CERT_DIR");
        ASSERT_EQ(link.phase, Phase::Failed);
        EXPECT_TRUE(link.failure.startsWith(QStringLiteral("The server's certificate was refused: ")))
            << link.failure.toStdString();
        EXPECT_TRUE(link.failure.contains(QString::fromUtf8(c.why))) << link.failure.toStdString();
        // The certificate offered is named, for the user to compare and pin.
        EXPECT_TRUE(link.failure.contains(QStringLiteral("SHA-256 ") + pki->certs.Fingerprint(c.cert->cert)))
            << link.failure.toStdString();
        // After a refusal, a send is refused too. The pause then gives the server time to write
        // anything that did pass before the sink is read.
        EXPECT_FALSE(link.Send("secret"));
        test::Pump(200);
        EXPECT_TRUE(Contents(sink).isEmpty());
    }
}

TEST_F(TlsTest, APinnedCertificateIsTrustedForItselfAndAnyOtherIsNot)
{
    // The self-signed pair, which the test CA does not vouch for.
    SocatTls server(pki->selfSigned, {}, Echo);
    ASSERT_TRUE(server.ok);
    // Not pinned: refused, with the fingerprint the user pins next.
    test::ReachDriver first;
    Reach(first, "devsrv.lab", server.port, TrustingCa());
    ASSERT_EQ(first.phase, Phase::Failed);
    // The fingerprint the server offered stays readable on a session that failed, so the user can
    // be shown what to pin.
    ASSERT_TRUE(first.Session()->OfferedFingerprint());
    const QString offered = tls::FingerprintText(*first.Session()->OfferedFingerprint());
    EXPECT_EQ(offered, pki->certs.Fingerprint(pki->selfSigned.cert));
    EXPECT_TRUE(first.failure.contains(offered));

    // Pinned as openssl prints it, in lower case without colons too; the
    // pin stands for the name and the chain: reached by address, too.
    for (QString pin : {offered, offered.toLower().remove(QLatin1Char(':'))}) {
        // other.lab resolves to loopback, but no name in the certificate covers it. Its success
        // shows that under a pin neither the name nor the chain is checked.
        for (const char* host : {"devsrv.lab", "127.0.0.1", "other.lab"}) {
            SCOPED_TRACE(host);
            tls::Settings s;
            s.pin = pin;
            test::ReachDriver link;
            Reach(link, host, server.port, Context(s));
            ASSERT_EQ(link.phase, Phase::Up) << link.failure.toStdString();
            EXPECT_EQ(link.facts.verifiedBy, QStringLiteral("the pinned fingerprint"));
            EXPECT_EQ(link.facts.fingerprint, offered);
            ASSERT_TRUE(link.Send("pinned"));
            ASSERT_TRUE(link.WaitReceived(6));
        }
    }
    // Another certificate under the pin, even one the CA vouches for.
    SocatTls other(pki->good, {}, Echo);
    ASSERT_TRUE(other.ok);
    tls::Settings s;
    s.pin = offered;
    // The CA is named too, and it would accept `good`. The refusal shows that the pin decides over
    // the CA.
    s.caFile = pki->certs.Ca();
    test::ReachDriver link;
    Reach(link, "devsrv.lab", other.port, Context(s));
    ASSERT_EQ(link.phase, Phase::Failed);
    EXPECT_TRUE(link.failure.contains(QStringLiteral("it is not the pinned certificate (TLSPin ") + offered))
        << link.failure.toStdString();
    EXPECT_TRUE(link.failure.contains(pki->certs.Fingerprint(pki->good.cert)));
}

TEST_F(TlsTest, AServerBelowTls12IsRefusedInWords)
{
    // The server is capped at TLS 1.1, and SECLEVEL=0 lets its OpenSSL still offer that version.
    SocatTls server(pki->good, QStringLiteral("verify=0,max-version=TLS1.1,ciphers=DEFAULT@SECLEVEL=0"), Echo);
    ASSERT_TRUE(server.ok);
    test::ReachDriver link;
    Reach(link, "devsrv.lab", server.port, TrustingCa());
    ASSERT_EQ(link.phase, Phase::Failed);
    EXPECT_EQ(link.failure, QStringLiteral("The server speaks no TLS version Tolvane accepts (1.2 or later)."));
}

TEST_F(TlsTest, TheSystemsTrustedCertificatesVerifyWhenNoCaFileIsNamed)
{
    SocatTls server(pki->good, {}, Echo);
    ASSERT_TRUE(server.ok);
    // OpenSSL's system store, pointed at the test CA as a system would hold it.
    qputenv("SSL_CERT_FILE", QFile::encodeName(pki->certs.Ca()));
    auto context = Context({});
    // Cleared before connecting: the case expects the store to be taken while the context loads
    // and kept by the context after that.
    qunsetenv("SSL_CERT_FILE");
    test::ReachDriver link;
    Reach(link, "devsrv.lab", server.port, context);
    ASSERT_EQ(link.phase, Phase::Up) << link.failure.toStdString();
    EXPECT_EQ(link.facts.verifiedBy, QStringLiteral("the system's trusted certificates"));
}

TEST_F(TlsTest, AClientCertificateIsSentWhenTheServerAsksAndItsRefusalIsTold)
{
    // Both versions are run, since each asks for a client certificate in its own handshake and
    // both must report the outcome.
    for (const char* version : {"TLS1.3", "TLS1.2"}) {
        SCOPED_TRACE(version);
        QTemporaryDir dir;
        const QString sink = dir.filePath(QStringLiteral("received"));
        // With verify=1 and the CA file, socat demands a client certificate signed by the test CA.
        const QString options =
            QStringLiteral("verify=1,cafile=%1,max-version=%2").arg(pki->certs.Ca(), QString::fromLatin1(version));
        SocatTls server(pki->good, options, Echo);
        // The same demand in front of a sink, to show that no refused attempt lets data through.
        SocatTls sinkServer(pki->good, options, QStringLiteral("SYSTEM:cat >>%1").arg(sink));
        ASSERT_TRUE(server.ok && sinkServer.ok);
        tls::Settings s;
        s.caFile = pki->certs.Ca();
        {
            // None: the server says so, and nothing was taken for sent.
            test::ReachDriver link;
            Reach(link, "devsrv.lab", sinkServer.port, Context(s));
            ASSERT_EQ(link.phase, Phase::Failed);
            EXPECT_TRUE(link.failure.contains(QStringLiteral("client certificate"))) << link.failure.toStdString();
            EXPECT_FALSE(link.Send("secret"));
        }
        {
            // One the server's CA did not sign.
            tls::Settings stranger = s;
            stranger.certFile = pki->strangerClient.cert;
            stranger.keyFile = pki->strangerClient.key;
            test::ReachDriver link;
            Reach(link, "devsrv.lab", sinkServer.port, Context(stranger));
            ASSERT_EQ(link.phase, Phase::Failed);
            EXPECT_TRUE(link.failure.contains(QStringLiteral("refused our client certificate")))
                << link.failure.toStdString();
        }
        // Checked after both refusals, giving the server time to pass on anything that slipped
        // through.
        test::Pump(200);
        EXPECT_TRUE(Contents(sink).isEmpty());
        {
            // `s` now carries the pair the test CA signed, so the echo server accepts it.
            s.certFile = pki->client.cert;
            s.keyFile = pki->client.key;
            test::ReachDriver link;
            Reach(link, "devsrv.lab", server.port, Context(s));
            ASSERT_EQ(link.phase, Phase::Up) << link.failure.toStdString();
            // Adding 3 skips "TLS": "TLS1.2" gives "1.2" and so "TLSv1.2".
            EXPECT_EQ(link.facts.version, QStringLiteral("TLSv") + QString::fromLatin1(version + 3));
            EXPECT_TRUE(link.facts.clientCertificate);
            EXPECT_TRUE(link.facts.Text().endsWith(QStringLiteral(", client certificate sent")));
            ASSERT_TRUE(link.Send("with a certificate"));
            // 18 is the length of "with a certificate".
            ASSERT_TRUE(link.WaitReceived(18));
        }
    }
}

TEST_F(TlsTest, TheIdleCloseSendsCloseNotifyShutsItsSideAndReadsTheDevicesLastWords)
{
    // The device answers our end with a last line, then ends its own.
    // Its answer comes a moment later, after our side is shut.
    SocatTls server(pki->good, {}, QStringLiteral("SYSTEM:cat >/dev/null; sleep 0.3; printf tail-after-close"));
    ASSERT_TRUE(server.ok);
    test::ReachDriver link;
    Reach(link, "devsrv.lab", server.port, TrustingCa());
    ASSERT_EQ(link.phase, Phase::Up) << link.failure.toStdString();
    ASSERT_TRUE(link.Send("last request"));
    // Drains for at most 5 s. The events below show whether the side was shut or the bound reset
    // the connection.
    link.CloseAndDrain(5000);
    // Our close_notify is sent while the server's is still awaited, and that shows as Closing.
    EXPECT_EQ(link.Session()->CurrentState(), tls::Session::State::Closing);
    EXPECT_FALSE(link.Send("too late"));
    // 6 s is longer than the 5 s drain bound, so an end forced by that bound would also be seen
    // within the wait.
    ASSERT_TRUE(link.WaitPhase(Phase::Closed, 6000)) << link.failure.toStdString();
    EXPECT_EQ(link.received, QByteArray("tail-after-close"));
    EXPECT_TRUE(link.peerCloseNotify);
    EXPECT_TRUE(link.events.contains(QStringLiteral("drain: sending side shut")));
    EXPECT_FALSE(link.events.contains(QStringLiteral("drain: bound reached, reset")));
    EXPECT_EQ(link.Session()->EndText(), QStringLiteral("The server ended its TLS session (close_notify)."));
}

TEST_F(TlsTest, PlainAndTlsDoNotMixAndFailQuicklyInWords)
{
    {
        // TLS toward a plain server that greets first. (socat reads escapes
        // and quotes in the command itself: a plain one keeps sh's syntax.)
        std::uint16_t port = 0;
        const auto plain = PlainServer(QStringLiteral("SYSTEM:printf hello; cat"), &port);
        // The listener, held for the whole block so the connection stays open.
        ASSERT_TRUE(plain);
        test::ReachDriver link;
        Reach(link, "devsrv.lab", port, TrustingCa());
        ASSERT_EQ(link.phase, Phase::Failed);
        EXPECT_TRUE(link.failure.startsWith(QStringLiteral("The server did not speak TLS (it began with the bytes 68 65 6c")))
            << link.failure.toStdString();
        // Nothing the plain server sent may reach the device side as data.
        EXPECT_TRUE(link.received.isEmpty());
        // Failed on the first bytes, not by waiting for the server's end:
        // the server keeps the connection open for ever.
        EXPECT_FALSE(link.peerEnded);
    }
    {
        // TLS toward a plain server that echoes: our own ClientHello comes back.
        std::uint16_t port = 0;
        // PIPE echoes, so our own ClientHello comes back as the server's first bytes.
        const auto plain = PlainServer(Echo, &port);
        ASSERT_TRUE(plain);
        test::ReachDriver link;
        Reach(link, "devsrv.lab", port, TrustingCa());
        ASSERT_EQ(link.phase, Phase::Failed);
        EXPECT_TRUE(link.failure.startsWith(QStringLiteral("The TLS handshake failed ("))) << link.failure.toStdString();
        EXPECT_TRUE(link.received.isEmpty());
        EXPECT_FALSE(link.peerEnded);
    }
    SocatTls server(pki->good, {}, Echo);
    ASSERT_TRUE(server.ok);
    {
        // Plain toward TLS: the server drops what is no TLS, silently.
        test::ReachDriver link;
        // An empty context opens a plain connection, which counts as Up as soon as it connects.
        Reach(link, "devsrv.lab", server.port, {});
        ASSERT_EQ(link.phase, Phase::Up);
        ASSERT_TRUE(link.Send("hello\r\n"));
        // It ends the connection, or resets it for what it left unread.
        ASSERT_TRUE(test::WaitUntil([&] { return link.phase != Phase::Up; }));
        // Either outcome is accepted, since whether the server ends or resets depends on what it
        // left unread.
        EXPECT_TRUE(link.peerEnded || link.failure.contains(QStringLiteral("reset"))) << link.failure.toStdString();
        EXPECT_TRUE(link.received.isEmpty());
    }
    {
        // Plain toward TLS, the server answering with an alert (its reply
        // to bytes that pass for a record): never the device's data.
        test::ReachDriver link;
        Reach(link, "devsrv.lab", server.port, {});
        ASSERT_EQ(link.phase, Phase::Up);
        // Five header bytes followed by the five bytes of "hello", so the server reads them as a
        // record and answers in TLS.
        ASSERT_TRUE(link.Send(QByteArray::fromHex("1603010005") + "hello"));
        ASSERT_TRUE(link.WaitPhase(Phase::Failed));
        // Reported as a plain link meeting a TLS server, not as device data.
        EXPECT_EQ(link.failure, QStringLiteral("The server speaks TLS: turn TLS on for it."));
        EXPECT_TRUE(link.received.isEmpty());
    }
}

TEST_F(TlsTest, Ser2netsSslAccepterCarriesRawBytesAndRfc2217OverTls)
{
    // The same `good` pair the socat cases use, so verification against the test CA is the same.
    const QString ssl = QStringLiteral("ssl(key=%1,cert=%2)").arg(pki->good.key, pki->good.cert);
    {
        test::Ser2net server(ssl);
        ASSERT_TRUE(server.Ok()) << server.Log().toStdString();
        test::ReachDriver link;
        Reach(link, "devsrv.lab", server.Port(), TrustingCa());
        ASSERT_EQ(link.phase, Phase::Up) << link.failure.toStdString();
        EXPECT_EQ(link.facts.subject, QStringLiteral("CN=devsrv.lab"));
        // The bytes go to the device as they are, over the raw accepter.
        const QByteArray toDevice = test::AllBytes(64);
        ASSERT_TRUE(link.Send(toDevice));
        QByteArray atDevice;
        ASSERT_TRUE(test::WaitUntil([&] {
            char buf[4096];
            // Each WaitUntil round reads until read stops giving bytes, then checks whether all 64
            // came.
            for (ssize_t n; (n = ::read(server.Device(), buf, sizeof buf)) > 0;)
                atDevice.append(buf, n);
            return atDevice.size() >= toDevice.size();
        }));
        EXPECT_TRUE(atDevice == toDevice);
        const QByteArray fromDevice = test::RandomBytes(100000, 3);
        qsizetype written = 0;
        ASSERT_TRUE(test::WaitUntil([&] {
            // A partial write advances `written` by what went out. A failed write (-1) counts as
            // nothing and is tried again in the next round.
            const ssize_t n = ::write(server.Device(), fromDevice.constData() + written, fromDevice.size() - written);
            written += std::max<ssize_t>(n, 0);
            return written == fromDevice.size();
        }));
        // 100000 random bytes from the device must all arrive, in order, through TLS.
        ASSERT_TRUE(link.WaitReceived(fromDevice.size()));
        EXPECT_TRUE(link.received == fromDevice);
    }
    {
        // The RFC 2217 option in front of the same ssl accepter, so telnet runs inside TLS.
        test::Ser2net server(QStringLiteral("telnet(rfc2217),") + ssl);
        ASSERT_TRUE(server.Ok()) << server.Log().toStdString();
        test::ReachDriver link;
        Reach(link, "devsrv.lab", server.Port(), TrustingCa());
        ASSERT_EQ(link.phase, Phase::Up) << link.failure.toStdString();
        TComPortProtocol telnet;
        QByteArray out, data;
        // Start writes our opening negotiation into `out`, which goes to the server inside TLS.
        telnet.Start(out);
        ASSERT_TRUE(link.Send(out));
        qsizetype decoded = 0;
        // `decoded` marks how much of `received` has been given to the decoder already, so each
        // byte is decoded exactly once. The answers the protocol produces are sent back at once.
        auto decode = [&] {
            QByteArray answers;
            telnet.Decode(link.received.mid(decoded), data, answers);
            decoded = link.received.size();
            if (!answers.isEmpty())
                link.Send(answers);
        };
        ASSERT_TRUE(test::WaitUntil([&] {
            decode();
            // Nothing else is sent until the COM-port option is agreed.
            return telnet.ComPort() == TComPortState::Agreed;
        }));
        out.clear();
        // SetBaudRate writes the request into `out`, which was cleared so nothing already sent
        // goes out again.
        TComPortProtocol::SetBaudRate(19200, out);
        ASSERT_TRUE(link.Send(out));
        ASSERT_TRUE(test::WaitUntil([&] {
            decode();
            termios t{};
            // The speed is read from the device's line settings, so it passes only if the request
            // crossed TLS and ser2net applied it.
            return ::tcgetattr(server.Device(), &t) == 0 && cfgetospeed(&t) == B19200;
        })) << "the line speed set inside TLS never reached the device";
        // Data with 0xFF in it both ways.
        ASSERT_TRUE(link.Send(TComPortProtocol::EncodeData(QByteArray("\xff to device", 11))));
        QByteArray atDevice;
        ASSERT_TRUE(test::WaitUntil([&] {
            char buf[256];
            for (ssize_t n; (n = ::read(server.Device(), buf, sizeof buf)) > 0;)
                atDevice.append(buf, n);
            return atDevice.size() >= 11;
        }));
        // The 0xFF byte, which is telnet's command byte, must reach the device as a single data
        // byte.
        EXPECT_EQ(atDevice, QByteArray("\xff to device", 11));
        // The device's 0xFF must likewise come out of the decoder as data, in `data`.
        ASSERT_EQ(::write(server.Device(), "\xff from device", 13), 13);
        ASSERT_TRUE(test::WaitUntil([&] {
            decode();
            return data.size() >= 13;
        }));
        EXPECT_EQ(data, QByteArray("\xff from device", 13));
    }
}

TEST_F(TlsTest, SettingsThatCannotBeUsedAreRefusedInWordsBeforeAnyConnection)
{
    QTemporaryDir dir;
    // Writes `text` to a fresh file in the temporary directory, sets its mode and returns its
    // path.
    auto write = [&](const char* name, const QByteArray& text, QFile::Permissions mode) {
        const QString path = dir.filePath(QString::fromLatin1(name));
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(text);
        f.close();
        QFile::setPermissions(path, mode);
        return path;
    };
    const QFile::Permissions owner = QFile::ReadOwner | QFile::WriteOwner;
    const QByteArray key = Contents(pki->client.key);
    // Mode 0644 is readable by anyone, 0640 by the group: Load must refuse both.
    const QString open = write("open.key", key, owner | QFile::ReadGroup | QFile::ReadOther);
    const QString groupOnly = write("group.key", key, owner | QFile::ReadGroup);
    const QString others = write("others.key", key, owner);
    // A gid of -1 leaves the group unchanged. The file then belongs to another user with mode
    // 0600, so only its owner is wrong, and the case needs rights to change an owner.
    ASSERT_EQ(::chown(QFile::encodeName(others).constData(), test::UnprivilegedUid, static_cast<gid_t>(-1)), 0);
    const QString notPem = write("notpem.pem", "no certificate here\n", owner);
    const QString locked = dir.filePath(QStringLiteral("locked.key"));
    // The client key encrypted with a passphrase. Load gets no passphrase, so it must refuse the
    // key.
    ASSERT_TRUE(test::RunProgram({QStringLiteral("openssl"), QStringLiteral("pkey"), QStringLiteral("-in"), pki->client.key,
                                  QStringLiteral("-aes256"), QStringLiteral("-passout"), QStringLiteral("pass:secret"),
                                  QStringLiteral("-out"), locked}));
    QFile::setPermissions(locked, owner);

    struct Case {
        const char* name;
        tls::Settings settings;
        QString why;
    };
    const QString cert = pki->client.cert;
    // The settings are written in the order CA file, pin, certificate, key.
    const Case cases[] = {
        {"open to all", {{}, {}, cert, open}, QStringLiteral("The key file %1 is open to others (mode 0644)").arg(open)},
        {"open to the group", {{}, {}, cert, groupOnly}, QStringLiteral("is open to others (mode 0640)")},
        {"not the user's", {{}, {}, cert, others},
         QStringLiteral("The key file %1 is not yours (it belongs to user %2)").arg(others).arg(test::UnprivilegedUid)},
        {"missing key", {{}, {}, cert, dir.filePath(QStringLiteral("none.key"))}, QStringLiteral("cannot be read: No such file")},
        {"a directory", {{}, {}, cert, dir.path()}, QStringLiteral("is not a file")},
        {"passphrase", {{}, {}, cert, locked}, QStringLiteral("protected by a passphrase")},
        {"not its key", {{}, {}, cert, pki->good.key}, QStringLiteral("does not belong to the certificate")},
        {"key alone", {{}, {}, {}, pki->client.key}, QStringLiteral("needs both")},
        {"certificate alone", {{}, {}, cert, {}}, QStringLiteral("needs both")},
        {"certificate not PEM", {{}, {}, notPem, pki->client.key}, QStringLiteral("holds no certificate Tolvane can use")},
        {"no CA file", {dir.filePath(QStringLiteral("none.pem")), {}, {}, {}}, QStringLiteral("does not exist")},
        {"CA file not PEM", {notPem, {}, {}, {}}, QStringLiteral("The CA file %1 holds no certificate").arg(notPem)},
        {"bad pin", {{}, QStringLiteral("AB:CD"), {}, {}}, QStringLiteral("TLSPin: A pinned fingerprint is")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        // Each case must fail at load time, before any connection, and give a reason containing
        // `why`.
        EXPECT_FALSE(tls::Context::Load(c.settings, &error));
        EXPECT_TRUE(error.contains(c.why)) << error.toStdString();
        // No secret is ever part of a reason.
        EXPECT_FALSE(error.contains(QStringLiteral("PRIVATE KEY")));
    }
    // The same key, the user's own and closed to others, is taken.
    EXPECT_TRUE(Context({{}, {}, cert, pki->client.key}));
}

}  // namespace
