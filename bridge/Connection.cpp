#include "bridge/Connection.h"

#include "platform/Application.h"

#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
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

// The errno a failure in words is reported with: the link's close reason
// follows from it.
constexpr int NotResolvedError = EHOSTUNREACH;
constexpr int TlsError = EPROTO;

// How many bytes of a Telnet data block fit in one record without parting
// a doubled 0xFF: the block holds only such pairs, so they begin at even
// steps from a pair's boundary.
qsizetype RecordCut(const char* data, qsizetype size, qsizetype most)
{
    qsizetype i = 0;
    while (i < size && i < most)
        i += static_cast<unsigned char>(data[i]) == 0xFF ? 2 : 1;
    return std::min(i > most ? i - 2 : i, size);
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

TConnection::TConnection(TTarget target, bool telnet, int answerMs, QObject* context, TEvents events)
    : target_(std::move(target)),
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
    auto note = [this](const QString& row) {
        if (events_.note)
            events_.note(row);
    };
    connector_.OnResolved = [note](const QStringList& addresses) {
        note(QStringLiteral("Link resolved the name to ") + addresses.join(QStringLiteral(", ")));
    };
    connector_.OnTrying = [note](const QString& address) { note(QStringLiteral("Link trying ") + address); };
    connector_.OnAttemptFailed = [note](const QString& address, int error) {
        note(QStringLiteral("Link attempt to %1 failed: %2").arg(address, QString::fromLocal8Bit(std::strerror(error))));
    };
    connector_.OnConnected = [this](fd::UniqueFd sock, const QString& address) { Reached(std::move(sock), address); };
    connector_.OnFailed = [this](const net::ConnectFailure& f) {
        ConnectFailed(f.text, f.stage == net::ConnectFailure::Stage::Resolve || f.error == 0 ? NotResolvedError : f.error);
    };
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
    int err = 0;
    if (target_.tls && !target_.context) {
        // Settings TLS cannot use fail the attempt as any failure does: from the loop.
        const TLifeline::TWatch watch = life_.Watch();
        QTimer::singleShot(0, context_, [this, watch] {
            if (watch.Stands())
                Application->Guard([this] { ConnectFailed(target_.tlsError, EACCES); });
        });
    } else if (const std::optional<net::ConnectFailure> now = connector_.Start(target_.host, target_.port, target_.setup)) {
        failure_ = now->text;
        err = now->error != 0 ? now->error : EINVAL;
    }
    if (draining) {
        // A drain that waited for its turn gets its whole time from here.
        StartDrainClock();
        if (err != 0) {
            EndDrain(false);
            return err;
        }
        phase_ = TPhase::Connecting;
        return 0;
    }
    Enter(err == 0 ? TState::Connecting : TState::Failed);
    return err;
}

// The connector's connection: under TLS its handshake begins, else it is made.
void TConnection::Reached(fd::UniqueFd sock, const QString& address)
{
    sock_ = std::move(sock);
    address_ = address;
    tcpUp_ = true;
    notices_.Watch(
        sock_.Get(), context_, [this] { Application->Guard([this] { OnReadable(); }); },
        [this] { Application->Guard([this] { OnWritable(); }); });
    if (target_.tls) {
        tls_ = std::make_unique<tls::Session>(target_.context, target_.host);
        tls_->Start(tlsOut_);
        if (state_ == TState::Draining)
            notices_.Enable(true, true);
        else
            UpdateNotices();
        return;
    }
    if (state_ == TState::Draining)
        DrainWritable();
    else
        BecomeConnected();
}

void TConnection::BecomeConnected()
{
    servedSince_.start();
    receivedAny_ = handshaking_ = toldAnswers_ = false;
    Enter(TState::Connected);
    if (received_.isEmpty()) {
        life_.Raise(events_.connected);
        return;
    }
    // What came with the end of the TLS handshake is offered once the
    // connection is known to be made.
    const TLifeline::TWatch watch = life_.Watch();
    if (!life_.Raise(events_.connected) || !watch.Stands())
        return;
    QTimer::singleShot(0, context_, [this, watch] {
        if (watch.Stands() && state_ == TState::Connected && !received_.isEmpty() && !readPaused_)
            Application->Guard([this] { life_.Raise(events_.readable); });
    });
}

void TConnection::ConnectFailed(const QString& why, int error)
{
    failure_ = why;
    if (state_ == TState::Draining) {
        EndDrain(false);
        return;
    }
    Fail(TFailure::Connect, error);
}

