#include "bridge/ScktComp.h"

#include "bridge/ComPortProtocol.h"
#include "bridge/LinkDrain.h"
#include "platform/Application.h"
#include "platform/Fd.h"
#include "platform/Notifiers.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <vector>

namespace {

ESocketError AsyncError(int code)
{
    return ESocketError(QStringLiteral("Asynchronous socket error %1").arg(code));
}

ESocketError ConnectError(int err)
{
    return ESocketError(QStringLiteral("Windows socket error: %1 (%2), on API 'connect'")
                            .arg(QString::fromLocal8Bit(std::strerror(err)))
                            .arg(err));
}

// What a socket error means for the link.
TCloseReason ReasonFor(int err)
{
    switch (err) {
    case ECONNRESET:
    case EPIPE:
        return TCloseReason::Reset;
    case ECONNREFUSED:
        return TCloseReason::Refused;
    case EHOSTUNREACH:
    case ENETUNREACH:
        return TCloseReason::Unreachable;
    case ETIMEDOUT:
        return TCloseReason::NoAnswer;
    case EDESTADDRREQ:
        return TCloseReason::NoAddress;
    default:
        return TCloseReason::Failed;
    }
}

// Code handed to OnError when there is no address to connect to.
constexpr int NoAddressError = EDESTADDRREQ;
// Code of a connect refused before it was issued: not dotted IPv4.
constexpr int NotDottedError = EINVAL;
// The most one receive takes; the rest raises OnRead again, so that the
// port is never left idle for long meanwhile.
constexpr int ReceiveChunk = 64 << 10;

// How often a connected link with bytes in flight looks whether the
// device still acknowledges.
constexpr int AnswerCheckMs = 1000;

// Why a close happened: the program asked for it to end the session (the
// queue then drains), or the link found the connection ended.
bool Deliberate(TCloseReason why)
{
    switch (why) {
    case TCloseReason::Deactivated:
    case TCloseReason::Idle:
    case TCloseReason::PortClosed:
    case TCloseReason::Deleted:
    case TCloseReason::Exit:
        return true;
    default:
        return false;
    }
}
bool FoundByLink(TCloseReason why)
{
    return why != TCloseReason::None && why != TCloseReason::Replaced && why != TCloseReason::Timeout
           && !Deliberate(why);
}

// The most data the kernel holds unsent: beyond it the socket is not
// writable and the rest waits in the link's queue, then in the port, then
// in the application. What is sent but not yet acknowledged (the network's
// bandwidth-delay product) does not count against it. Without a bound the
// kernel grows the send buffer to megabytes in front of a slow device.
constexpr int UnsentLowWater = 128 << 10;

// The options every link socket gets before it connects. A silent device
// ends the connection (keepalive while idle, the user timeout while data
// waits for its acknowledgement). A request the application writes in
// pieces goes out piece by piece at once: Nagle's algorithm would hold each
// later piece until the device acknowledged the first, and devices delay
// their acknowledgements; bulk data still goes in large segments, as the
// port hands over all the application wrote in one block. A refused option
// is left unset: the link works without it, only with more delay.
void ConfigureSocket(int fd)
{
    struct Option {
        int level, name, value;
    };
    const Option options[] = {
        {SOL_SOCKET, SO_KEEPALIVE, 1},
        {IPPROTO_TCP, TCP_KEEPIDLE, TClientSocket::KeepIdleS},
        {IPPROTO_TCP, TCP_KEEPINTVL, TClientSocket::KeepIntervalS},
        {IPPROTO_TCP, TCP_KEEPCNT, TClientSocket::KeepCount},
        {IPPROTO_TCP, TCP_USER_TIMEOUT, TClientSocket::UserTimeoutMs},
        {IPPROTO_TCP, TCP_NODELAY, 1},
        {IPPROTO_TCP, TCP_NOTSENT_LOWAT, UnsentLowWater},
    };
    for (const Option& o : options)
        ::setsockopt(fd, o.level, o.name, &o.value, sizeof o.value);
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

void SetUserTimeout(int fd, int ms)
{
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
}

// Bytes handed to the link and not yet taken by the socket, in order. Each
// block says what it is: data as it is, data with every 0xFF doubled (the
// Telnet form), or commands of the connection it was handed over for. A
// command that a later one of the same kind supersedes (a line setting
// changed again, a purge repeated) is replaced where it waits, as long as
// no data stands between them: a server that stops reading grows the
// queue by its data's bound, not by every setting the application makes.
class SendQueue {
public:
    void Push(const QByteArray& bytes, TSendForm form, int supersedes = 0)
    {
        if (form == TSendForm::Command && supersedes != 0 && Replace(bytes, supersedes))
            return;
        chunks_.push_back({bytes, form, form == TSendForm::Command ? supersedes : 0});
        size_ += bytes.size();
    }
    void Clear() { *this = SendQueue(); }
    // Everything unsent, in one piece; the queue is left empty.
    QByteArray TakeAll()
    {
        QByteArray all;
        all.reserve(size_);
        for (const Chunk& c : chunks_)
            all += c.bytes;
        all.remove(0, offset_);
        Clear();
        return all;
    }
    // The data not yet sent, as the caller handed it over (Telnet blocks
    // undoubled; what of the first block went out on a connection that is
    // gone is not in it). The commands stay queued.
    QByteArray TakeData()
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
            all += c.form == TSendForm::Telnet ? TComPortProtocol::UnsentData(c.bytes, sent) : c.bytes.mid(sent);
        }
        chunks_ = std::move(kept);
        return all;
    }
    // Commands left over from a connection that is gone; a command the
    // socket took in part goes too.
    void DropCommands()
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
    bool Empty() const { return chunks_.empty(); }
    qint64 Size() const { return size_; }
    // The unsent part of the oldest chunk; only while not Empty().
    const char* Head() const { return chunks_.front().bytes.constData() + offset_; }
    size_t HeadSize() const { return static_cast<size_t>(chunks_.front().bytes.size() - offset_); }
    // The socket took n bytes of the head.
    void Consume(qsizetype n)
    {
        offset_ += n;
        size_ -= n;
        if (offset_ == chunks_.front().bytes.size()) {
            chunks_.pop_front();
            offset_ = 0;
        }
    }

private:
    struct Chunk {
        QByteArray bytes;
        TSendForm form;
        int supersedes;
    };
    // A waiting command of that kind after the last data, which the socket
    // has not begun to take, gets the new bytes.
    bool Replace(const QByteArray& bytes, int supersedes)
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

