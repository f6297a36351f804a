// Reaching a device server by address or name: the connector against real
// loopback listeners, names from a hosts file of the test's own and from a
// DNS server on 127.0.0.1 that answers as each case wants.
#include "platform/Connector.h"
#include "support/ReachPeers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Before main: no thread may exist yet when the namespace is changed.
const bool namesReady = test::UsePrivateNames("127.0.0.1 localhost v4only.lab\n"
                                              "::1 localhost v6only.lab\n"
                                              "::1 devsrv.lab\n"
                                              "127.0.0.1 devsrv.lab\n",
                                              2, &test::PrivateNamesError());

// A listener on 127.0.0.1 or ::1. A blackhole's accept queue is full, so
// the kernel drops the SYNs of further connects: they stay under way.
class Listener {
public:
    Listener(int family, std::uint16_t port = 0, bool blackhole = false) : family_(family)
    {
        fd_ = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (family == AF_INET6)
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_storage a = Address(port);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), Size()) != 0 || ::listen(fd_, blackhole ? 0 : 8) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        socklen_t len = Size();
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
        for (int i = 0; blackhole && i < 3; ++i) {
            const int c = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            const sockaddr_storage to = Address(port_);
            ::connect(c, reinterpret_cast<const sockaddr*>(&to), Size());
            fillers_.push_back(c);
        }
        if (blackhole)
            ::usleep(100 * 1000);
    }
    ~Listener()
    {
        for (const int c : fillers_)
            ::close(c);
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool Ok() const { return fd_ >= 0; }
    std::uint16_t Port() const { return port_; }
    // Connections accepted so far (taken and closed).
    int Accept()
    {
        for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            ::close(c);
            ++accepted_;
        }
        return accepted_;
    }

private:
    sockaddr_storage Address(std::uint16_t port) const
    {
        sockaddr_storage s{};
        if (family_ == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&s);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&s);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            a->sin6_addr = in6addr_loopback;
        }
        return s;
    }
    socklen_t Size() const { return family_ == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

    int family_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    int accepted_ = 0;
    std::vector<int> fillers_;
};

// A port on both loopback addresses: `live4` / `live6` say which of them
// takes connections; one that does not either refuses (nothing listens)
// or, as a blackhole, never answers.
struct BothFamilies {
    BothFamilies(bool live4, bool live6, bool dead6IsBlackhole = false)
    {
        for (int tries = 0; tries < 20 && !ok; ++tries) {
            v4 = std::make_unique<Listener>(AF_INET);
            port = v4->Port();
            if (!live4)
                v4.reset();  // the port stays free a moment: refusals
            if (live6 || dead6IsBlackhole)
                v6 = std::make_unique<Listener>(AF_INET6, port, dead6IsBlackhole && !live6);
            ok = port != 0 && (!v6 || v6->Ok());
        }
    }
    std::unique_ptr<Listener> v4, v6;
    std::uint16_t port = 0;
    bool ok = false;
};

using Rows = std::vector<std::string>;

class ConnectorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(namesReady) << test::PrivateNamesError().toStdString();
        // Look-ups an earlier case left to finish in their threads.
        ASSERT_TRUE(test::WaitUntil([] { return net::Connector::LookupsRunning() == 0; }, 8000));
        connector = std::make_unique<net::Connector>();
        connector->OnResolved = [this](const QStringList& a) { rows.push_back("resolved " + a.join(' ').toStdString()); };
        connector->OnTrying = [this](const QString& a) { rows.push_back("trying " + a.toStdString()); };
        connector->OnAttemptFailed = [this](const QString& a, int err) {
            rows.push_back("failed " + a.toStdString() + " " + std::to_string(err));
        };
        connector->OnConnected = [this](fd::UniqueFd s, const QString& a) {
            rows.push_back("connected " + a.toStdString());
            sock = std::move(s);
            doneAfterMs = clock.elapsed();
        };
        connector->OnFailed = [this](const net::ConnectFailure& f) {
            rows.push_back("no connection");
            failure = f;
            doneAfterMs = clock.elapsed();
        };
    }

    // Starts on the host text; what Start() refused at once is the failure.
    void Start(const char* host, std::uint16_t port)
    {
        clock.start();
        const std::optional<net::HostText> h = net::ParseHost(QString::fromUtf8(host));
        ASSERT_TRUE(h) << host;
        auto setup = [this](int fd) {
            // Before connect: the socket is not connected to anything yet.
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            setupBeforeConnect.push_back(::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0
                                         && errno == ENOTCONN);
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        };
        if (const std::optional<net::ConnectFailure> now = connector->Start(*h, port, setup)) {
            failure = *now;
            startRefused = true;
        }
    }
    bool WaitDone(int ms = 10000)
    {
        return test::WaitUntil([&] { return sock.Valid() || failure || startRefused; }, ms);
    }
    // The rows but the answers, which may come in either order.
    Rows Attempts() const
    {
        Rows out;
        std::copy_if(rows.begin(), rows.end(), std::back_inserter(out),
                     [](const std::string& r) { return r.rfind("resolved", 0) != 0; });
        return out;
    }
    static bool NoDelay(int fd)
    {
        int on = 0;
        socklen_t len = sizeof on;
        return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on == 1;
    }

    std::unique_ptr<net::Connector> connector;
    Rows rows;
    std::vector<bool> setupBeforeConnect;
    fd::UniqueFd sock;
    std::optional<net::ConnectFailure> failure;
    bool startRefused = false;
    QElapsedTimer clock;
    qint64 doneAfterMs = -1;
};

