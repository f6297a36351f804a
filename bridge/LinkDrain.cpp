/*
 * Drains a deliberately closed connection through the phases Waiting, Connecting, Writing,
 * Settling and Ended, driven by socket notices and two single-shot timers. Go() or the constructor
 * starts the connect, and OnWritable moves a finished connect into Writing. Write sends pending_
 * and then the bytes held for the codec's agreement, and Settle polls the kernel's send queue
 * until the device has acknowledged everything. Discard and Take read what the device sends; codec
 * answers can send a settling drain back to Writing. End tears everything down once, and Finish
 * drives the same handlers through poll() instead of the event loop.
 */
#include "bridge/LinkDrain.h"

#include <algorithm>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

// How often a drain looks whether the device has acknowledged everything:
// the kernel has no notice for it.
constexpr int SettleCheckMs = 10;

// Bytes the socket holds that the device has not acknowledged; 0 once the
// connection is gone or this cannot be told.
int Unacknowledged(int fd)
{
    // The TCP_INFO state check comes first, so a closed connection reports 0 without querying the
    // queue.
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state == TCP_CLOSE)
        return 0;
    int n = 0;
    // SIOCOUTQ gives the bytes still held in the socket's send queue, so 0 means the device has
    // acknowledged everything sent.
    if (::ioctl(fd, SIOCOUTQ, &n) != 0)
        return 0;
    return n;
}

}  // namespace

LinkDrain::LinkDrain(fd::UniqueFd sock, TDrainStart start, QByteArray pending, Plan plan, int boundMs,
                     QObject* context, std::function<void()> ended,
                     std::function<void(const char*, qsizetype)> received)
    : sock_(std::move(sock)),
      phase_(start == TDrainStart::Waiting      ? Phase::Waiting
             : start == TDrainStart::Connecting ? Phase::Connecting
                                                : Phase::Writing),
      pending_(std::move(pending)),
      plan_(std::move(plan)),
      opens_(start != TDrainStart::Connected),
      boundMs_(boundMs),
      deadline_(boundMs, Qt::PreciseTimer),
      context_(context),
      ended_(std::move(ended)),
      received_(std::move(received))
{
    bound_.setSingleShot(true);
    bound_.setTimerType(Qt::PreciseTimer);
    // All was delivered when only the device's end is awaited.
    QObject::connect(&bound_, &QTimer::timeout, context_, [this] { End(!shut_); });
    // A drain that waits for its turn gets its whole bound once it goes.
    if (phase_ != Phase::Waiting)
        bound_.start(boundMs_);
    settle_.setSingleShot(true);
    QObject::connect(&settle_, &QTimer::timeout, context_, [this] { Settle(); });
    notices_.Watch(sock_.Get(), context_, [this] { OnReadable(); }, [this] { OnWritable(); });
    // Advance may end the drain inside the constructor, for example when a connected drain has
    // nothing to write.
    Advance();
}

LinkDrain::~LinkDrain()
{
    if (phase_ != Phase::Ended)
        End(true);
}

bool LinkDrain::Absorb(const QByteArray& pending, Plan& plan)
{
    // The byte form must match. With a codec, the new bytes join afterAgreement, since they too
    // must wait for the agreement. Without one they join pending_; for example, own pending "X"
    // with pending "A" and afterAgreement "B" gives "XAB".
    if (phase_ != Phase::Waiting || bool(plan.codec) != bool(plan_.codec))
        return false;
    if (plan_.codec)
        plan_.afterAgreement += pending + plan.afterAgreement;
    else
        pending_ += pending + plan.afterAgreement;
    return true;
}

void LinkDrain::Go()
{
    if (phase_ != Phase::Waiting)
        return;
    // Finish's poll loop reads this deadline, so it must count from the connect just like bound_.
    deadline_.setRemainingTime(boundMs_, Qt::PreciseTimer);
    bound_.start(boundMs_);
    // Any nonzero result ends the drain without a reset, since nothing was delivered.
    if (fd::Connect(sock_.Get(), reinterpret_cast<const sockaddr*>(&plan_.target), plan_.targetSize) != 0) {
        End(false);
        return;
    }
    phase_ = Phase::Connecting;
    Advance();
}