    std::deque<Chunk> chunks_;
    qsizetype offset_ = 0;
    qint64 size_ = 0;
};

// The dotted IPv4 address and port, or nothing: never a name lookup.
std::optional<sockaddr_in> DottedAddress(const QString& address, std::int32_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    const QByteArray text = address.toLatin1();
    if (address.contains(QChar(0)) || address != QString::fromLatin1(text)
        || ::inet_pton(AF_INET, text.constData(), &sa.sin_addr) != 1)
        return std::nullopt;
    return sa;
}

}  // namespace

struct TClientSocket::Impl {
    explicit Impl(TClientSocket* owner) : q(owner)
    {
        probation.setSingleShot(true);
        probation.setTimerType(Qt::PreciseTimer);
        QObject::connect(&probation, &QTimer::timeout, q, [this] { Application->Guard([this] { EndProbation(); }); });
        answerCheck.setInterval(AnswerCheckMs);
        QObject::connect(&answerCheck, &QTimer::timeout, q,
                         [this] { Application->Guard([this] { CheckAnswers(); }); });
    }

    TClientSocket* q;
    QString address;
    std::int32_t port = 0;

    // The socket and its notices exist in every state but Closed.
    TLinkState state = TLinkState::Closed;
    fd::UniqueFd sock;
    fd::Notifiers notices;

    SendQueue queue;
    bool aboveHighWater = false;
    bool lowWaterPosted = false;
    bool readPaused = false;
    TCloseReason lastClose = TCloseReason::None;

