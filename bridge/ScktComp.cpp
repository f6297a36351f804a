#include "bridge/ScktComp.h"

#include "platform/Application.h"
#include "platform/Fd.h"
#include "platform/Lifeline.h"

#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <optional>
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

// Code handed to OnError when there is no address to connect to.
constexpr int NoAddressError = EDESTADDRREQ;
// Code of a connect refused before it was issued: the text names no host.
constexpr int NoHostError = EINVAL;

// The most data the kernel holds unsent: beyond it the socket is not
// writable and the rest waits in the link's queue, then in the port, then
// in the application. What is sent but not yet acknowledged (the network's
// bandwidth-delay product) does not count against it. Without a bound the
// kernel grows the send buffer to megabytes in front of a slow device.
constexpr int UnsentLowWater = 128 << 10;

// The options every link socket gets before it connects. A silent device
// ends the connection (keepalive while idle, the dead-device check while
// data waits for its acknowledgement). A request the application writes in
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

TErrorEvent KindOf(TConnection::TFailure what)
{
    switch (what) {
    case TConnection::TFailure::Connect:
        return eeConnect;
    case TConnection::TFailure::Send:
        return eeSend;
    case TConnection::TFailure::Receive:
        return eeReceive;
    case TConnection::TFailure::Connection:
        break;
    }
    return eeDisconnect;
}

}  // namespace

TCloseReason CloseReasonFor(int err)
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

bool DeliberateClose(TCloseReason why)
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

bool CloseFoundByLink(TCloseReason why)
{
    return why != TCloseReason::None && why != TCloseReason::Replaced && why != TCloseReason::Timeout
           && !DeliberateClose(why);
}

struct TClientSocket::Impl {
    explicit Impl(TClientSocket* owner) : q(owner) {}

    TClientSocket* q;
    TLifeline life;
    QString address;
    std::int32_t port = 0;
    bool telnet = false;
    bool tls = false;
    std::shared_ptr<const tls::Context> tlsContext;
    QString tlsError;
    // Of the last connection or attempt that closed: why it failed, in
    // words, and the certificate its server offered.
    QString lastFailure;
    std::optional<tls::Sha256> lastOffered;

    // The connection or attempt of the link; none while Closed. Opening
    // lasts from its making until its connect is issued or held back.
    std::unique_ptr<TConnection> current;
    bool opening = false;
    TCloseReason lastClose = TCloseReason::None;
    TConnectionFacts lastFacts;
    // What lost connections took and did not deliver, plain, and the target
    // it belongs to.
    QByteArray carried;
    QString carriedAddress;
    std::int32_t carriedPort = 0;
    // Deliberately closed connections, oldest first; one at a time is live.
    std::vector<std::unique_ptr<TConnection>> drains;
    // Connections let go of inside one of their own calls: deleted from the loop.
    std::vector<std::unique_ptr<TConnection>> retired;

    TCustomWinSocket* Sock() { return &q->socket_; }

    TLinkState State() const
    {
        if (!current)
            return TLinkState::Closed;
        if (opening)
            return TLinkState::Opening;
        switch (current->State()) {
        case TConnection::TState::Waiting:
            return TLinkState::Waiting;
        case TConnection::TState::Connecting:
            return TLinkState::Connecting;
        case TConnection::TState::Failed:
            return TLinkState::AttemptFailed;
        case TConnection::TState::Connected:
            return TLinkState::Connected;
        case TConnection::TState::Broken:
            return TLinkState::Broken;
        default:
            return TLinkState::Closed;
        }
    }

    bool Raise(const TSocketNotifyEvent& event) { return life.Raise(event, q, Sock()); }

    void Retire(std::unique_ptr<TConnection> conn)
    {
        if (!conn)
            return;
        retired.push_back(std::move(conn));
        if (retired.size() == 1)
            QTimer::singleShot(0, q, [this] { retired.clear(); });
    }