// The handshake's bytes from the server, while Connecting (or a drain's).
void TConnection::TlsHandshake()
{
    char buf[16 << 10];
    const fd::IoResult r = fd::Recv(sock_.Get(), buf, sizeof buf);
    if (r.kind == fd::IoResult::Again)
        return;
    if (r.kind == fd::IoResult::Error || r.count == 0) {
        ConnectFailed(r.kind == fd::IoResult::Error ? fd::ErrorText("recv", r.error) : tls_->EndText(),
                      r.kind == fd::IoResult::Error ? r.error : TlsError);
        return;
    }
    QByteArray plain;
    const unsigned ev = tls_->Feed(buf, r.count, plain, tlsOut_);
    if (ev & tls::Session::Failed) {
        // The alert, when the socket takes it at once: it carries no data.
        if (TlsPending())
            ::send(sock_.Get(), tlsOut_.constData() + tlsSent_, size_t(tlsOut_.size() - tlsSent_), MSG_NOSIGNAL | MSG_DONTWAIT);
        tlsOut_.clear();
        tlsSent_ = 0;
        ConnectFailed(tls_->Error(), TlsError);
        return;
    }
    if (TlsPending()) {
        fd::IoResult w;
        if (!WriteTls(w)) {
            ConnectFailed(fd::ErrorText("send", w.error), w.error);
            return;
        }
    }
    if (!(ev & tls::Session::Established)) {
        if (state_ == TState::Draining)
            notices_.Enable(true, TlsPending());
        else
            UpdateNotices();
        return;
    }
    if (state_ == TState::Draining) {
        if (!plain.isEmpty())
            DrainTake(plain.constData(), plain.size());
        if (state_ == TState::Draining)
            DrainWritable();
        return;
    }
    received_ = plain;
    BecomeConnected();
}

std::optional<tls::Facts> TConnection::TlsFacts() const
{
    if (!tls_ || !servedSince_.isValid())
        return std::nullopt;
    return tls_->SessionFacts();
}

std::optional<tls::Sha256> TConnection::OfferedFingerprint() const
{
    return tls_ ? tls_->OfferedFingerprint() : std::nullopt;
}

// Sends what TLS owes the socket; false on an error (in `r`). A record
// the socket took to its end has delivered its data.
bool TConnection::WriteTls(fd::IoResult& r)
{
    while (TlsPending()) {
        r = fd::Send(sock_.Get(), tlsOut_.constData() + tlsSent_, size_t(tlsOut_.size() - tlsSent_));
        if (r.kind == fd::IoResult::Error)
            return false;
        if (r.kind == fd::IoResult::Again || r.count == 0)
            break;
        tlsSent_ += r.count;
        if (tlsSent_ >= recordEnd_)
            record_.clear();
    }
    if (!TlsPending()) {
        tlsOut_.clear();
        tlsSent_ = recordEnd_ = 0;
        record_.clear();
    }
    r = fd::IoResult{TlsPending() ? fd::IoResult::Again : fd::IoResult::Done, 0, 0};
    return true;
}

// One record of the oldest block, as the socket will take it.
void TConnection::NextRecord()
{
    qsizetype n = qsizetype(std::min<size_t>(queue_.HeadSize(), size_t(tls::Session::MaxRecord)));
    if (queue_.HeadForm() == TSendForm::Data && queue_.HeadTelnet())
        n = RecordCut(queue_.Head(), qsizetype(queue_.HeadSize()), n);
    record_ = QByteArray(queue_.Head(), n);
    recordForm_ = queue_.HeadForm();
    recordTelnet_ = queue_.HeadTelnet();
    tls_->Encrypt(record_, tlsOut_);
    recordEnd_ = tlsOut_.size();
    queue_.Consume(n);
}

// Writes what the socket takes now: Done once nothing is left, Again when
// the socket is full, Error with its errno.
fd::IoResult TConnection::WriteQueue()
{
    for (;;) {
        if (tls_) {
            fd::IoResult r;
            if (!WriteTls(r))
                return r;
            if (r.kind == fd::IoResult::Again)
                return r;
            if (queue_.Empty() || tls_->CurrentState() != tls::Session::State::Established)
                return {fd::IoResult::Done, 0, 0};
            NextRecord();
            StartBusy();
            continue;
        }
        if (queue_.Empty())
            return {fd::IoResult::Done, 0, 0};
        const fd::IoResult r = fd::Send(sock_.Get(), queue_.Head(), queue_.HeadSize());
        if (r.kind == fd::IoResult::Error)
            return r;
        if (r.kind == fd::IoResult::Again || r.count == 0)
            return {fd::IoResult::Again, 0, 0};
        queue_.Consume(r.count);
        StartBusy();
    }
}