    // The target the queue and the probation are about.
    QString queueAddress;
    std::int32_t queuePort = 0;
    // After a brief connection: the next one holds its bytes while
    // `probation` runs.
    bool onProbation = false;
    bool lastBrief = false;
    // Since the connection was made, or since its handshake ended.
    QElapsedTimer connectedAt;
    bool receivedAny = false;  // since then
    bool handshaking = false;
    // The connection began with a handshake: the program tells which
    // received bytes are the device's answer (DeviceAnswered).
    bool toldAnswers = false;
    // The block a read notice received, for OnRead to take; `rx` is the
    // storage receives go into, used again once no block handed out
    // shares it any more.
    QByteArray received;
    QByteArray rx;
    QTimer probation;
    // While bytes are in flight: since when, and the check that the
    // device still acknowledges them (the kernel's user timeout is off then).
    QElapsedTimer busySince;
    QTimer answerCheck;

    std::vector<std::unique_ptr<LinkDrain>> drains;
    // The address the attempt under way connects to.
    sockaddr_storage target{};

    TCustomWinSocket* Sock() { return &q->socket_; }

    void Raise(const TSocketNotifyEvent& event)
    {
        if (event) {
            const TSocketNotifyEvent handler = event;  // survives the link's deletion
            handler(q, Sock());
        }
    }
    void RaiseError(TErrorEvent kind, int& code)
    {
        if (q->OnError) {
            const TSocketErrorEvent handler = q->OnError;
            handler(q, Sock(), kind, code);
        }
    }

    // The notices follow the state: write while connecting (the outcome) or
    // while data waits; read while connected and not paused.
    void Enter(TLinkState next)
    {
        state = next;
        UpdateNotices();
    }
    void UpdateNotices()
    {
        if (state == TLinkState::Connecting)
            notices.Enable(false, true);
        else if (state == TLinkState::Connected)
            notices.Enable(!readPaused, !queue.Empty() && !Holding());
        else
            notices.Silence();
    }

    // Takes the socket out of the link first, so that a handler may open a
    // new one; the old one is closed after the handler, whatever it does
    // (a drain has taken it by then, if it drains).
    void Close(TCloseReason why, bool withEvent, TDrainPlan plan = {})
    {
        if (state == TLinkState::Closed) {
            if (Deliberate(why))
                DropQueue();
            return;
        }
        const TLinkState was = state;
        fd::UniqueFd closing = std::move(sock);
        EnterClosed(why, was);
        if (Deliberate(why))
            HandOver(closing, was, why, std::move(plan));
        else
            queue.DropCommands();
        if (withEvent)
            Raise(q->OnDisconnect);
    }
    void CloseWithEvent(TCloseReason why, TDrainPlan plan = {}) { Close(why, true, std::move(plan)); }
    void EnterClosed(TCloseReason why, TLinkState was)
    {
        notices.Reset();
        probation.stop();
        answerCheck.stop();
        // A device that answered and then closed has served its session.
        // One that ended before its handshake did was turned away too.
        lastBrief = (was == TLinkState::Connected || was == TLinkState::Broken) && FoundByLink(why)
                    && (handshaking
                        || ((why == TCloseReason::Reset || !receivedAny) && connectedAt.isValid()
                            && connectedAt.elapsed() < TClientSocket::BriefConnectionMs));
        handshaking = false;
        if (lastBrief)
            onProbation = true;
        state = TLinkState::Closed;
        readPaused = false;
        received.clear();
        lastClose = why;
    }
    void EnterConnected()
    {
        handshaking = toldAnswers = false;
        StartMeasuring();
        Enter(TLinkState::Connected);
    }
    // The connection's serving starts now: after a brief one, what is
    // handed over waits until it has lasted.
    void StartMeasuring()
    {
        connectedAt.start();
        receivedAny = false;
        if (onProbation)
            probation.start(TClientSocket::BriefConnectionMs);
    }
    bool Holding() const { return probation.isActive(); }