TEST_F(ConnectorTest, DottedIpv4IsOneSocketOneConnectNoLookup)
{
    Listener device(AF_INET);
    Start("127.0.0.1", device.Port());
    EXPECT_EQ(net::Connector::LookupsRunning(), 0);
    EXPECT_TRUE(connector->Busy());
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(rows, Rows{"connected 127.0.0.1:" + std::to_string(device.Port())});
    EXPECT_EQ(setupBeforeConnect, std::vector<bool>{true});
    EXPECT_TRUE(NoDelay(sock.Get()));
    EXPECT_FALSE(connector->Busy());
    EXPECT_TRUE(test::WaitUntil([&] { return device.Accept() == 1; }));

    // Refused: the failure names the address and the system's reason.
    rows.clear();
    setupBeforeConnect.clear();
    sock.Reset();
    const std::uint16_t refusing = test::FreePort();
    Start("127.0.0.1", refusing);
    ASSERT_TRUE(WaitDone());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->stage, net::ConnectFailure::Stage::Connect);
    EXPECT_EQ(failure->error, ECONNREFUSED);
    EXPECT_EQ(failure->text, QStringLiteral("127.0.0.1:%1: Connection refused").arg(refusing));
    EXPECT_EQ(setupBeforeConnect.size(), 1u);
    EXPECT_EQ(net::Connector::LookupsRunning(), 0);
}

TEST_F(ConnectorTest, AConnectUnderWayCanBeTakenOverToFinishElsewhere)
{
    // The device's accept queue is full: the connect stays under way.
    Listener device(AF_INET, 0, true);
    Start("127.0.0.1", device.Port());
    test::Pump(100);
    fd::UniqueFd taken = connector->TakeAttempt();
    ASSERT_TRUE(taken.Valid());
    EXPECT_FALSE(connector->Busy());
    int err = -1;
    socklen_t len = sizeof err;
    ASSERT_EQ(::getsockopt(taken.Get(), SOL_SOCKET, SO_ERROR, &err, &len), 0);
    EXPECT_EQ(err, 0);  // still connecting, nothing failed
    test::Pump(100);
    EXPECT_TRUE(rows.empty());  // nothing more is reported of it
    // Nothing under way: nothing to take.
    EXPECT_FALSE(connector->TakeAttempt().Valid());
}

TEST_F(ConnectorTest, Ipv6LiteralsBareBracketedOrWithAZoneNeedNoLookup)
{
    Listener device(AF_INET6);
    ASSERT_TRUE(device.Ok());
    const std::string port = std::to_string(device.Port());
    for (const char* text : {"::1", "[::1]", "::1%lo", "[::1%1]"}) {
        SCOPED_TRACE(text);
        rows.clear();
        sock.Reset();
        Start(text, device.Port());
        EXPECT_EQ(net::Connector::LookupsRunning(), 0);
        ASSERT_TRUE(WaitDone());
        ASSERT_TRUE(sock.Valid()) << (failure ? failure->text.toStdString() : "");
        EXPECT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows.back().rfind("connected [::1", 0), 0u) << rows.back();
    }
    // A zone that names no interface: refused at once, in words.
    Start("fe80::1%nosuch0", device.Port());
    ASSERT_TRUE(startRefused);
    EXPECT_EQ(failure->error, ENODEV);
    EXPECT_TRUE(failure->text.contains(QStringLiteral("no network interface is named nosuch0")));
}