    // What a lost connection left, and the queue's target, belong to one
    // Address and Port.
    void ForTarget()
    {
        if (carriedPort == port && carriedAddress.compare(address, Qt::CaseInsensitive) == 0)
            return;
        carried.clear();
        carriedAddress = address;
        carriedPort = port;
    }

    TConnection::TEvents CurrentEvents()
    {
        TConnection::TEvents e;
        e.connected = [this] { Raise(q->OnConnect); };
        e.failed = [this](TConnection::TFailure what, int error) { Fail(KindOf(what), error); };
        e.readable = [this] { Raise(q->OnRead); };
        e.peerClosed = [this] { Close(TCloseReason::PeerClosed, true); };
        e.lowWater = [this] { Raise(q->OnWrite); };
        e.telnetUnit = [this](bool fromServer, const TTelnetUnit& u) {
            if (q->OnTelnetUnit)
                q->OnTelnetUnit(fromServer, u);
        };
        e.note = [this](const QString& row) {
            if (q->OnNote)
                q->OnNote(row);
        };
        return e;
    }
    TConnection::TEvents DrainEvents(TCloseReason why)
    {
        TConnection::TEvents e;
        e.drainRead = [this](const char* data, qsizetype size) {
            Application->Guard([&] {
                if (q->OnDrainRead)
                    q->OnDrainRead(data, size);
            });
        };
        e.ended = [this, why](qint64 dropped) {
            if (dropped > 0 && q->OnDrainDropped)
                Application->Guard([&] { q->OnDrainDropped(dropped, why); });
            PruneDrains();
        };
        e.telnetUnit = [this](bool fromServer, const TTelnetUnit& u) {
            if (q->OnTelnetUnit)
                q->OnTelnetUnit(fromServer, u);
        };
        return e;
    }

    void Fail(std::optional<TErrorEvent> event, int err);
    void Start();
    void IssueConnect();

    // Takes the connection out of the link first, so that a handler may
    // open a new one; the old one drains, or goes, after the handler.
    void Close(TCloseReason why, bool withEvent, const QByteArray& afterAgreement = {}, int probationMs = 0)
    {
        if (!current) {
            if (DeliberateClose(why))
                carried.clear();
            return;
        }
        std::unique_ptr<TConnection> conn = std::move(current);
        opening = false;
        lastClose = why;
        lastFacts = conn->Facts();
        lastFailure = conn->Failure();
        lastOffered = conn->OfferedFingerprint();
        if (DeliberateClose(why)) {
            conn->Drain(afterAgreement, DrainBoundMs, probationMs);
            // The connection it drains goes with a new life, and its own
            // events for the drain.
            if (!conn->Ended())
                AddDrain(std::move(conn), why);
            else
                Retire(std::move(conn));
        } else {
            carried += conn->TakeData();
            conn->Close();
            Retire(std::move(conn));
        }
        if (withEvent)
            Raise(q->OnDisconnect);
    }

    void AddDrain(std::unique_ptr<TConnection> conn, TCloseReason why)
    {
        conn->SetEvents(DrainEvents(why));
        // Sessions that follow each other faster than connections can:
        // one connection carries all of theirs that wait.
        if (!drains.empty() && drains.back()->Absorb(*conn)) {
            Retire(std::move(conn));
            return;
        }
        drains.push_back(std::move(conn));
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
        if (State() == TLinkState::Waiting) {
            IssueConnect();
            if (State() == TLinkState::Connecting)
                Raise(q->OnConnectIssued);
        }
    }
    bool DrainsLive() const
    {
        return std::any_of(drains.begin(), drains.end(), [](const auto& x) { return !x->Ended(); });
    }
};

// ---------------------------------------------------------------------------