    void DropQueue()
    {
        queue.Clear();
        aboveHighWater = false;
    }
    // The queue (and what a brief connection taught) belongs to one target.
    void ForTarget()
    {
        if (queuePort == port && queueAddress.compare(address, Qt::CaseInsensitive) == 0)
            return;
        DropQueue();
        onProbation = false;
        queueAddress = address;
        queuePort = port;
    }
    // A deliberate close: a connection, or an attempt with bytes to deliver,
    // drains in the background; otherwise the queue is dropped.
    // A connection closed as idle may cross what the device was sending
    // then: that still goes to OnDrainRead, for the application that holds
    // the port.
    void HandOver(fd::UniqueFd& closing, TLinkState was, TCloseReason why, TDrainPlan plan)
    {
        QByteArray pending = queue.TakeAll();
        aboveHighWater = false;
        const TDrainStart start = was == TLinkState::Connected    ? TDrainStart::Connected
                                  : was == TLinkState::Connecting ? TDrainStart::Connecting
                                  : was == TLinkState::Waiting    ? TDrainStart::Waiting
                                                                  : TDrainStart::Connected;
        const bool attempt = was == TLinkState::Connecting || was == TLinkState::Waiting;
        if (was != TLinkState::Connected && !(attempt && !(pending.isEmpty() && plan.afterAgreement.isEmpty())))
            return;
        std::function<void(const char*, qsizetype)> received;
        if (was == TLinkState::Connected && why == TCloseReason::Idle)
            received = [this](const char* data, qsizetype size) {
                Application->Guard([&] {
                    if (q->OnDrainRead)
                        q->OnDrainRead(data, size);
                });
            };
        LinkDrain::Plan drainPlan{std::move(plan.codec), std::move(plan.afterAgreement), target, sizeof(sockaddr_in)};
        // Sessions that follow each other faster than the connections can:
        // one connection carries all of theirs that wait.
        if (start == TDrainStart::Waiting && !drains.empty() && drains.back()->Absorb(pending, drainPlan))
            return;
        drains.push_back(std::make_unique<LinkDrain>(std::move(closing), start, std::move(pending),
                                                     std::move(drainPlan), TClientSocket::DrainBoundMs, q,
                                                     [this] { PruneDrains(); }, std::move(received)));
        ServeDrains();
    }
    void PruneDrains()
    {
        drains.erase(std::remove_if(drains.begin(), drains.end(), [](const auto& x) { return x->Ended(); }),
                     drains.end());
        Application->Guard([this] { ServeDrains(); });
    }
    // One connection to the device at a time, in the order they were made:
    // the oldest drain that waits goes once those before it have ended, and
    // the link's own attempt once every drain has.
    void ServeDrains()
    {
        for (const auto& drain : drains) {
            if (drain->Ended())
                continue;
            drain->Go();
            return;
        }
        if (state == TLinkState::Waiting)
            IssueConnect();
    }
    bool DrainsLive() const
    {
        return std::any_of(drains.begin(), drains.end(), [](const auto& x) { return !x->Ended(); });
    }

    void EndProbation()
    {
        onProbation = false;
        if (state == TLinkState::Connected && Flush())
            CheckLowWater();
    }
    // The dead-device check while bytes are in flight. The kernel's user
    // timeout would cut off a device that is only slow: one that reads a
    // little now and then keeps its window closed for longer than the
    // timeout while answering every probe. So the timeout is off while
    // bytes are in flight, and a device is dead only when it has
    // acknowledged nothing, data or probe, for UserTimeoutMs. Idle, the
    // timeout is back for keepalive, and nothing here wakes up.
    void StartBusy()
    {
        if (answerCheck.isActive())
            return;
        busySince.start();
        answerCheck.start();
        SetUserTimeout(sock.Get(), 0);
    }
    void CheckAnswers()
    {
        if (state != TLinkState::Connected) {
            answerCheck.stop();
            return;
        }
        int held = 0;
        if (::ioctl(sock.Get(), SIOCOUTQ, &held) == 0 && held == 0) {
            answerCheck.stop();
            SetUserTimeout(sock.Get(), TClientSocket::UserTimeoutMs);
            return;
        }
        const qint64 silent = std::min(SinceLastAck(sock.Get()), busySince.elapsed());
        if (silent >= TClientSocket::UserTimeoutMs)
            Fail(eeDisconnect, ETIMEDOUT);
    }

