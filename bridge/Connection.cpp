#include "bridge/Connection.h"

#include "platform/Application.h"

#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

// tcp_info's state of a closed connection (the kernel's TCP_CLOSE).
constexpr unsigned char TcpClosed = 7;

// How often a drain looks whether the device has taken more.
constexpr int ProgressCheckMs = 250;
// How often a drain looks whether the device has acknowledged everything:
// the kernel has no notice for it.
constexpr int SettleCheckMs = 10;
// How often a connection with bytes in flight looks whether the device
// still acknowledges.
constexpr int AnswerCheckMs = 1000;
// What the kernel's user timeout is set back to once nothing is in flight.
constexpr int IdleUserTimeoutMs = 20000;

// Bytes the socket holds that the device has not acknowledged; 0 once the
// connection is gone or this cannot be told.
int Unacknowledged(int fd)
{
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state == TcpClosed)
        return 0;
    int n = 0;
    if (::ioctl(fd, SIOCOUTQ, &n) != 0)
        return 0;
    return n;
}

// Milliseconds since the device last acknowledged anything (data, or a
// probe of its closed window); -1 when it cannot be told.
qint64 SinceLastAck(int fd)
{
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0
        || len < offsetof(tcp_info, tcpi_last_ack_recv) + sizeof info.tcpi_last_ack_recv)
        return -1;
    return info.tcpi_last_ack_recv;
}

// Bytes the device has acknowledged on the connection so far; 0 when it
// cannot be told.
quint64 BytesAcked(int fd)
{
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0
        || len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        return 0;
    return info.tcpi_bytes_acked;
}

void SetUserTimeout(int fd, int ms)
{
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
}

}  // namespace

// ---------------------------------------------------------------------------
// The queue

void TSendQueue::Push(const QByteArray& wire, TSendForm form, bool telnet, int supersedes)
{
    if (form == TSendForm::Command && supersedes != 0 && Replace(wire, supersedes))
        return;
    chunks_.push_back({wire, form, telnet, form == TSendForm::Command ? supersedes : 0});
    size_ += wire.size();
}

// A waiting command of that kind after the last data, which the socket has
// not begun to take, gets the new bytes: a server that stops reading grows
// the queue by its data's bound, not by every setting the application makes.
bool TSendQueue::Replace(const QByteArray& bytes, int supersedes)
{
    for (size_t i = chunks_.size(); i-- > 0;) {
        Chunk& c = chunks_[i];
        if (c.form != TSendForm::Command || (i == 0 && offset_ > 0))
            return false;
        if (c.supersedes == supersedes) {
            size_ += bytes.size() - c.bytes.size();
            c.bytes = bytes;
            return true;
        }
    }
    return false;
}

void TSendQueue::Consume(qsizetype n)
{
    offset_ += n;
    size_ -= n;
    if (offset_ == chunks_.front().bytes.size()) {
        chunks_.pop_front();
        offset_ = 0;
    }
}

QByteArray TSendQueue::TakeAll()
{
    QByteArray all;
    all.reserve(size_);
    for (const Chunk& c : chunks_)
        all += c.bytes;
    all.remove(0, offset_);
    Clear();
    return all;
}

QByteArray TSendQueue::TakeData()
{
    QByteArray all;
    std::deque<Chunk> kept;
    for (size_t i = 0; i < chunks_.size(); ++i) {
        Chunk& c = chunks_[i];
        const qsizetype sent = i == 0 ? offset_ : 0;
        if (c.form == TSendForm::Command) {
            kept.push_back(std::move(c));
            continue;
        }
        size_ -= c.bytes.size() - sent;
        if (i == 0)
            offset_ = 0;
        all += c.telnet ? TComPortProtocol::UnsentData(c.bytes, sent) : c.bytes.mid(sent);
    }
    chunks_ = std::move(kept);
    return all;
}

void TSendQueue::DropCommands()
{
    std::deque<Chunk> kept;
    for (size_t i = 0; i < chunks_.size(); ++i) {
        if (chunks_[i].form != TSendForm::Command) {
            kept.push_back(std::move(chunks_[i]));
            continue;
        }
        size_ -= chunks_[i].bytes.size() - (i == 0 ? offset_ : 0);
        if (i == 0)
            offset_ = 0;
    }
    chunks_ = std::move(kept);
}

// ---------------------------------------------------------------------------
// The connection