TEST_F(ConnectorTest, LocalhostFallsThroughToTheFamilyThatListensAtOnce)
{
    {
        // Only IPv4 listens: the IPv6 attempt is refused, and the next
        // address is tried at once, without the 250 ms delay.
        BothFamilies device(true, false);
        ASSERT_TRUE(device.ok);
        const std::string p = std::to_string(device.port);
        Start("localhost", device.port);
        ASSERT_TRUE(WaitDone());
        ASSERT_TRUE(sock.Valid()) << (failure ? failure->text.toStdString() : "");
        EXPECT_EQ(Attempts(), (Rows{"trying [::1]:" + p, "failed [::1]:" + p + " " + std::to_string(ECONNREFUSED),
                                  "trying 127.0.0.1:" + p, "connected 127.0.0.1:" + p}))
            << ::testing::PrintToString(rows);
        EXPECT_LT(doneAfterMs, net::Connector::AttemptDelayMs);
        EXPECT_EQ(setupBeforeConnect, (std::vector<bool>{true, true}));
    }
    {
        rows.clear();
        sock.Reset();
        BothFamilies device(false, true);
        ASSERT_TRUE(device.ok);
        Start("localhost", device.port);
        ASSERT_TRUE(WaitDone());
        ASSERT_TRUE(sock.Valid());
        EXPECT_EQ(rows.back(), "connected [::1]:" + std::to_string(device.port));
        EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const std::string& r) { return r.rfind("trying", 0) == 0; }),
                  1);
    }
    {
        // A name with IPv6 alone.
        rows.clear();
        sock.Reset();
        Listener device(AF_INET6);
        Start("v6only.lab", device.Port());
        ASSERT_TRUE(WaitDone());
        ASSERT_TRUE(sock.Valid()) << (failure ? failure->text.toStdString() : "");
        EXPECT_EQ(rows.back(), "connected [::1]:" + std::to_string(device.Port()));
    }
}

TEST_F(ConnectorTest, ADeadFirstAddressCostsTheAttemptDelayAndNoMore)
{
    // ::1 never answers; 127.0.0.1 takes the connection once tried.
    BothFamilies device(true, false, true);
    ASSERT_TRUE(device.ok);
    const std::string p = std::to_string(device.port);
    Start("devsrv.lab", device.port);
    ASSERT_TRUE(WaitDone());
    ASSERT_TRUE(sock.Valid()) << (failure ? failure->text.toStdString() : "");
    EXPECT_EQ(Attempts(), (Rows{"trying [::1]:" + p, "trying 127.0.0.1:" + p, "connected 127.0.0.1:" + p}))
        << ::testing::PrintToString(rows);
    EXPECT_GE(doneAfterMs, net::Connector::AttemptDelayMs - 5);
    EXPECT_LT(doneAfterMs, 1000);
    // The winner is the only socket left: the attempt at ::1 was closed.
    EXPECT_FALSE(connector->Busy());
}

TEST_F(ConnectorTest, EveryAddressFailingIsOneFailureThatNamesEach)
{
    const std::uint16_t port = test::FreePort();
    Start("devsrv.lab", port);
    ASSERT_TRUE(WaitDone());
    ASSERT_TRUE(failure);
    EXPECT_FALSE(startRefused);  // a name's outcome comes from the loop
    EXPECT_EQ(failure->stage, net::ConnectFailure::Stage::Connect);
    EXPECT_EQ(failure->error, ECONNREFUSED);
    EXPECT_EQ(failure->text, QStringLiteral("no address of devsrv.lab took the connection ([::1]:%1: Connection "
                                            "refused; 127.0.0.1:%1: Connection refused)")
                                 .arg(port));
    EXPECT_FALSE(connector->Busy());
}

TEST_F(ConnectorTest, ResolutionDelayWaitsBrieflyForIpv6AndNeverLongForIt)
{
    test::DnsServer dns;
    ASSERT_TRUE(dns.Listening());
    BothFamilies device(true, true);
    ASSERT_TRUE(device.ok);
    const std::string p = std::to_string(device.port);
    // IPv6 answers within the resolution delay: it goes first.
    dns.names[QStringLiteral("soon6.lab")] = {{"127.0.0.1"}, {"::1"}, 0, 20};
    // IPv6 answers late: IPv4 is tried meanwhile, and wins.
    dns.names[QStringLiteral("late6.lab")] = {{"127.0.0.1"}, {"::1"}, 0, 1500};
    // IPv4 answers late: IPv6 needs no wait for it.
    dns.names[QStringLiteral("late4.lab")] = {{"127.0.0.1"}, {"::1"}, 1500, 0};

    Start("soon6.lab", device.port);
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(rows.back(), "connected [::1]:" + p) << ::testing::PrintToString(rows);

    rows.clear();
    sock.Reset();
    Start("late6.lab", device.port);
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(rows, (Rows{"resolved 127.0.0.1:" + p, "trying 127.0.0.1:" + p, "connected 127.0.0.1:" + p}));
    EXPECT_LT(doneAfterMs, 1000);
    EXPECT_GE(doneAfterMs, net::Connector::ResolutionDelayMs - 5);

    rows.clear();
    sock.Reset();
    Start("late4.lab", device.port);
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(rows, (Rows{"resolved [::1]:" + p, "trying [::1]:" + p, "connected [::1]:" + p}));
    EXPECT_LT(doneAfterMs, 1000);
}

