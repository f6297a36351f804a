// The TCP client link against real loopback peers made with plain sockets.
#include "bridge/ScktComp.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* Loopback = "127.0.0.1";

sockaddr_in LoopbackAddr(std::uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A plain socket on 127.0.0.1 with a kernel-chosen port; listening unless
// told otherwise (a bound socket that does not listen refuses connects).
class Peer {
public:
    explicit Peer(bool listening = true, int backlog = 16, int rcvbuf = 0)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in sa = LoopbackAddr(0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        if (listening)
            ::listen(fd_, backlog);
        SetNonBlocking(fd_);
    }
    ~Peer()
    {
        for (int c : conns_)
            ::close(c);
        ::close(fd_);
    }
    std::uint16_t Port() const { return port_; }

    // Waits for one connection (the event loop runs meanwhile); -1 if none.
    int Accept(int ms = 5000)
    {
        int c = -1;
        test::WaitUntil([&] { return (c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0; }, ms);
        if (c >= 0)
            conns_.push_back(c);
        return c;
    }
    // A connection of our own that fills a backlog-0 queue.
    int Fill()
    {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = LoopbackAddr(port_);
        ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        conns_.push_back(c);
        return c;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> conns_;
};

// Reads until `n` bytes came or the peer closed, running the loop meanwhile.
QByteArray ReadBytes(int fd, qsizetype n, int ms = 10000)
{
    QByteArray out;
    char buf[65536];
    test::WaitUntil(
        [&] {
            const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0)
                out.append(buf, r);
            return out.size() >= n || r == 0;
        },
        ms);
    return out;
}

void WriteAll(int fd, const QByteArray& data)
{
    qsizetype off = 0;
    test::WaitUntil([&] {
        const ssize_t r = ::send(fd, data.constData() + off, data.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0)
            off += r;
        return off == data.size();
    });
}

bool PeerSeesEof(int fd)
{
    char c;
    return test::WaitUntil([&] { return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0; });
}

void ResetFromPeer(int fd)
{
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
}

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
    void SetUp() override
    {
        test::ClearBoxes();
        link = std::make_unique<TClientSocket>();
        events.clear();
        activeSeen.clear();
        queueAtWrite.clear();
        received.clear();
        reads = 0;
        dropErrors = true;
        auto note = [this](const char* name) {
            return [this, name](TObject*, TCustomWinSocket*) {
                events.push_back(name);
                activeSeen.push_back(link->Active());
            };
        };
        link->OnConnecting = note("connecting");
        link->OnConnect = note("connect");
        link->OnDisconnect = note("disconnect");
        link->OnWrite = [this](TObject*, TCustomWinSocket*) {
            events.push_back("write");
            queueAtWrite.push_back(link->SendQueueSize());
        };
        link->OnRead = [this](TObject*, TCustomWinSocket* s) {
            ++reads;
            received += s->ReceiveText();
        };
        link->OnError = [this](TObject*, TCustomWinSocket*, TErrorEvent kind, int& code) {
            events.push_back(std::string("error ") + KindName(kind) + " " + std::to_string(code));
            if (dropErrors)
                code = 0;
        };
    }

    void Target(std::uint16_t port, const QString& address = QString::fromLatin1(Loopback))
    {
        link->SetAddress(address);
        link->SetPort(port);
    }

    // Opens to the peer and returns the server side of the connection.
    int Connect(Peer& peer)
    {
        Target(peer.Port());
        link->Open();
        const int conn = peer.Accept();
        EXPECT_GE(conn, 0);
        EXPECT_TRUE(test::WaitUntil([&] { return link->Active(); }));
        return conn;
    }

    bool Has(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }

    std::unique_ptr<TClientSocket> link;
    Events events;
    std::vector<bool> activeSeen;
    std::vector<qint64> queueAtWrite;
    QByteArray received;
    int reads = 0;
    bool dropErrors = true;
};

TEST_F(ClientSocketTest, ConnectsCarriesEveryByteBothWaysAndClosesInsideTheCall)
{
    Peer peer;
    Target(peer.Port());
    EXPECT_FALSE(link->Active());
    link->Open();
    EXPECT_EQ(events, Events{"connecting"});  // raised inside Open()
    const int conn = peer.Accept();
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(test::WaitUntil([&] { return link->Active(); }));
    EXPECT_EQ(events, (Events{"connecting", "connect"}));

    const QByteArray out = test::AllBytes(64);
    EXPECT_EQ(link->Socket()->SendText(out), out.size());
    EXPECT_EQ(ReadBytes(conn, out.size()), out);

    const QByteArray in = test::AllBytes(64);
    WriteAll(conn, in);
    EXPECT_TRUE(test::WaitUntil([&] { return received.size() >= in.size(); }));
    EXPECT_EQ(received, in);

    link->Socket()->Close(TCloseReason::Deleted);
    EXPECT_EQ(events, (Events{"connecting", "connect", "disconnect"}));
    EXPECT_EQ(activeSeen, (std::vector<bool>{false, true, false}));
    EXPECT_FALSE(link->Active());
    EXPECT_TRUE(PeerSeesEof(conn));

    link->Socket()->Close(TCloseReason::Deleted);  // no socket: nothing
    EXPECT_EQ(events.size(), 3u);
    EXPECT_TRUE(test::MessageBoxes().empty());
}

TEST_F(ClientSocketTest, RefusedConnectRaisesErrorAndLeavesADeadSocket)
{
    struct Case {
        bool drop;
        std::vector<std::string> boxes;
    };
    for (const Case& c : {Case{true, {}}, Case{false, {"Asynchronous socket error 111."}}}) {
        SCOPED_TRACE(c.drop);
        SetUp();
        dropErrors = c.drop;
        Peer closed(false);
        Target(closed.Port());
        link->Open();
        ASSERT_TRUE(test::WaitUntil([&] { return events.size() >= 2; }));
        test::Pump(300);  // nothing may follow, and nothing may spin
        EXPECT_EQ(events, (Events{"connecting", "error connect 111"}));
        EXPECT_FALSE(link->Active());
        std::vector<std::string> boxes;
        for (const auto& b : test::MessageBoxes())
            boxes.push_back(b.text.toStdString());
        EXPECT_EQ(boxes, c.boxes);
        link->Socket()->Close(TCloseReason::Deleted);  // the failed attempt's socket still exists
        EXPECT_EQ(events.back(), "disconnect");
    }
}

TEST_F(ClientSocketTest, PendingAttemptClosesWithEventAndReopenReplacesIt)
{
    Peer peer(true, 0);
    peer.Fill();  // the queue is full: further SYNs are dropped
    test::Pump(100);
    Target(peer.Port());
    link->Open();
    test::Pump(500);
    EXPECT_EQ(events, Events{"connecting"});
    link->Socket()->Close(TCloseReason::Deleted);
    EXPECT_EQ(events, (Events{"connecting", "disconnect"}));

    link->Open();
    link->Open();  // the first attempt goes, with its event, before the second
    EXPECT_EQ(events, (Events{"connecting", "disconnect", "connecting", "disconnect", "connecting"}));
    ASSERT_GE(peer.Accept(), 0);  // the filler: room for the retried SYN
    ASSERT_TRUE(test::WaitUntil([&] { return link->Active(); }, 15000));
    EXPECT_GE(peer.Accept(), 0);
    test::Pump(300);
    EXPECT_EQ(std::count(events.begin(), events.end(), "connect"), 1);
    EXPECT_EQ(peer.Accept(200), -1);
}

TEST_F(ClientSocketTest, PeerOrderlyCloseAfterDataDisconnects)
{
    Peer peer;
    const int conn = Connect(peer);
    WriteAll(conn, "tail");
    ::shutdown(conn, SHUT_WR);
    ASSERT_TRUE(test::WaitUntil([&] { return Has("disconnect"); }));
    EXPECT_EQ(received, "tail");
    EXPECT_EQ(events, (Events{"connecting", "connect", "disconnect"}));
    EXPECT_EQ(activeSeen.back(), false);
    EXPECT_FALSE(link->Active());
    EXPECT_TRUE(PeerSeesEof(conn));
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
            Peer peer;
            ResetFromPeer(Connect(peer));
            std::string kind = "disconnect";
            int result = 0;
            try {
                if (via == Via::Send) {
                    kind = "send";
                    result = link->Socket()->SendText("lost?");
                } else if (via == Via::Receive) {
                    kind = "receive";
                    result = link->Socket()->ReceiveText().size();
                }
                EXPECT_TRUE(drop || via == Via::Notice) << "no error";
            } catch (const ESocketError& e) {
                EXPECT_FALSE(drop);
                EXPECT_EQ(e.Message, "Asynchronous socket error 104");
            }
            ASSERT_TRUE(test::WaitUntil([&] { return Has("disconnect"); }));
            EXPECT_EQ(events, (Events{"connecting", "connect", "error " + kind + " 104", "disconnect"}));
            EXPECT_EQ(activeSeen.back(), false);
            EXPECT_FALSE(link->Active());
            if (via == Via::Send) {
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

TEST_F(ClientSocketTest, SlowReaderGetsEverySentByteInOrder)
{
    Peer peer(true, 16, 64 << 10);
    const int conn = Connect(peer);
    constexpr int Chunks = 12;
    const QByteArray chunk = test::RandomBytes(1 << 20, 7);
    QByteArray all;
    for (int i = 0; i < Chunks; ++i) {
        QByteArray piece = chunk;
        piece[0] = static_cast<char>(i);  // each chunk differs: order shows
        all += piece;
        EXPECT_EQ(link->Socket()->SendText(piece), piece.size());
        EXPECT_LE(link->SendQueueSize(), all.size());
    }
    EXPECT_GT(link->SendQueueSize(), TClientSocket::SendHighWater);

    QByteArray got;
    char buf[16384];
    test::WaitUntil(
        [&] {
            const ssize_t r = ::recv(conn, buf, sizeof buf, MSG_DONTWAIT);  // small bites
            if (r > 0)
                got.append(buf, r);
            return got.size() >= all.size() || r == 0;
        },
        60000);
    EXPECT_TRUE(got == all);
    EXPECT_EQ(link->SendQueueSize(), 0);
    ASSERT_TRUE(test::WaitUntil([&] { return Has("write"); }));
    for (qint64 q : queueAtWrite)
        EXPECT_LE(q, TClientSocket::SendLowWater);
}

TEST_F(ClientSocketTest, BytesLeftQueuedGoOutFirstOnTheNextConnection)
{
    Peer peer(true, 16, 64 << 10);
    link->Socket()->SendText("early ");  // no link yet: kept
    int conn = Connect(peer);
    EXPECT_EQ(ReadBytes(conn, 6), "early ");

    const QByteArray big = test::RandomBytes(12 << 20, 3);
    link->Socket()->SendText(big);
    ASSERT_GT(link->SendQueueSize(), 0);
    ResetFromPeer(conn);
    ASSERT_TRUE(test::WaitUntil([&] { return !link->Active(); }));
    const qint64 left = link->SendQueueSize();
    ASSERT_GT(left, 0);

    conn = Connect(peer);
    link->Socket()->SendText("new");
    EXPECT_TRUE(ReadBytes(conn, left + 3, 60000) == big.right(left) + "new");
}

TEST_F(ClientSocketTest, EmptyAddressIsALookupErrorWithoutConnecting)
{
    Target(9, QString());
    link->Open();
    EXPECT_EQ(events, (Events{"error lookup 89", "disconnect"}));
    EXPECT_FALSE(link->Active());
}

TEST_F(ClientSocketTest, RefusalsAtOnceThrowTheirText)
{
    struct Case {
        const char* address;
        std::int32_t port;
        const char* text;
        Events events;
    };
    const Case cases[] = {
        {"localhost", 5000, "Windows socket error: Invalid argument (22), on API 'connect'", {"connecting", "disconnect"}},
        {"127.0.0.1.5", 5000, "Windows socket error: Invalid argument (22), on API 'connect'", {"connecting", "disconnect"}},
        {"127.0.0.1", 0, "'0' is not a valid port number", {}},
        {"127.0.0.1", 70000, "'70000' is not a valid port number", {}},
        {"127.0.0.1", -1, "'-1' is not a valid port number", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address + std::string(":") + std::to_string(c.port));
        SetUp();
        link->SetAddress(QString::fromLatin1(c.address));
        link->SetPort(c.port);
        try {
            link->Open();
            ADD_FAILURE() << "no error";
        } catch (const ESocketError& e) {
            EXPECT_EQ(e.Message.toStdString(), c.text);
        }
        EXPECT_EQ(events, c.events);
        EXPECT_FALSE(link->Active());
        link->Socket()->Close(TCloseReason::Deleted);  // nothing left to close
        EXPECT_EQ(events, c.events);
    }

    // No socket to be had: refused before any event.
    SetUp();
    Target(5000);
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    const int lowest = ::dup(0);
    ::close(lowest);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ::setrlimit(RLIMIT_NOFILE, &tight);
    try {
        link->Open();
        ADD_FAILURE() << "no error";
    } catch (const ESocketError& e) {
        EXPECT_EQ(e.Message, "Can't create new socket");
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(events.empty());
}

TEST_F(ClientSocketTest, WhileActiveOpenDoesNothingAndTargetIsFixed)
{
    Peer peer;
    const int conn = Connect(peer);
    link->Open();
    link->SetActive(true);
    EXPECT_EQ(peer.Accept(300), -1);
    EXPECT_EQ(events, (Events{"connecting", "connect"}));

    const QString busy = "Can't change value while socket is active";
    EXPECT_NO_THROW(link->SetAddress(QString::fromLatin1(Loopback)));
    EXPECT_NO_THROW(link->SetPort(peer.Port()));
    for (auto change : std::vector<std::function<void()>>{[&] { link->SetAddress("127.0.0.2"); },
                                                          [&] { link->SetPort(peer.Port() + 1); }}) {
        try {
            change();
            ADD_FAILURE() << "no error";
        } catch (const ESocketError& e) {
            EXPECT_EQ(e.Message, busy);
        }
    }
    EXPECT_EQ(link->Address(), Loopback);
    EXPECT_EQ(link->Port(), peer.Port());
    EXPECT_TRUE(link->Active());

    link->SetActive(false);
    EXPECT_EQ(events.back(), "disconnect");
    EXPECT_TRUE(PeerSeesEof(conn));
    link->SetPort(1234);
    EXPECT_EQ(link->Port(), 1234);
}

TEST_F(ClientSocketTest, PausedReadingRaisesNothingUntilResumed)
{
    Peer peer;
    const int conn = Connect(peer);
    link->SetReadPaused(true);
    WriteAll(conn, "abc");
    test::Pump(300);
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(link->Socket()->ReceiveLength(), 3);
    link->SetReadPaused(false);
    EXPECT_TRUE(test::WaitUntil([&] { return received == "abc"; }));
}

TEST_F(ClientSocketTest, HandlerMayDeleteTheLinkAndDestructionRaisesNothing)
{
    Peer peer;
    int conn = Connect(peer);
    link->OnRead = [this](TObject*, TCustomWinSocket*) { link.reset(); };
    WriteAll(conn, "x");
    ASSERT_TRUE(test::WaitUntil([&] { return !link; }));
    EXPECT_TRUE(PeerSeesEof(conn));
    EXPECT_EQ(events, (Events{"connecting", "connect"}));  // no disconnect from the destructor
    test::Pump(100);
}

}  // namespace