// The one way a failure leaves the link. `event` is raised first, with err
// as its code (none for a connect the system refused at once). The state it
// failed in decides what follows: a failed attempt stays as a dead socket
// (item 5); one being opened, waiting or connected is closed with its event,
// unless the handler closed it (or deleted the link) already. Last, a code
// the handler left non-zero is raised.
void TClientSocket::Impl::Fail(std::optional<TErrorEvent> event, int err)
{
    const TLinkState failed = State();
    TConnection* conn = current.get();
    int code = err;
    bool stands = true;
    if (event && q->OnError) {
        const TSocketErrorEvent handler = q->OnError;
        stands = life.Raise(handler, q, Sock(), *event, code);
    }
    if (stands && current.get() == conn && State() == failed && failed != TLinkState::AttemptFailed)
        Close(CloseReasonFor(err), true);
    if (code != 0)
        throw event ? AsyncError(code) : ConnectError(err);
}

void TClientSocket::Impl::Start()
{
    // A pending attempt (or what a failed one left) goes first, with its event.
    if (current) {
        const TLifeline::TWatch watch = life.Watch();
        Close(TCloseReason::Replaced, true);
        if (!watch.Stands() || current)
            return;  // the handler deleted the link or opened one itself
    }
    ForTarget();
    QString why;
    const std::optional<net::HostText> host = net::ParseHost(address, &why);
    TTarget target;
    target.host = host.value_or(net::HostText{});
    target.port = static_cast<std::uint16_t>(port);
    target.tls = tls;
    target.context = tlsContext;
    target.tlsError = tlsError;
    target.setup = ConfigureSocket;
    current = std::make_unique<TConnection>(std::move(target), telnet, UserTimeoutMs, q, CurrentEvents());
    TConnection* conn = current.get();
    // In raw mode what a lost connection took goes first on this one.
    if (!telnet && !carried.isEmpty())
        conn->SendData(std::exchange(carried, {}));
    opening = true;

    if (address.isEmpty()) {
        Fail(eeLookup, NoAddressError);
        return;
    }
    const TLifeline::TWatch watch = life.Watch();
    Raise(q->OnConnecting);
    // Opening lasts only until this call issues the connect, so a
    // connection still in it is the one this call made.
    if (!watch.Stands() || current.get() != conn || !opening)
        return;  // the handler closed the attempt, or deleted the link
    opening = false;
    if (!host) {
        opening = true;  // refused before any connect: it fails as one being opened
        lastFailure = why;
        Fail(std::nullopt, NoHostError);
        return;
    }
    // Most device servers serve one client at a time: a connection still
    // draining would have this one turned away.
    if (DrainsLive())
        return;
    IssueConnect();
}

void TClientSocket::Impl::IssueConnect()
{
    if (const int err = current->Go(); err != 0) {
        opening = true;  // refused at once: it fails as one not yet connecting
        Fail(std::nullopt, err);
    }
}

// ---------------------------------------------------------------------------

void TCustomWinSocket::Close(TCloseReason why, const QByteArray& afterAgreement, int probationMs)
{
    owner_->d->Close(why, true, afterAgreement, probationMs);
}

int TCustomWinSocket::SendText(const QByteArray& data)
{
    TClientSocket::Impl& d = *owner_->d;
    if (data.isEmpty())
        return 0;
    d.ForTarget();
    if (!d.current) {
        d.carried += data;
        return int(data.size());
    }
    return d.current->SendData(data) ? int(data.size()) : -1;
}

int TCustomWinSocket::SendCommand(const QByteArray& commands)
{
    TClientSocket::Impl& d = *owner_->d;
    if (commands.isEmpty() || !d.current)
        return 0;
    return d.current->SendCommand(commands) ? int(commands.size()) : -1;
}

int TCustomWinSocket::ReceiveLength()
{
    const auto& c = owner_->d->current;
    return c ? int(c->ReceiveLength()) : 0;
}

QByteArray TCustomWinSocket::ReceiveText()
{
    const auto& c = owner_->d->current;
    return c ? c->Receive() : QByteArray();
}

// ---------------------------------------------------------------------------

TClientSocket::TClientSocket(QObject* owner) : QObject(owner), d(std::make_unique<Impl>(this)) {}