TEST_F(ConnectorTest, AnUnknownNameFailsWithTheResolversReasonWhileTheLoopGoesOn)
{
    test::DnsServer dns;
    ASSERT_TRUE(dns.Listening());
    dns.names[QStringLiteral("no-such-host.invalid")].unknown = true;
    dns.names[QStringLiteral("no-such-host.invalid")].unknownDelayMs = 600;
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(20);
    Start("no-such-host.invalid", 2000);
    EXPECT_FALSE(startRefused);
    EXPECT_TRUE(connector->Busy());
    ASSERT_TRUE(WaitDone(7000));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->stage, net::ConnectFailure::Stage::Resolve);
    EXPECT_EQ(failure->lookupError, EAI_NONAME);
    EXPECT_EQ(failure->text,
              QStringLiteral("the name no-such-host.invalid was not found (Name or service not known)"));
    EXPECT_GE(doneAfterMs, 600);
    EXPECT_LT(doneAfterMs, 1500) << dns.Queries() << " queries";
    // The DNS server itself answers from this loop: the look-up never held it.
    EXPECT_GE(ticks, 600 / 20 / 2);
    EXPECT_TRUE(rows == Rows{"no connection"});
    EXPECT_TRUE(test::WaitUntil([] { return net::Connector::LookupsRunning() == 0; }));
}

TEST_F(ConnectorTest, ASilentNameServerIsEndedByTheCallersBoundAndItsThreadsTouchNothing)
{
    test::DnsServer dns;
    ASSERT_TRUE(dns.Listening());
    dns.names[QStringLiteral("silent.lab")].silent = true;
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(20);
    // The caller's bound (the link's 7 s; shorter here).
    Start("silent.lab", 2000);
    QTimer::singleShot(500, [&] { connector->Cancel(); });
    ASSERT_TRUE(test::WaitUntil([&] { return !connector->Busy(); }, 3000));
    EXPECT_GE(clock.elapsed(), 500);
    EXPECT_GE(ticks, 10);
    EXPECT_EQ(net::Connector::LookupsRunning(), 2);  // still asking, in their threads
    // A connector destroyed while its look-ups run leaves them nothing.
    auto other = std::make_unique<net::Connector>();
    bool called = false;
    other->OnFailed = [&](const net::ConnectFailure&) { called = true; };
    other->OnConnected = [&](fd::UniqueFd, const QString&) { called = true; };
    other->Start(*net::ParseHost(QStringLiteral("silent.lab")), 2000);
    test::Pump(50);
    other.reset();
    // The resolver gives up after its timeout (2 s); nothing is delivered.
    EXPECT_TRUE(test::WaitUntil([] { return net::Connector::LookupsRunning() == 0; }, 8000));
    test::Pump(100);
    EXPECT_TRUE(rows.empty()) << ::testing::PrintToString(rows);
    EXPECT_FALSE(failure);
    EXPECT_FALSE(called);
}

TEST_F(ConnectorTest, ACallbackMayDestroyTheConnectorOrStartItAgain)
{
    BothFamilies device(true, false);
    ASSERT_TRUE(device.ok);
    // Destroyed by the first notice: nothing follows.
    connector->OnTrying = [this](const QString&) {
        rows.push_back("trying");
        connector.reset();
    };
    Start("localhost", device.port);
    test::Pump(400);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), "trying"), 1);
    EXPECT_FALSE(sock.Valid());
    EXPECT_FALSE(failure);

    // Started again from the failure of an attempt: the new work is the
    // one reported.
    connector = std::make_unique<net::Connector>();
    Listener v6(AF_INET6);
    bool restarted = false;
    connector->OnAttemptFailed = [&](const QString&, int) {
        if (!restarted) {
            restarted = true;
            connector->Start(*net::ParseHost(QStringLiteral("::1")), v6.Port());
        }
    };
    connector->OnConnected = [this](fd::UniqueFd s, const QString& a) {
        rows.push_back("connected " + a.toStdString());
        sock = std::move(s);
    };
    rows.clear();
    Start("devsrv.lab", test::FreePort());
    ASSERT_TRUE(test::WaitUntil([&] { return sock.Valid(); }));
    EXPECT_EQ(rows.back(), "connected [::1]:" + std::to_string(v6.Port()));
    test::Pump(300);
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const std::string& r) { return r.rfind("connected", 0) == 0; }),
              1);
}

}  // namespace