TConnection::TConnection(fd::UniqueFd sock, const sockaddr_in& target, bool telnet, int answerMs, QObject* context,
                         TEvents events)
    : sock_(std::move(sock)),
      target_(target),
      state_(TState::Waiting),
      context_(context),
      events_(std::move(events)),
      answerMs_(answerMs)
{
    if (telnet) {
        telnet_ = std::make_unique<TComPortProtocol>();
        telnet_->OnUnit = [this](const TTelnetUnit& u) {
            if (events_.telnetUnit)
                events_.telnetUnit(true, u);
        };
    }
    answerCheck_.setInterval(AnswerCheckMs);
    QObject::connect(&answerCheck_, &QTimer::timeout, context_, [this] { CheckAnswers(); });
    bound_.setSingleShot(true);
    bound_.setTimerType(Qt::PreciseTimer);
    // All was delivered when only the device's end is awaited.
    QObject::connect(&bound_, &QTimer::timeout, context_, [this] { DrainClock(); });
    settle_.setSingleShot(true);
    QObject::connect(&settle_, &QTimer::timeout, context_, [this] { DrainSettle(); });
    hold_.setSingleShot(true);
    QObject::connect(&hold_, &QTimer::timeout, context_, [this] {
        if (state_ == TState::Draining && phase_ == TPhase::Writing)
            DrainWrite();
    });
    notices_.Watch(
        sock_.Get(), context_, [this] { Application->Guard([this] { OnReadable(); }); },
        [this] { Application->Guard([this] { OnWritable(); }); });
}