    void Fail(std::optional<TErrorEvent> event, int err);
    void IssueConnect();
    int Send(const QByteArray& data, TSendForm form, int supersedes);
    void Start(fd::UniqueFd fresh);
    void ReadNotice();
    void WriteNotice();
    bool Flush();
    void PostLowWater();
    void CheckLowWater();
    QByteArray Receive();
    fd::IoResult ReceiveBlock();
};

// ---------------------------------------------------------------------------

// The one way a failure leaves the link. `event` is raised first, with err
// as its code (none for a connect the system refused at once). The state the
// socket failed in decides what follows: a failed attempt stays as a dead
// socket (item 5); one being opened or connected is closed with its event,
// unless the handler closed it (or deleted the link) already. Last, a code
// the handler left non-zero is raised.
void TClientSocket::Impl::Fail(std::optional<TErrorEvent> event, int err)
{
    const TLinkState failed = state == TLinkState::Connecting  ? TLinkState::AttemptFailed
                              : state == TLinkState::Connected ? TLinkState::Broken
                                                               : state;
    Enter(failed);  // no notices while the handler runs
    int code = err;
    const QPointer<TClientSocket> self(q);
    if (event)
        RaiseError(*event, code);
    // Neither a nested Open() nor a nested loop can bring a new socket into
    // Opening or Broken: still in it, it is ours.
    if (self && state == failed && failed != TLinkState::AttemptFailed)
        CloseWithEvent(ReasonFor(err));
    if (code != 0)
        throw event ? AsyncError(code) : ConnectError(err);
}

void TClientSocket::Impl::Start(fd::UniqueFd fresh)
{
    const QPointer<TClientSocket> self(q);
    // A pending attempt (or what a failed one left) goes first, with its event.
    if (state != TLinkState::Closed) {
        CloseWithEvent(TCloseReason::Replaced);
        if (!self || state != TLinkState::Closed)
            return;  // the handler deleted the link or opened one itself
    }
    ForTarget();
    ConfigureSocket(fresh.Get());
    sock = std::move(fresh);
    notices.Watch(sock.Get(), q, [this] { ReadNotice(); }, [this] { WriteNotice(); });
    Enter(TLinkState::Opening);

    if (address.isEmpty()) {
        Fail(eeLookup, NoAddressError);
        return;
    }
    const std::optional<sockaddr_in> dotted = DottedAddress(address, port);
    target = {};
    if (dotted)
        std::memcpy(&target, &*dotted, sizeof *dotted);

    Raise(q->OnConnecting);
    // Opening lasts only until this call issues the connect, so a socket
    // still in it is the one this call made.
    if (!self || state != TLinkState::Opening)
        return;  // the handler closed the attempt, or deleted the link

    if (!dotted) {
        Fail(std::nullopt, NotDottedError);
        return;
    }
    // Most device servers serve one client at a time: a connection still
    // draining would have this one turned away.
    if (DrainsLive()) {
        Enter(TLinkState::Waiting);
        return;
    }
    IssueConnect();
}

void TClientSocket::Impl::IssueConnect()
{
    const int err = fd::Connect(sock.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof(sockaddr_in));
    if (err == 0)
        Enter(TLinkState::Connecting);
    else
        Fail(std::nullopt, err);
}

void TClientSocket::Impl::ReadNotice()
{
    Application->Guard([this] {
        if (state != TLinkState::Connected)
            return;
        // One receive a notice, its block handed to OnRead; one the handler
        // left is offered again first.
        if (received.isEmpty()) {
            const fd::IoResult r = ReceiveBlock();
            if (r.kind == fd::IoResult::Again)
                return;
            if (r.kind == fd::IoResult::Error) {
                Fail(eeDisconnect, r.error);
                return;
            }
            if (r.count == 0) {
                CloseWithEvent(TCloseReason::PeerClosed);
                return;
            }
            received = rx;
        }
        Raise(q->OnRead);
    });
}

