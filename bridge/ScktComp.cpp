#include "bridge/ScktComp.h"

#include "platform/Application.h"
#include "platform/Fd.h"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

ESocketError AsyncError(int code)
{
    return ESocketError(QStringLiteral("Asynchronous socket error %1").arg(code));
}

// Code handed to OnError when there is no address to connect to.
constexpr int NoAddressError = EDESTADDRREQ;
// What one receive takes when the socket reports nothing waiting: enough to
// see an end of stream or an error.
constexpr int ProbeChunk = 64 << 10;
// The most one receive takes. A link paused for backpressure can have
// megabytes waiting; taking them in one piece meant fresh memory (page
// faults) for every copy on the way to the port and left the port idle
// meanwhile. The rest raises OnRead again.
constexpr int ReceiveChunk = 256 << 10;

}  // namespace

struct TClientSocket::Impl {
    // None: no socket. Idle: a socket that gets no notices (before its
    // connect is issued, or left from a failed attempt).
    enum class State { None, Idle, Connecting, Connected };

    explicit Impl(TClientSocket* owner) : q(owner) {}

    TClientSocket* q;
    QString address;
    std::int32_t port = 0;

    int fd = -1;
    State state = State::None;
    QSocketNotifier* readNotifier = nullptr;
    QSocketNotifier* writeNotifier = nullptr;
    // Bumped whenever the socket goes away, so that code resuming after a
    // handler can tell the link it started with from a new one.
    quint64 generation = 0;
    // Cleared by the destructor; a handler may delete the link under us.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    std::deque<QByteArray> queue;
    qsizetype frontOffset = 0;
    qint64 queued = 0;
    bool aboveHighWater = false;
    bool lowWaterPosted = false;
    bool readPaused = false;
    TCloseReason lastClose = TCloseReason::None;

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

    void MakeNotifiers()
    {
        readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read);
        readNotifier->setEnabled(false);
        QObject::connect(readNotifier, &QSocketNotifier::activated, q, [this] { ReadNotice(); });
        writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write);
        writeNotifier->setEnabled(false);
        QObject::connect(writeNotifier, &QSocketNotifier::activated, q, [this] { WriteNotice(); });
    }

    // Notifiers may be mid-emission when this runs: never delete them here.
    void DropNotifiers()
    {
        for (QSocketNotifier** n : {&readNotifier, &writeNotifier}) {
            if (*n) {
                (*n)->setEnabled(false);
                (*n)->disconnect();
                (*n)->deleteLater();
                *n = nullptr;
            }
        }
    }

    void Silence()
    {
        if (readNotifier)
            readNotifier->setEnabled(false);
        if (writeNotifier)
            writeNotifier->setEnabled(false);
    }

    void UpdateNotifiers()
    {
        if (state != State::Connected)
            return;
        readNotifier->setEnabled(!readPaused);
        writeNotifier->setEnabled(!queue.empty());
    }

    // Takes the socket out of the link first, so that a handler may open a
    // new one; the old one is closed after the handler, whatever it does.
    void CloseWithEvent()
    {
        if (fd < 0)
            return;
        fd::UniqueFd closer(std::exchange(fd, -1));
        state = State::None;
        readPaused = false;
        ++generation;
        DropNotifiers();
        Raise(q->OnDisconnect);
    }

    void CloseQuietly()
    {
        DropNotifiers();
        if (fd >= 0)
            ::close(std::exchange(fd, -1));
        state = State::None;
        ++generation;
    }

    // A failed send/receive or a close with an error: OnError, then the link
    // is closed (it can carry nothing more), then the error is raised unless
    // the handler cleared it.
    void Fail(TErrorEvent kind, int err)
    {
        Silence();  // no notices while the handler runs
        const auto token = alive;
        const quint64 gen = generation;
        int code = err;
        RaiseError(kind, code);
        if (*token && generation == gen)
            CloseWithEvent();
        if (code != 0)
            throw AsyncError(code);
    }

    void Start(int newFd);
    void ReadNotice();
    void WriteNotice();
    bool Flush();
    void CheckLowWater();
    QByteArray Receive();
    int Pending() const;
};

// ---------------------------------------------------------------------------

void TClientSocket::Impl::Start(int newFd)
{
    fd::UniqueFd fresh(newFd);
    const auto token = alive;
    // A pending attempt (or what a failed one left) goes first, with its event.
    if (fd >= 0) {
        CloseWithEvent();
        if (!*token || fd >= 0)
            return;  // the handler deleted the link or opened one itself
    }
    fd = fresh.Release();
    state = State::Idle;
    const quint64 gen = generation;

    if (address.isEmpty()) {
        Fail(eeLookup, NoAddressError);
        return;
    }

    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    // Dotted IPv4 only: never a name lookup.
    const QByteArray text = address.toLatin1();
    const bool dotted = !address.contains(QChar(0)) && address == QString::fromLatin1(text)
                        && ::inet_pton(AF_INET, text.constData(), &sa.sin_addr) == 1;

    MakeNotifiers();
    Raise(q->OnConnecting);
    if (!*token || generation != gen)
        return;  // the handler closed the attempt

    int err = EINVAL;
    if (dotted) {
        // Not retried on EINTR: the connect goes on by itself then.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 || errno == EINPROGRESS
            || errno == EINTR) {
            state = State::Connecting;
            writeNotifier->setEnabled(true);
            return;
        }
        err = errno;
    }
    CloseWithEvent();
    throw ESocketError(QStringLiteral("Windows socket error: %1 (%2), on API 'connect'")
                           .arg(QString::fromLocal8Bit(std::strerror(err)))
                           .arg(err));
}