void LinkDrain::Advance()
{
    switch (phase_) {
    case Phase::Waiting:
        notices_.Silence();
        break;
    case Phase::Connecting:
        notices_.Enable(false, true);
        break;
    case Phase::Writing:
        Write();
        break;
    case Phase::Settling:
        Settle();
        break;
    case Phase::Ended:
        break;
    }
}

void LinkDrain::OnWritable()
{
    if (phase_ == Phase::Connecting) {
        if (fd::SocketError(sock_.Get()) != 0) {
            End(false);
            return;
        }
        phase_ = Phase::Writing;
        // Only a drain that made the connection sends the opening; written_ is still 0, so it goes
        // out first.
        if (opens_ && plan_.codec)
            pending_.prepend(plan_.codec->Opening());
    }
    if (phase_ == Phase::Writing)
        Write();
}

void LinkDrain::OnReadable()
{
    // Discard returns false once the drain has ended, and nothing more may run then.
    if (phase_ == Phase::Waiting || phase_ == Phase::Connecting || !Discard())
        return;
    if (phase_ == Phase::Writing)
        Write();
    else if (phase_ == Phase::Settling)
        Settle();
}

void LinkDrain::Write()
{
    for (;;) {
        while (written_ < pending_.size()) {
            const fd::IoResult r = fd::Send(sock_.Get(), pending_.constData() + written_,
                                            static_cast<size_t>(pending_.size() - written_));
            if (r.kind == fd::IoResult::Error) {
                End(false);
                return;
            }
            if (r.kind == fd::IoResult::Again || r.count == 0) {
                // Reading stays on while waiting to write, so answers and the device's end are
                // still seen.
                notices_.Enable(!peerDone_, true);
                return;
            }
            written_ += r.count;
        }
        // Only reached with pending_ fully sent; the loop then refills it from afterAgreement when
        // the agreement allows.
        pending_ = QByteArray();
        written_ = 0;
        if (plan_.afterAgreement.isEmpty())
            break;
        const TDrainCodec::TAgreement agreement =
            plan_.codec ? plan_.codec->Agreement() : TDrainCodec::TAgreement::Ready;
        if (agreement == TDrainCodec::TAgreement::Ready) {
            pending_ = std::exchange(plan_.afterAgreement, {});
            continue;
        }
        // A server that refused, or that has ended its side before it agreed,
        // never takes them.
        if (agreement == TDrainCodec::TAgreement::Refused || peerDone_) {
            plan_.afterAgreement = QByteArray();
            break;
        }
        // Stops watching for writability, because nothing can go out until Decode moves the
        // agreement.
        notices_.Enable(true, false);  // the agreement comes with what the server sends
        return;
    }
    phase_ = Phase::Settling;
    Settle();
}

void LinkDrain::Settle()
{
    if (phase_ != Phase::Settling || !Discard())
        return;
    // Take switched back to Writing because codec answers were queued.
    if (phase_ != Phase::Settling) {  // answers to send first
        Write();
        return;
    }
    if (Unacknowledged(sock_.Get()) == 0) {
        // Finish clears awaitEnd_, so this ends at once without shutting down.
        if (!awaitEnd_ || peerDone_) {
            End(false);
            return;
        }
        if (!shut_) {
            ::shutdown(sock_.Get(), SHUT_WR);
            // shut_ marks everything delivered: bound_ and Finish then close in order instead of
            // resetting.
            shut_ = true;
        }
        notices_.Enable(true, false);
        return;
    }
    notices_.Enable(!peerDone_, false);
    // Polled because no readiness event reports acknowledgement.
    settle_.start(SettleCheckMs);
}