TClientSocket::~TClientSocket()
{
    d->life.Renew();  // nothing is raised from here on
    d->Close(TCloseReason::Exit, false);
    for (const auto& drain : d->drains)
        drain->Finish();
}

TLinkState TClientSocket::State() const { return d->State(); }

bool TClientSocket::Active() const
{
    const TLinkState s = d->State();
    return s == TLinkState::Connected || s == TLinkState::Broken;
}

bool TClientSocket::Connecting() const
{
    const TLinkState s = d->State();
    return s == TLinkState::Connecting || s == TLinkState::Waiting;
}

void TClientSocket::SetActive(bool value)
{
    if (value)
        Open();
    else if (Active())
        d->Close(TCloseReason::Deactivated, true);
}

void TClientSocket::Open()
{
    if (Active())
        return;
    if (d->port < 1 || d->port > 65535)
        throw ESocketError(QStringLiteral("'%1' is not a valid port number").arg(d->port));
    // A process out of descriptors can make no connection: told before any
    // event. The connector makes the sockets themselves, one per address.
    if (!fd::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)).Valid())
        throw ESocketError(QStringLiteral("Can't create new socket"));
    d->Start();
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

void TClientSocket::SetTelnet(bool on) { d->telnet = on; }

void TClientSocket::SetTls(bool on, std::shared_ptr<const tls::Context> context, const QString& error)
{
    d->tls = on;
    d->tlsContext = on ? std::move(context) : nullptr;
    d->tlsError = on ? error : QString();
}

QString TClientSocket::Failure() const
{
    if (d->current && !d->current->Failure().isEmpty())
        return d->current->Failure();
    return d->current ? QString() : d->lastFailure;
}

std::optional<tls::Sha256> TClientSocket::OfferedFingerprint() const
{
    return d->current ? d->current->OfferedFingerprint() : d->lastOffered;
}

QString TClientSocket::ConnectedAddress() const { return d->current ? d->current->Address() : QString(); }

std::optional<tls::Facts> TClientSocket::TlsFacts() const
{
    return d->current ? d->current->TlsFacts() : std::nullopt;
}

TClientWinSocket* TClientSocket::Socket() { return &socket_; }

TCloseReason TClientSocket::LastCloseReason() const { return d->lastClose; }

bool TClientSocket::LastCloseFoundByLink() const { return CloseFoundByLink(d->lastClose); }

TConnectionFacts TClientSocket::LastConnection() const { return d->lastFacts; }

TComPortProtocol* TClientSocket::Telnet() { return d->current && Active() ? d->current->Telnet() : nullptr; }

unsigned TClientSocket::TakeChanges() { return d->current ? d->current->TakeChanges() : 0; }

void TClientSocket::StartHandshake()
{
    if (d->current)
        d->current->StartHandshake();
}

void TClientSocket::HandshakeDone()
{
    if (d->current)
        d->current->HandshakeDone();
}

void TClientSocket::DeviceAnswered()
{
    if (d->current)
        d->current->DeviceAnswered();
}

void TClientSocket::Hold(bool held, int ms)
{
    if (d->current)
        d->current->Hold(held, ms);
}

bool TClientSocket::DataInFlight() const { return d->current && d->current->InFlight(); }

int TClientSocket::DrainsRunning() const
{
    return int(std::count_if(d->drains.begin(), d->drains.end(), [](const auto& x) { return !x->Ended(); }));
}

qint64 TClientSocket::SendQueueSize() const
{
    return d->carried.size() + (d->current ? d->current->Queued() : 0);
}

void TClientSocket::DropQueue()
{
    d->carried.clear();
    if (d->current)
        d->current->TakeData();
}

QByteArray TClientSocket::TakeData()
{
    QByteArray data = std::exchange(d->carried, {});
    if (d->current)
        data += d->current->TakeData();
    return data;
}

void TClientSocket::SetReadPaused(bool paused)
{
    if (d->current)
        d->current->SetReadPaused(paused);
}
