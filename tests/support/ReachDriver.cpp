/*
 * Drives one connection the way the link does, recording each step in events for the tests. Open
 * parses the host and starts the connector, whose callbacks log resolution and attempts and end in
 * Connected or Fail. Once connected, socket notices call Readable and Writable. Outgoing bytes,
 * plain or TLS records, collect in queue_, and Flush sends them from offset sent_. The phase moves
 * from Connecting through Handshaking (with TLS) to Up, then to Draining after CloseAndDrain, and
 * ends in Closed or Failed. Fail and End both release the socket and timers.
 */
#include "support/ReachDriver.h"

#include "support/TestSupport.h"

#include <cstring>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace test {

ReachDriver::ReachDriver()
{
    bound_.setSingleShot(true);
    QObject::connect(&bound_, &QTimer::timeout, &bound_, [this] {
        // At the bound the connection is reset, as the link's drain does.
        if (sock_.Valid()) {
            // A zero linger makes closing the socket send a reset rather than an orderly FIN.
            const linger hard{1, 0};
            ::setsockopt(sock_.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        events << QStringLiteral("drain: bound reached, reset");
        End();
    });
    // Settle checks the drain every 5 ms.
    settle_.setInterval(5);
    QObject::connect(&settle_, &QTimer::timeout, &settle_, [this] { Settle(); });
    connector_.OnResolved = [this](const QStringList& a) { events << QStringLiteral("resolved ") + a.join(QLatin1Char(' ')); };
    connector_.OnTrying = [this](const QString& a) { events << QStringLiteral("trying ") + a; };
    connector_.OnAttemptFailed = [this](const QString& a, int err) {
        events << QStringLiteral("failed %1 (%2)").arg(a, QString::fromLocal8Bit(std::strerror(err)));
    };
    connector_.OnConnected = [this](fd::UniqueFd s, const QString& a) { Connected(std::move(s), a); };
    connector_.OnFailed = [this](const net::ConnectFailure& f) { Fail(f.text); };
}

// Notices are detached first so no socket callback reaches the driver while its members are
// destroyed.
ReachDriver::~ReachDriver() { notices_.Reset(); }

void ReachDriver::Open(const QString& hostText, std::uint16_t port, std::shared_ptr<const tls::Context> tls)
{
    sinceOpen.start();
    context_ = std::move(tls);
    QString why;
    const std::optional<net::HostText> host = net::ParseHost(hostText, &why);
    if (!host) {
        // A host that does not parse fails at once with the parser's reason.
        Fail(why);
        return;
    }
    host_ = *host;
    phase = Phase::Connecting;
    // The link's options: what matters here is that they come before connect.
    auto setup = [this](int fd) {
        // Counting the calls lets a test check that the options were applied.
        ++setupCalls;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    };
    // A failure known at once comes back here; otherwise the outcome arrives through the
    // callbacks.
    if (const std::optional<net::ConnectFailure> now = connector_.Start(host_, port, setup))
        Fail(now->text);
}

void ReachDriver::Connected(fd::UniqueFd sock, const QString& winner)
{
    connectedAfterMs = sinceOpen.elapsed();
    address = winner;
    events << QStringLiteral("connected ") + winner;
    sock_ = std::move(sock);
    // Without a TLS context the link is usable at once; with one, Send stays refused until the
    // handshake is established.
    Watch();
    if (!context_) {
        phase = Phase::Up;
        return;
    }
    phase = Phase::Handshaking;
    session_ = std::make_unique<tls::Session>(context_, host_);
    // Start puts the first handshake bytes in queue_, and Flush sends them.
    session_->Start(queue_);
    Flush();
}

void ReachDriver::Watch()
{
    notices_.Watch(sock_.Get(), &bound_, [this] { Readable(); }, [this] { Writable(); });
    // Write notices are asked for only while bytes are queued.
    notices_.Enable(true, Queued() > 0);
}

void ReachDriver::Fail(const QString& why)
{
    // Only the first failure is kept; later reasons are ignored.
    if (phase == Phase::Failed)
        return;
    phase = Phase::Failed;
    failure = why;
    events << QStringLiteral("failed: ") + why;
    notices_.Reset();
    connector_.Cancel();
    sock_.Reset();
    bound_.stop();
    settle_.stop();
}

void ReachDriver::Abort(const QString& why) { Fail(why); }

bool ReachDriver::Send(const QByteArray& plain)
{
    // Refused while connecting, handshaking, draining or closed.
    if (phase != Phase::Up)
        return false;
    if (session_) {
        if (!session_->Encrypt(plain, queue_))
            return false;
    } else {
        queue_ += plain;
    }
    Flush();
    return true;
}

void ReachDriver::Flush()
{
    while (sock_.Valid() && Queued() > 0) {
        // Sends from sent_ until the kernel would block; sent_ advances by what was taken each
        // time.
        const fd::IoResult r = fd::Send(sock_.Get(), queue_.constData() + sent_, static_cast<size_t>(Queued()));
        if (r.kind == fd::IoResult::Error) {
            Fail(fd::ErrorText("send", r.error));
            return;
        }
        if (r.kind == fd::IoResult::Again)
            break;
        sent_ += r.count;
    }
    // The buffer is cleared only when fully sent; otherwise it keeps growing and sent_ marks the
    // unsent part.
    if (sent_ == queue_.size()) {
        queue_.clear();
        sent_ = 0;
    }
    // A send error above may already have released the socket.
    if (sock_.Valid())
        notices_.Enable(true, Queued() > 0);
}

void ReachDriver::Writable() { Flush(); }

void ReachDriver::Readable()
{
    char buf[64 << 10];
    const fd::IoResult r = fd::Recv(sock_.Get(), buf, sizeof buf);
    if (r.kind == fd::IoResult::Again)
        return;
    if (r.kind == fd::IoResult::Error) {
        Fail(fd::ErrorText("recv", r.error));
        return;
    }
    // The peer ended. During a handshake this is a failure, in Connecting or Up it closes, and in
    // Draining it completes the drain.
    if (r.count == 0) {
        peerEnded = true;
        if (phase == Phase::Handshaking)
            Fail(session_->EndText());
        else if (phase == Phase::Connecting || phase == Phase::Up) {
            if (session_)
                events << session_->EndText();
            End();
        } else if (phase == Phase::Draining) {
            End();
        }
        return;
    }
    Incoming(buf, r.count);
}

void ReachDriver::Incoming(const char* data, qsizetype size)
{
    if (!session_) {
        // A TLS server's alert is no data of the device's.
        if (!firstChecked_) {
            first_.append(data, size);
            const tls::Recognized seen = tls::RecognizeRecord(first_.constData(), first_.size());
            if (seen == tls::Recognized::Tls) {
                Fail(QStringLiteral("The server speaks TLS: turn TLS on for it."));
                return;
            }
            if (seen == tls::Recognized::NeedMore)
                return;
            firstChecked_ = true;
            received += std::exchange(first_, {});
            return;
        }
        received.append(data, size);
        return;
    }
    QByteArray plain;
    // Feed can queue records of its own, such as handshake replies or an alert, so Flush runs
    // afterwards.
    const unsigned ev = session_->Feed(data, size, plain, queue_);
    received += plain;
    if (ev & tls::Session::Failed) {
        Flush();  // the alert, if any: it carries no data
        Fail(session_->Error());
        return;
    }
    if (ev & tls::Session::Established) {
        facts = session_->SessionFacts();
        events << QStringLiteral("TLS: ") + facts.Text();
        // From here Send is accepted.
        phase = Phase::Up;
    }
    if (ev & tls::Session::PeerClosed) {
        peerCloseNotify = true;
        events << QStringLiteral("TLS: close_notify from the server");
    }
    Flush();
}

void ReachDriver::CloseAndDrain(int boundMs)
{
    if (phase != Phase::Up)
        return;
    phase = Phase::Draining;
    // Queues the TLS closing record ahead of the drain.
    if (session_)
        session_->Close(queue_);
    // If the drain is not over within boundMs, the bound timer resets the connection.
    bound_.start(boundMs);
    Flush();
    settle_.start();
}

// Once the device has acknowledged everything, the sending side is shut;
// reading goes on until the device's end.
void ReachDriver::Settle()
{
    // Waits until nothing is queued and SIOCOUTQ shows no unacknowledged bytes; if the ioctl
    // fails, the data counts as acknowledged.
    if (phase != Phase::Draining || shut_ || Queued() > 0)
        return;
    int unacked = 0;
    if (::ioctl(sock_.Get(), SIOCOUTQ, &unacked) == 0 && unacked > 0)
        return;
    ::shutdown(sock_.Get(), SHUT_WR);
    shut_ = true;
    settle_.stop();
    events << QStringLiteral("drain: sending side shut");
}

void ReachDriver::End()
{
    notices_.Reset();
    sock_.Reset();
    bound_.stop();
    settle_.stop();
    // A failed phase stays Failed, so failure keeps its meaning.
    if (phase != Phase::Failed)
        phase = Phase::Closed;
}

bool ReachDriver::WaitPhase(Phase want, int ms)
{
    // A failure ends the wait early unless Failed is what is wanted; true only if the wanted phase
    // was reached.
    return WaitUntil([&] { return phase == want || (phase == Phase::Failed && want != Phase::Failed); }, ms)
           && phase == want;
}

bool ReachDriver::WaitReceived(qsizetype n, int ms)
{
    // Also stops early on failure, but still returns true if n bytes had already arrived.
    return WaitUntil([&] { return received.size() >= n || phase == Phase::Failed; }, ms) && received.size() >= n;
}

}  // namespace test