bool LinkDrain::Discard()
{
    if (peerDone_)
        return true;
    char buf[16 << 10];
    for (;;) {
        const fd::IoResult r = fd::Recv(sock_.Get(), buf, sizeof buf);
        if (r.kind == fd::IoResult::Again)
            return true;
        if (r.kind == fd::IoResult::Error) {
            End(false);
            return false;
        }
        if (r.count == 0) {
            // The device will send no more; it may still read.
            peerDone_ = true;
            // Once the device has ended its side, reading stops; writability is watched only while
            // unsent bytes remain.
            notices_.Enable(false, phase_ == Phase::Writing && written_ < pending_.size());
            return true;
        }
        Take(buf, r.count);
        // Take's callbacks can end the drain, and the closed socket must not be read again.
        if (phase_ == Phase::Ended)
            return false;
    }
}

void LinkDrain::Take(const char* data, qsizetype size)
{
    if (!plan_.codec) {
        if (received_)
            received_(data, size);
        return;
    }
    QByteArray decoded, answers;
    plan_.codec->Decode(data, size, decoded, answers);
    // After SHUT_WR nothing can be sent, so answers are dropped.
    if (!answers.isEmpty() && !shut_) {
        // pending_ is empty while settling, so the answers replace it and writing starts over from
        // offset 0.
        if (phase_ == Phase::Settling) {
            phase_ = Phase::Writing;
            pending_ = answers;
            written_ = 0;
        } else {
            pending_ += answers;
        }
    }
    if (!decoded.isEmpty() && received_)
        received_(decoded.constData(), decoded.size());
}

void LinkDrain::End(bool reset)
{
    if (phase_ == Phase::Ended)
        return;
    phase_ = Phase::Ended;
    notices_.Reset();
    bound_.stop();
    settle_.stop();
    // Anything still unsent or unacknowledged at the bound is dropped
    // with the connection.
    if (reset && sock_.Valid()) {
        // Linger on with a zero timeout makes the close send a reset and discard the kernel's
        // queued bytes.
        const linger abort{1, 0};
        ::setsockopt(sock_.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    sock_.Reset();
    pending_ = QByteArray();
    plan_.afterAgreement = QByteArray();
    // Posted rather than called, so the owner can destroy this drain from `ended` without
    // returning into a deleted object.
    if (ended_)
        QTimer::singleShot(0, context_, ended_);
}

short LinkDrain::PollEvents() const
{
    // Mirrors the notifier enables of each phase for Finish's poll().
    const short in = peerDone_ ? 0 : POLLIN;
    switch (phase_) {
    case Phase::Connecting:
        return POLLOUT;
    case Phase::Writing:
        return static_cast<short>((written_ < pending_.size() ? POLLOUT : 0) | in);
    case Phase::Settling:
        return in;
    default:
        return 0;
    }
}

void LinkDrain::Finish()
{
    // No caller is left, so received data is dropped and the device's end is not awaited.
    received_ = nullptr;
    awaitEnd_ = false;
    notices_.Silence();
    bound_.stop();
    settle_.stop();
    Go();
    while (phase_ != Phase::Ended) {
        const qint64 left = deadline_.remainingTime();
        // A remaining time of 0 means the deadline has passed.
        if (left == 0) {
            End(!shut_);
            break;
        }
        pollfd p{sock_.Get(), PollEvents(), 0};
        // Settling waits at most SettleCheckMs, since an acknowledgement raises no poll event; for
        // example, with 250 ms left the poll waits 10 ms.
        const int wait = static_cast<int>(phase_ == Phase::Settling ? std::min<qint64>(left, SettleCheckMs) : left);
        if (fd::RetryEintr([&] { return ::poll(&p, 1, wait); }) < 0) {
            End(true);
            break;
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR))
            OnReadable();
        if (phase_ != Phase::Ended && (p.revents & (POLLOUT | POLLHUP | POLLERR)))
            OnWritable();
        if (phase_ == Phase::Settling)
            Settle();
        // The handlers re-arm notices and settle_ for the event loop, but here the loop itself
        // drives every step.
        notices_.Silence();
        settle_.stop();
    }
}