// TLS's plaintext of what came; its answers go out with the rest.
unsigned TConnection::FeedTls(const char* data, qsizetype size, QByteArray& plain)
{
    const unsigned ev = tls_->Feed(data, size, plain, tlsOut_);
    if (ev & tls::Session::Failed)
        failure_ = tls_->Error();
    if (ev & tls::Session::PeerClosed)
        tlsPeerClosed_ = true;
    return ev;
}

// One receive, as the application's data: decrypted under TLS; without,
// a first block that is a TLS server's record fails the connection.
fd::IoResult TConnection::ReceivePlain(QByteArray& out)
{
    if (tlsPeerClosed_)
        return {fd::IoResult::Done, 0, 0};
    const fd::IoResult r = ReceiveBlock();
    if (r.kind != fd::IoResult::Done || r.count == 0) {
        out.clear();
        return r;
    }
    if (tls_) {
        QByteArray plain;
        const unsigned ev = FeedTls(rx_.constData(), rx_.size(), plain);
        if (ev & tls::Session::Failed)
            return {fd::IoResult::Error, 0, TlsError};
        if (TlsPending() && !held_)
            UpdateNotices();
        out = plain;
        if (out.isEmpty())
            return {tlsPeerClosed_ ? fd::IoResult::Done : fd::IoResult::Again, 0, 0};
        return {fd::IoResult::Done, ssize_t(out.size()), 0};
    }
    if (!firstSeen_) {
        firstSeen_ = true;
        // Only a whole record header counts: a device's first byte alone
        // is its data, whatever it is.
        if (tls::RecognizeRecord(rx_.constData(), rx_.size()) == tls::Recognized::Tls) {
            failure_ = QStringLiteral("The server speaks TLS: turn TLS on for it.");
            return {fd::IoResult::Error, 0, TlsError};
        }
    }
    out = rx_;
    return r;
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
        notices_.Enable(true, TlsPending());  // only a TLS handshake is watched here
    else if (state_ == TState::Connected)
        notices_.Enable(!readPaused_, (!queue_.Empty() || TlsPending()) && !held_);
    else if (state_ != TState::Draining)
        notices_.Silence();
}