void TClientSocket::Impl::WriteNotice()
{
    Application->Guard([this] {
        if (state == TLinkState::Connecting) {
            const int err = fd::SocketError(sock.Get());
            if (err != 0) {
                Fail(eeConnect, err);
                return;
            }
            EnterConnected();
            Raise(q->OnConnect);
            return;
        }
        if (state == TLinkState::Connected && Flush())
            CheckLowWater();
    });
}

// Writes what the socket takes now; false when the link broke.
bool TClientSocket::Impl::Flush()
{
    while (!queue.Empty() && !Holding()) {
        const fd::IoResult r = fd::Send(sock.Get(), queue.Head(), queue.HeadSize());
        if (r.kind == fd::IoResult::Error) {
            Fail(eeSend, r.error);  // the unsent bytes stay queued
            return false;
        }
        if (r.kind == fd::IoResult::Again || r.count == 0)
            break;
        queue.Consume(r.count);
        StartBusy();
    }
    UpdateNotices();
    return true;
}

// OnWrite is a loop event: never nest it inside the caller's send.
void TClientSocket::Impl::PostLowWater()
{
    if (!aboveHighWater || queue.Size() > SendLowWater || lowWaterPosted)
        return;
    lowWaterPosted = true;
    QTimer::singleShot(0, q, [this] {
        lowWaterPosted = false;
        Application->Guard([this] { CheckLowWater(); });
    });
}

void TClientSocket::Impl::CheckLowWater()
{
    if (!aboveHighWater || queue.Size() > SendLowWater)
        return;
    aboveHighWater = false;
    Raise(q->OnWrite);
}

QByteArray TClientSocket::Impl::Receive()
{
    if (state != TLinkState::Connected)
        return {};
    if (!received.isEmpty())
        return std::exchange(received, {});
    const fd::IoResult r = ReceiveBlock();
    if (r.kind == fd::IoResult::Done && r.count > 0)
        return rx;
    // An end of stream is left to the read notice, which closes the link.
    if (r.kind == fd::IoResult::Error)
        Fail(eeReceive, r.error);
    return {};
}

// One receive into `rx`: the block is handed out without a copy, and the
// storage is used again once the taker has let go of it.
fd::IoResult TClientSocket::Impl::ReceiveBlock()
{
    if (rx.isDetached() && rx.capacity() >= ReceiveChunk)
        rx.resize(ReceiveChunk);
    else
        rx = QByteArray(ReceiveChunk, Qt::Uninitialized);
    const fd::IoResult r = fd::Recv(sock.Get(), rx.data(), static_cast<size_t>(rx.size()));
    rx.resize(r.kind == fd::IoResult::Done ? r.count : 0);
    if (!rx.isEmpty() && !toldAnswers)
        receivedAny = true;
    return r;
}

// ---------------------------------------------------------------------------

void TCustomWinSocket::Close(TCloseReason why, TDrainPlan plan) { owner_->d->CloseWithEvent(why, std::move(plan)); }

int TCustomWinSocket::SendText(const QByteArray& data, TSendForm form)
{
    return owner_->d->Send(data, form == TSendForm::Command ? TSendForm::Data : form, 0);
}

int TCustomWinSocket::SendCommand(const QByteArray& commands, int supersedes)
{
    return owner_->d->Send(commands, TSendForm::Command, supersedes);
}

int TClientSocket::Impl::Send(const QByteArray& data, TSendForm form, int supersedes)
{
    if (data.isEmpty())
        return 0;
    ForTarget();
    queue.Push(data, form, supersedes);
    if (queue.Size() > TClientSocket::SendHighWater)
        aboveHighWater = true;
    if (state != TLinkState::Connected)
        return static_cast<int>(data.size());
    if (!Flush())
        return -1;
    PostLowWater();
    return static_cast<int>(data.size());
}