int TClientSocket::Impl::Pending() const
{
    int n = 0;
    if (fd < 0 || ::ioctl(fd, FIONREAD, &n) < 0)
        return 0;
    return n;
}

void TClientSocket::Impl::ReadNotice()
{
    Application->Guard([this] {
        if (state != State::Connected)
            return;
        if (Pending() > 0) {
            Raise(q->OnRead);
            return;
        }
        // Nothing waiting: an end of stream, an error, or data just arrived.
        char c;
        const ssize_t r = fd::RetryEintr([&] { return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT); });
        if (r > 0)
            Raise(q->OnRead);
        else if (r == 0)
            CloseWithEvent();
        else if (!WouldBlock(errno))
            Fail(eeDisconnect, errno);
    });
}

void TClientSocket::Impl::WriteNotice()
{
    Application->Guard([this] {
        if (state == State::Connecting) {
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
                err = errno;
            if (err == 0) {
                state = State::Connected;
                UpdateNotifiers();
                Raise(q->OnConnect);
                return;
            }
            // Failed attempt: the socket stays, dead, until closed.
            state = State::Idle;
            Silence();
            int code = err;
            RaiseError(eeConnect, code);
            if (code != 0)
                throw AsyncError(code);
            return;
        }
        if (state != State::Connected)
            return;
        const auto token = alive;
        if (Flush() && *token)
            CheckLowWater();
    });
}

// Writes what the socket takes now; false when the link broke.
bool TClientSocket::Impl::Flush()
{
    while (!queue.empty()) {
        const QByteArray& front = queue.front();
        const ssize_t n = fd::RetryEintr([&] {
            return ::send(fd, front.constData() + frontOffset, static_cast<size_t>(front.size() - frontOffset),
                          MSG_NOSIGNAL | MSG_DONTWAIT);
        });
        if (n < 0) {
            if (WouldBlock(errno))
                break;
            Fail(eeSend, errno);  // the unsent bytes stay queued
            return false;
        }
        frontOffset += n;
        queued -= n;
        if (frontOffset == front.size()) {
            queue.pop_front();
            frontOffset = 0;
        }
    }
    UpdateNotifiers();
    return true;
}

void TClientSocket::Impl::CheckLowWater()
{
    if (!aboveHighWater || queued > SendLowWater)
        return;
    aboveHighWater = false;
    Raise(q->OnWrite);
}

QByteArray TClientSocket::Impl::Receive()
{
    if (state != State::Connected)
        return {};
    const int waiting = Pending();
    QByteArray buf(waiting > 0 ? std::min(waiting, ReceiveChunk) : ProbeChunk, Qt::Uninitialized);
    const ssize_t r = fd::RetryEintr([&] { return ::recv(fd, buf.data(), static_cast<size_t>(buf.size()), MSG_DONTWAIT); });
    if (r > 0) {
        buf.truncate(r);
        return buf;
    }
    // An end of stream is left to the read notice, which closes the link.
    if (r < 0 && !WouldBlock(errno))
        Fail(eeReceive, errno);
    return {};
}

// ---------------------------------------------------------------------------

void TCustomWinSocket::Close(TCloseReason why)
{
    if (owner_->d->fd >= 0)
        owner_->d->lastClose = why;
    owner_->d->CloseWithEvent();
}

int TCustomWinSocket::SendText(const QByteArray& data)
{
    TClientSocket::Impl& d = *owner_->d;
    if (data.isEmpty())
        return 0;
    d.queue.push_back(data);
    d.queued += data.size();
    if (d.queued > TClientSocket::SendHighWater)
        d.aboveHighWater = true;
    if (d.state != TClientSocket::Impl::State::Connected)
        return static_cast<int>(data.size());
    if (!d.Flush())
        return -1;
    // OnWrite is a loop event: never nest it inside the caller's send.
    if (d.aboveHighWater && d.queued <= TClientSocket::SendLowWater && !d.lowWaterPosted) {
        d.lowWaterPosted = true;
        TClientSocket::Impl* impl = &d;
        QTimer::singleShot(0, owner_, [impl] {
            impl->lowWaterPosted = false;
            Application->Guard([impl] { impl->CheckLowWater(); });
        });
    }
    return static_cast<int>(data.size());
}

int TCustomWinSocket::ReceiveLength() { return owner_->d->Pending(); }

QByteArray TCustomWinSocket::ReceiveText() { return owner_->d->Receive(); }

bool TCustomWinSocket::Connected() const { return owner_->Active(); }

// ---------------------------------------------------------------------------

TClientSocket::TClientSocket(QObject* owner) : QObject(owner), d(std::make_unique<Impl>(this)) {}

TClientSocket::~TClientSocket()
{
    *d->alive = false;
    d->CloseQuietly();
}

bool TClientSocket::Active() const { return d->state == Impl::State::Connected; }

bool TClientSocket::Connecting() const { return d->state == Impl::State::Connecting; }

void TClientSocket::SetActive(bool value)
{
    if (value)
        Open();
    else if (Active())
        d->CloseWithEvent();
}

void TClientSocket::Open()
{
    if (Active())
        return;
    if (d->port < 1 || d->port > 65535)
        throw ESocketError(QStringLiteral("'%1' is not a valid port number").arg(d->port));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw ESocketError(QStringLiteral("Can't create new socket"));
    d->Start(fd);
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

qint64 TClientSocket::SendQueueSize() const { return d->queued; }

void TClientSocket::SetReadPaused(bool paused)
{
    d->readPaused = paused;
    d->UpdateNotifiers();
}

bool TClientSocket::ReadPaused() const { return d->readPaused; }