void TConnection::OnReadable()
{
    if (state_ == TState::Draining) {
        DrainReadable();
        return;
    }
    if (state_ == TState::Connecting && tls_) {
        TlsHandshake();
        return;
    }
    if (state_ != TState::Connected)
        return;
    // One receive a notice, its block raised; one the taker left is
    // offered again first.
    if (received_.isEmpty()) {
        QByteArray block;
        const fd::IoResult r = ReceivePlain(block);
        if (r.kind == fd::IoResult::Again) {
            if (TlsPending() && !held_)
                Flush();
            return;
        }
        if (r.kind == fd::IoResult::Error) {
            Fail(TFailure::Connection, r.error);
            return;
        }
        if (r.count == 0) {
            life_.Raise(events_.peerClosed);
            return;
        }
        received_ = block;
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
        fd::IoResult r;
        if (tls_ && !WriteTls(r))
            ConnectFailed(fd::ErrorText("send", r.error), r.error);
        else
            UpdateNotices();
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
    if (!held_) {
        const fd::IoResult r = WriteQueue();
        if (r.kind == fd::IoResult::Error) {
            Fail(TFailure::Send, r.error);  // the unsent bytes stay queued
            return false;
        }
    }
    UpdateNotices();
    return true;
}

void TConnection::CheckLowWater()
{
    if (!aboveHighWater_ || Queued() > LowWater)
        return;
    aboveHighWater_ = false;
    life_.Raise(events_.lowWater);
}

bool TConnection::SendData(const QByteArray& data)
{
    if (data.isEmpty())
        return true;
    queue_.Push(ForWire(data), TSendForm::Data, bool(telnet_));
    if (Queued() > HighWater)
        aboveHighWater_ = true;
    if (state_ != TState::Connected)
        return true;
    const TLifeline::TWatch watch = life_.Watch();
    if (!Flush())
        return false;
    // The low mark is a loop event: never nested inside the caller's send.
    if (aboveHighWater_ && Queued() <= LowWater && !lowWaterPosted_) {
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
    // A record the socket has not taken to its end delivered nothing.
    QByteArray data;
    if (!record_.isEmpty() && recordForm_ == TSendForm::Data)
        data = recordTelnet_ ? TComPortProtocol::UnsentData(record_, 0) : record_;
    record_.clear();
    return data + queue_.TakeData();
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
        const fd::IoResult r = ReceivePlain(block);
        if (r.kind == fd::IoResult::Error) {
            Fail(TFailure::Receive, r.error);
            return {};
        }
        // An end of stream is left to the read notice, which reports it.
        if (r.kind != fd::IoResult::Done || r.count == 0)
            return {};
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
    return received_.size() + (sock_.Valid() ? fd::Waiting(sock_.Get()) : 0);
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
    if (!queue_.Empty() || !received_.isEmpty() || TlsPending() || (tls_ && tls_->HoldsInput()))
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
    connector_.Cancel();
    sock_.Reset();
    tlsOut_.clear();
    tlsSent_ = recordEnd_ = 0;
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
    // Under TLS a connection made counts only once its handshake is over:
    // one in its handshake drains as an attempt under way.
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
        notices_.Enable(tcpUp_, tcpUp_ && TlsPending());
        break;
    default:
        DrainWrite();
        break;
    }
}

bool TConnection::Absorb(TConnection& later)
{
    if (state_ != TState::Draining || phase_ != TPhase::Unconnected || later.state_ != TState::Draining
        || later.phase_ != TPhase::Unconnected || bool(telnet_) != bool(later.telnet_) || target_.tls != later.target_.tls)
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
        if (!tcpUp_) {
            // Finish() polls a socket taken from the connector.
            if (!sock_.Valid() || fd::SocketError(sock_.Get()) != 0) {
                EndDrain(false);
                return;
            }
            Reached(std::move(sock_), address_);
            return;
        }
        if (tls_ && tls_->CurrentState() != tls::Session::State::Established) {
            fd::IoResult r;
            if (!WriteTls(r))
                EndDrain(false);
            else
                notices_.Enable(true, TlsPending());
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
    if (phase_ == TPhase::Connecting && tcpUp_ && tls_
        && tls_->CurrentState() == tls::Session::State::Handshaking) {
        TlsHandshake();
        return;
    }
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
        const fd::IoResult r = WriteQueue();
        if (r.kind == fd::IoResult::Error) {
            EndDrain(false);
            return;
        }
        if (r.kind == fd::IoResult::Again) {
            notices_.Enable(!peerDone_, true);
            return;
        }
        if (afterAgreement_.isEmpty()) {
            // TLS's close_notify goes last, before the sending side is shut.
            if (tls_ && !closeNotified_ && tls_->CurrentState() == tls::Session::State::Established) {
                closeNotified_ = true;
                tls_->Close(tlsOut_);
                continue;
            }
            break;
        }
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
        if (tls_ && r.count > 0) {
            QByteArray plain;
            const unsigned ev = FeedTls(buf, r.count, plain);
            if (!plain.isEmpty()) {
                DrainTake(plain.constData(), plain.size());
                if (state_ == TState::Ended)
                    return false;
            }
            if (ev & tls::Session::Failed) {
                EndDrain(false);
                return false;
            }
            if (!(ev & tls::Session::PeerClosed))
                continue;
        }
        if (r.count == 0 || tlsPeerClosed_) {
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

// Without the loop, the connector's answers cannot come: a connect under
// way is polled here instead, and a name still being looked up is given up.
void TConnection::TakeOverAttempt()
{
    if (state_ != TState::Draining || phase_ != TPhase::Connecting || tcpUp_)
        return;
    sock_ = connector_.TakeAttempt();
    if (!sock_.Valid())
        EndDrain(true);
}

short TConnection::PollEvents() const
{
    const short in = peerDone_ ? 0 : POLLIN;
    switch (phase_) {
    case TPhase::Connecting:
        return tcpUp_ ? short(POLLIN | (TlsPending() ? POLLOUT : 0)) : short(POLLOUT);
    case TPhase::Writing:
        return short((queue_.Empty() && !TlsPending() ? 0 : POLLOUT) | in);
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
    TakeOverAttempt();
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