int TCustomWinSocket::ReceiveLength()
{
    return static_cast<int>(owner_->d->received.size()) + fd::Waiting(owner_->d->sock.Get());
}

QByteArray TCustomWinSocket::ReceiveText() { return owner_->d->Receive(); }

// ---------------------------------------------------------------------------

TClientSocket::TClientSocket(QObject* owner) : QObject(owner), d(std::make_unique<Impl>(this)) {}

TClientSocket::~TClientSocket()
{
    d->Close(TCloseReason::Exit, false);
    for (const auto& drain : d->drains)
        drain->Finish();
}

TLinkState TClientSocket::State() const { return d->state; }

bool TClientSocket::Active() const { return d->state == TLinkState::Connected || d->state == TLinkState::Broken; }

bool TClientSocket::Connecting() const
{
    return d->state == TLinkState::Connecting || d->state == TLinkState::Waiting;
}

void TClientSocket::SetActive(bool value)
{
    if (value)
        Open();
    else if (Active())
        d->CloseWithEvent(TCloseReason::Deactivated);
}

void TClientSocket::Open()
{
    if (Active())
        return;
    if (d->port < 1 || d->port > 65535)
        throw ESocketError(QStringLiteral("'%1' is not a valid port number").arg(d->port));
    fd::UniqueFd fresh(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fresh.Valid())
        throw ESocketError(QStringLiteral("Can't create new socket"));
    ConfigureSocket(fresh.Get());
    d->Start(std::move(fresh));
}

QString TClientSocket::Address() const { return d->address; }

void TClientSocket::SetAddress(const QString& value)
{
    if (Active()) {
        if (value.compare(d->address, Qt::CaseInsensitive) == 0)
            return;
        throw ESocketError(QStringLiteral("Can't change value while socket is active"));
    }
    d->address = value;
}

std::int32_t TClientSocket::Port() const { return d->port; }

void TClientSocket::SetPort(std::int32_t value)
{
    if (value == d->port)
        return;
    if (Active())
        throw ESocketError(QStringLiteral("Can't change value while socket is active"));
    d->port = value;
}

TClientWinSocket* TClientSocket::Socket() { return &socket_; }

TCloseReason TClientSocket::LastCloseReason() const { return d->lastClose; }

bool TClientSocket::LastConnectionBrief() const { return d->lastBrief; }

bool TClientSocket::LastCloseFoundByLink() const { return FoundByLink(d->lastClose); }

void TClientSocket::StartHandshake()
{
    if (d->state != TLinkState::Connected)
        return;
    d->handshaking = d->toldAnswers = true;
    d->probation.stop();  // the handshake goes out; the probation waits for its end
}

void TClientSocket::HandshakeDone()
{
    if (d->state != TLinkState::Connected || !d->handshaking)
        return;
    d->handshaking = false;
    d->StartMeasuring();
    d->UpdateNotices();
}

void TClientSocket::DeviceAnswered()
{
    if (d->state == TLinkState::Connected)
        d->receivedAny = true;
}

bool TClientSocket::DataInFlight() const
{
    if (!d->queue.Empty() || d->readPaused || !d->received.isEmpty())
        return true;
    if (d->state != TLinkState::Connected)
        return false;
    int unsent = 0;
    if (::ioctl(d->sock.Get(), SIOCOUTQ, &unsent) == 0 && unsent > 0)
        return true;
    return fd::Waiting(d->sock.Get()) > 0;
}

int TClientSocket::DrainsRunning() const
{
    return static_cast<int>(std::count_if(d->drains.begin(), d->drains.end(), [](const auto& x) { return !x->Ended(); }));
}

qint64 TClientSocket::SendQueueSize() const { return d->queue.Size(); }

void TClientSocket::DropQueue() { d->DropQueue(); }

QByteArray TClientSocket::TakeData()
{
    d->aboveHighWater = false;
    return d->queue.TakeData();
}

void TClientSocket::SetReadPaused(bool paused)
{
    d->readPaused = paused;
    d->UpdateNotices();
}