TConnection::~TConnection()
{
    if (state_ != TState::Ended && sock_.Valid()) {
        const linger abort{1, 0};
        ::setsockopt(sock_.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
}

int TConnection::Go()
{
    const bool draining = state_ == TState::Draining && phase_ == TPhase::Unconnected;
    if (state_ != TState::Waiting && !draining)
        return 0;
    const int err = fd::Connect(sock_.Get(), reinterpret_cast<const sockaddr*>(&target_), sizeof target_);
    if (draining) {
        // A drain that waited for its turn gets its whole time from here.
        StartDrainClock();
        if (err != 0) {
            EndDrain(false);
            return err;
        }
        phase_ = TPhase::Connecting;
        notices_.Enable(false, true);
        return 0;
    }
    Enter(err == 0 ? TState::Connecting : TState::Failed);
    return err;
}

void TConnection::Enter(TState next)
{
    state_ = next;
    UpdateNotices();
}

// The notices follow the state: write while connecting (the outcome) or
// while data waits and is not held; read while connected and not paused.
void TConnection::UpdateNotices()
{
    if (state_ == TState::Connecting)
        notices_.Enable(false, true);
    else if (state_ == TState::Connected)
        notices_.Enable(!readPaused_, !queue_.Empty() && !held_);
    else if (state_ != TState::Draining)
        notices_.Silence();
}

void TConnection::OnReadable()
{
    if (state_ == TState::Draining) {
        DrainReadable();
        return;
    }
    if (state_ != TState::Connected)
        return;
    // One receive a notice, its block raised; one the taker left is
    // offered again first.
    if (received_.isEmpty()) {
        const fd::IoResult r = ReceiveBlock();
        if (r.kind == fd::IoResult::Again)
            return;
        if (r.kind == fd::IoResult::Error) {
            Fail(TFailure::Connection, r.error);
            return;
        }
        if (r.count == 0) {
            life_.Raise(events_.peerClosed);
            return;
        }
        received_ = rx_;
    }
    life_.Raise(events_.readable);
}

void TConnection::OnWritable()
{
    if (state_ == TState::Draining) {
        DrainWritable();
        return;
    }
    if (state_ == TState::Connecting) {
        const int err = fd::SocketError(sock_.Get());
        if (err != 0) {
            Fail(TFailure::Connect, err);
            return;
        }
        servedSince_.start();
        receivedAny_ = handshaking_ = toldAnswers_ = false;
        Enter(TState::Connected);
        life_.Raise(events_.connected);
        return;
    }
    if (state_ == TState::Connected && Flush())
        CheckLowWater();
}

void TConnection::Fail(TFailure what, int error)
{
    if (state_ == TState::Connecting)
        Enter(TState::Failed);
    else if (state_ == TState::Connected)
        Enter(TState::Broken);
    life_.Raise(events_.failed, what, error);
}

// Writes what the socket takes now; false when the connection broke.
bool TConnection::Flush()
{
    while (!queue_.Empty() && !held_) {
        const fd::IoResult r = fd::Send(sock_.Get(), queue_.Head(), queue_.HeadSize());
        if (r.kind == fd::IoResult::Error) {
            Fail(TFailure::Send, r.error);  // the unsent bytes stay queued
            return false;
        }
        if (r.kind == fd::IoResult::Again || r.count == 0)
            break;
        queue_.Consume(r.count);
        StartBusy();
    }
    UpdateNotices();
    return true;
}

void TConnection::CheckLowWater()
{
    if (!aboveHighWater_ || queue_.Size() > LowWater)
        return;
    aboveHighWater_ = false;
    life_.Raise(events_.lowWater);
}

bool TConnection::SendData(const QByteArray& data)
{
    if (data.isEmpty())
        return true;
    queue_.Push(ForWire(data), TSendForm::Data, bool(telnet_));
    if (queue_.Size() > HighWater)
        aboveHighWater_ = true;
    if (state_ != TState::Connected)
        return true;
    const TLifeline::TWatch watch = life_.Watch();
    if (!Flush())
        return false;
    // The low mark is a loop event: never nested inside the caller's send.
    if (aboveHighWater_ && queue_.Size() <= LowWater && !lowWaterPosted_) {
        lowWaterPosted_ = true;
        QTimer::singleShot(0, context_, [this, watch] {
            if (!watch.Stands())
                return;
            lowWaterPosted_ = false;
            Application->Guard([this] { CheckLowWater(); });
        });
    }
    return true;
}

bool TConnection::SendCommand(const QByteArray& commands, int)
{
    if (commands.isEmpty())
        return true;
    // One unit at a time, so that a setting made moot while the server
    // does not read is replaced where it waits.
    TComPortProtocol::ForEachUnit(commands, [this](const TTelnetUnit& u, const QByteArray& bytes) {
        if (events_.telnetUnit)
            events_.telnetUnit(false, u);
        queue_.Push(bytes, TSendForm::Command, false, TComPortProtocol::SupersedeKind(bytes));
    });
    if (state_ != TState::Connected)
        return true;
    return Flush();
}

QByteArray TConnection::ForWire(const QByteArray& data) const
{
    return telnet_ ? TComPortProtocol::EncodeData(data) : data;
}

QByteArray TConnection::TakeData()
{
    aboveHighWater_ = false;
    return queue_.TakeData();
}

void TConnection::Hold(bool held, int ms)
{
    held_ = held;
    holdUntil_ = held ? QDeadlineTimer(ms, Qt::PreciseTimer) : QDeadlineTimer();
    if (state_ == TState::Connected && !held && Flush())
        CheckLowWater();
    else
        UpdateNotices();
}

QByteArray TConnection::Receive()
{
    if (state_ != TState::Connected)
        return {};
    QByteArray block = std::exchange(received_, {});
    if (block.isEmpty()) {
        const fd::IoResult r = ReceiveBlock();
        if (r.kind == fd::IoResult::Error) {
            Fail(TFailure::Receive, r.error);
            return {};
        }
        // An end of stream is left to the read notice, which reports it.
        if (r.kind != fd::IoResult::Done || r.count == 0)
            return {};
        block = rx_;
    }
    if (!telnet_)
        return block;
    QByteArray data, answers;
    changes_ |= telnet_->Decode(block, data, answers);
    // The server's negotiation is no answer of the device's.
    if (!data.isEmpty())
        receivedAny_ = true;
    if (!answers.isEmpty()) {
        const TLifeline::TWatch watch = life_.Watch();
        if (!SendCommand(answers) || !watch.Stands())
            return data;
    }
    return data;
}

qsizetype TConnection::ReceiveLength() const
{
    return received_.size() + fd::Waiting(sock_.Get());
}

// One receive into `rx_`: the block is handed out without a copy, and the
// storage is used again once the taker has let go of it.
fd::IoResult TConnection::ReceiveBlock()
{
    if (rx_.isDetached() && rx_.capacity() >= ReceiveChunk)
        rx_.resize(ReceiveChunk);
    else
        rx_ = QByteArray(ReceiveChunk, Qt::Uninitialized);
    const fd::IoResult r = fd::Recv(sock_.Get(), rx_.data(), size_t(rx_.size()));
    rx_.resize(r.kind == fd::IoResult::Done ? r.count : 0);
    if (!rx_.isEmpty() && !toldAnswers_)
        receivedAny_ = true;
    return r;
}

void TConnection::SetReadPaused(bool paused)
{
    readPaused_ = paused;
    UpdateNotices();
}

void TConnection::StartHandshake()
{
    if (state_ != TState::Connected)
        return;
    handshaking_ = toldAnswers_ = true;
    if (telnet_) {
        QByteArray out;
        telnet_->Start(out);
        SendCommand(out);
    }
}

void TConnection::HandshakeDone()
{
    if (state_ != TState::Connected || !handshaking_)
        return;
    handshaking_ = false;
    servedSince_.start();
    receivedAny_ = false;
}

void TConnection::DeviceAnswered()
{
    if (state_ == TState::Connected)
        receivedAny_ = true;
}

TConnectionFacts TConnection::Facts() const
{
    TConnectionFacts f;
    f.connected = servedSince_.isValid();
    f.handshaking = handshaking_;
    f.receivedAny = receivedAny_;
    f.servedMs = servedSince_.isValid() ? servedSince_.elapsed() : -1;
    return f;
}

bool TConnection::InFlight() const
{
    if (!queue_.Empty() || !received_.isEmpty())
        return true;
    if (state_ != TState::Connected)
        return false;
    int unsent = 0;
    if (::ioctl(sock_.Get(), SIOCOUTQ, &unsent) == 0 && unsent > 0)
        return true;
    // Unread, as the application has not taken what came before: more may
    // follow it from the device, which a close would lose. What the port
    // already holds stays there.
    return fd::Waiting(sock_.Get()) > 0;
}

// The dead-device check while bytes are in flight. The kernel's user
// timeout would cut off a device that is only slow: one that reads a
// little now and then keeps its window closed for longer than the timeout
// while answering every probe. So the timeout is off while bytes are in
// flight, and a device is gone only when it has acknowledged nothing, data
// or probe, for answerMs_. Idle, the timeout is back for keepalive, and
// nothing here wakes up.
void TConnection::StartBusy()
{
    if (answerCheck_.isActive())
        return;
    busySince_.start();
    answerCheck_.start();
    SetUserTimeout(sock_.Get(), 0);
}

void TConnection::CheckAnswers()
{
    if (state_ != TState::Connected) {
        answerCheck_.stop();
        return;
    }
    int held = 0;
    if (::ioctl(sock_.Get(), SIOCOUTQ, &held) == 0 && held == 0) {
        answerCheck_.stop();
        SetUserTimeout(sock_.Get(), IdleUserTimeoutMs);
        return;
    }
    const qint64 silent = std::min(SinceLastAck(sock_.Get()), busySince_.elapsed());
    if (silent >= answerMs_)
        Application->Guard([this] { Fail(TFailure::Connection, ETIMEDOUT); });
}

void TConnection::Close()
{
    if (state_ == TState::Ended)
        return;
    life_.Renew();
    state_ = TState::Ended;
    notices_.Reset();
    answerCheck_.stop();
    bound_.stop();
    settle_.stop();
    sock_.Reset();
    queue_.DropCommands();
    received_.clear();
    readPaused_ = false;
}

// ---------------------------------------------------------------------------
// The drain

void TConnection::Drain(QByteArray afterAgreement, int boundMs, int probationMs)
{
    const TState was = state_;
    const bool attempt = was == TState::Waiting || was == TState::Connecting;
    if (was != TState::Connected && !(attempt && !(queue_.Empty() && afterAgreement.isEmpty()))) {
        Close();
        return;
    }
    life_.Renew();  // nothing of the connection's life before the close is raised any more
    answerCheck_.stop();
    received_.clear();
    readPaused_ = false;
    // A connection on probation goes on holding its data while it drains:
    // a device that turns it away is handed nothing all the same.
    if (!held_)
        holdUntil_ = QDeadlineTimer();
    probationMs_ = held_ ? 0 : probationMs;
    held_ = false;
    afterAgreement_ = std::move(afterAgreement);
    // A connection made before the close serves from then on.
    if (was == TState::Connected && probationMs_ > 0 && !telnet_) {
        const qint64 left = probationMs_ - servedSince_.elapsed();
        holdUntil_ = QDeadlineTimer(std::max<qint64>(left, 0), Qt::PreciseTimer);
        probationMs_ = 0;
    }
    reads_ = was == TState::Connected;
    boundMs_ = boundMs;
    opens_ = attempt && telnet_;
    state_ = TState::Draining;
    phase_ = was == TState::Waiting      ? TPhase::Unconnected
             : was == TState::Connecting ? TPhase::Connecting
                                         : TPhase::Writing;
    if (phase_ != TPhase::Unconnected)
        StartDrainClock();
    switch (phase_) {
    case TPhase::Unconnected:
        notices_.Silence();
        break;
    case TPhase::Connecting:
        notices_.Enable(false, true);
        break;
    default:
        DrainWrite();
        break;
    }
}

bool TConnection::Absorb(TConnection& later)
{
    if (state_ != TState::Draining || phase_ != TPhase::Unconnected || later.state_ != TState::Draining
        || later.phase_ != TPhase::Unconnected || bool(telnet_) != bool(later.telnet_))
        return false;
    afterAgreement_ += later.queue_.TakeAll() + later.afterAgreement_;
    later.Close();
    return true;
}

void TConnection::StartDrainClock()
{
    longest_.setRemainingTime(DrainLongestMs, Qt::PreciseTimer);
    ackedAtBound_ = BytesAcked(sock_.Get());
    progressAt_.start();
    DrainClock();
}

// The drain ends once the device has taken nothing (the kernel counts what
// it acknowledged) for its bound, or at its longest: a device that goes on
// taking the bytes, however slowly, gets them all.
void TConnection::DrainClock()
{
    if (const quint64 acked = BytesAcked(sock_.Get()); acked > ackedAtBound_) {
        ackedAtBound_ = acked;
        progressAt_.start();
    }
    const qint64 idleLeft = boundMs_ - progressAt_.elapsed();
    const qint64 longestLeft = longest_.remainingTime();
    const qint64 left = longestLeft < 0 ? idleLeft : std::min(idleLeft, longestLeft);
    if (left <= 0) {
        EndDrain(phase_ != TPhase::Shut);
        return;
    }
    deadline_.setRemainingTime(left, Qt::PreciseTimer);
    bound_.start(int(std::min<qint64>(left, ProgressCheckMs)));
}

void TConnection::DrainWritable()
{
    if (phase_ == TPhase::Connecting) {
        if (fd::SocketError(sock_.Get()) != 0) {
            EndDrain(false);
            return;
        }
        phase_ = TPhase::Writing;
        if (!telnet_ && probationMs_ > 0) {
            holdUntil_ = QDeadlineTimer(std::exchange(probationMs_, 0), Qt::PreciseTimer);
        }
        if (opens_) {
            QByteArray opening;
            telnet_->Start(opening);
            QByteArray rest = queue_.TakeAll();
            queue_.Push(opening + rest, TSendForm::Command, false);
        }
    }
    if (phase_ == TPhase::Writing)
        DrainWrite();
}

void TConnection::DrainReadable()
{
    if (phase_ == TPhase::Unconnected || phase_ == TPhase::Connecting || !DrainRead())
        return;
    if (phase_ == TPhase::Writing)
        DrainWrite();
    else
        DrainSettle();
}

void TConnection::DrainWrite()
{
    for (;;) {
        // A device that ends its side while the connection is on probation
        // has turned it away: it gets none of the data.
        if (turnedAway_) {
            EndDrain(true);
            return;
        }
        if (const qint64 left = holdUntil_.remainingTime(); left > 0) {
            hold_.start(int(left));
            notices_.Enable(!peerDone_, false);
            return;
        }
        while (!queue_.Empty()) {
            const fd::IoResult r = fd::Send(sock_.Get(), queue_.Head(), queue_.HeadSize());
            if (r.kind == fd::IoResult::Error) {
                EndDrain(false);
                return;
            }
            if (r.kind == fd::IoResult::Again || r.count == 0) {
                notices_.Enable(!peerDone_, true);
                return;
            }
            queue_.Consume(r.count);
        }
        if (afterAgreement_.isEmpty())
            break;
        const TComPortState agreement = telnet_ ? telnet_->ComPort() : TComPortState::Agreed;
        if (agreement == TComPortState::Agreed && !(telnet_ && telnet_->Suspended())) {
            // The server serves from its agreement: a probation counts from here.
            if (probationMs_ > 0) {
                holdUntil_ = QDeadlineTimer(std::exchange(probationMs_, 0), Qt::PreciseTimer);
                continue;
            }
            queue_.Push(std::exchange(afterAgreement_, {}), TSendForm::Command, false);
            continue;
        }
        // A server that refused, or that has ended its side before it
        // agreed, never takes them.
        if (agreement == TComPortState::Refused || peerDone_) {
            afterAgreement_ = QByteArray();
            break;
        }
        notices_.Enable(true, false);  // the agreement comes with what the server sends
        return;
    }
    phase_ = TPhase::Settling;
    DrainSettle();
}

void TConnection::DrainSettle()
{
    if ((phase_ != TPhase::Settling && phase_ != TPhase::Shut) || !DrainRead())
        return;
    if (phase_ == TPhase::Writing) {  // answers to send first
        DrainWrite();
        return;
    }
    if (Unacknowledged(sock_.Get()) == 0) {
        if (!awaitEnd_ || peerDone_) {
            EndDrain(false);
            return;
        }
        if (phase_ != TPhase::Shut) {
            ::shutdown(sock_.Get(), SHUT_WR);
            phase_ = TPhase::Shut;
        }
        notices_.Enable(true, false);
        return;
    }
    notices_.Enable(!peerDone_, false);
    settle_.start(SettleCheckMs);
}

bool TConnection::DrainRead()
{
    if (peerDone_)
        return true;
    char buf[16 << 10];
    for (;;) {
        const fd::IoResult r = fd::Recv(sock_.Get(), buf, sizeof buf);
        if (r.kind == fd::IoResult::Again)
            return true;
        if (r.kind == fd::IoResult::Error) {
            EndDrain(false);
            return false;
        }
        if (r.count == 0) {
            // The device will send no more; it may still read.
            peerDone_ = true;
            turnedAway_ = holdUntil_.remainingTime() > 0;
            notices_.Enable(false, phase_ == TPhase::Writing && !queue_.Empty());
            return true;
        }
        DrainTake(buf, r.count);
        if (state_ == TState::Ended)
            return false;
    }
}

void TConnection::DrainTake(const char* data, qsizetype size)
{
    const bool wanted = reads_ && events_.drainRead;
    if (!telnet_) {
        if (wanted)
            events_.drainRead(data, size);
        return;
    }
    QByteArray decoded, answers;
    telnet_->Decode(data, size, decoded, answers);
    if (!answers.isEmpty() && phase_ != TPhase::Shut) {
        if (events_.telnetUnit)
            TComPortProtocol::ForEachUnit(answers, [this](const TTelnetUnit& u, const QByteArray&) {
                events_.telnetUnit(false, u);
            });
        queue_.Push(answers, TSendForm::Command, false);
        if (phase_ == TPhase::Settling)
            phase_ = TPhase::Writing;
    }
    if (wanted && !decoded.isEmpty())
        events_.drainRead(decoded.constData(), decoded.size());
}

void TConnection::EndDrain(bool reset)
{
    if (state_ == TState::Ended)
        return;
    const qint64 dropped = reset ? queue_.Size() + afterAgreement_.size() + Unacknowledged(sock_.Get()) : 0;
    // Anything still unsent or unacknowledged at the bound is dropped with
    // the connection.
    if (reset && sock_.Valid()) {
        const linger abort{1, 0};
        ::setsockopt(sock_.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    queue_.Clear();
    afterAgreement_ = QByteArray();
    hold_.stop();
    Close();
    if (events_.ended)
        QTimer::singleShot(0, context_, [ended = events_.ended, dropped] { ended(dropped); });
}

short TConnection::PollEvents() const
{
    const short in = peerDone_ ? 0 : POLLIN;
    switch (phase_) {
    case TPhase::Connecting:
        return POLLOUT;
    case TPhase::Writing:
        return short((queue_.Empty() ? 0 : POLLOUT) | in);
    case TPhase::Settling:
    case TPhase::Shut:
        return in;
    default:
        return 0;
    }
}

void TConnection::Finish()
{
    if (state_ != TState::Draining)
        return;
    reads_ = false;
    awaitEnd_ = false;
    notices_.Silence();
    bound_.stop();
    settle_.stop();
    Go();
    // Nobody waits for a long drain at the end: the bound, from now.
    deadline_.setRemainingTime(boundMs_, Qt::PreciseTimer);
    while (state_ == TState::Draining) {
        const qint64 left = deadline_.remainingTime();
        if (left == 0) {
            EndDrain(phase_ != TPhase::Shut);
            break;
        }
        pollfd p{sock_.Get(), PollEvents(), 0};
        const int wait = int(phase_ == TPhase::Settling ? std::min<qint64>(left, SettleCheckMs) : left);
        if (fd::RetryEintr([&] { return ::poll(&p, 1, wait); }) < 0) {
            EndDrain(true);
            break;
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR))
            DrainReadable();
        if (state_ == TState::Draining && (p.revents & (POLLOUT | POLLHUP | POLLERR)))
            DrainWritable();
        if (state_ == TState::Draining && phase_ == TPhase::Settling)
            DrainSettle();
        if (state_ == TState::Draining) {
            notices_.Silence();
            settle_.stop();
        }
    }
}
