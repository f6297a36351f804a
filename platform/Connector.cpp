/*
 * Connects one TCP socket to a host and port. An address literal gets one non-blocking socket and
 * connect at once; a name is resolved per family on two detached threads, whose answers return to
 * the event loop through a shared LookupBox. Impl holds all state: Answered queues addresses per
 * family, Begin and TryNext take them in turn, Issue opens each socket, Keep watches it and
 * Outcome reads how it ended, handing the winner to OnConnected or ending in Fail. A generation
 * counter, bumped by every Stop, lets queued work from an earlier Start be dropped, and Call
 * checks after each user callback whether the work is still the same.
 */
#include "platform/Connector.h"

#include "platform/Application.h"
#include "platform/Notifiers.h"

#include <QObject>
#include <QTimer>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace net {

namespace {

// Counts look-up threads started and not yet finished, across every Connector in the process;
// StartLookups compares it with MaxLookups, and each thread decrements it as its last step.
std::atomic<int> lookupsRunning{0};

// One address in the form connect takes: size is the valid length within address, and text is
// filled by StartLiteral or, for a resolved address, by Answered once it reaches the loop.
struct Endpoint {
    sockaddr_storage address{};
    socklen_t size = 0;
    QString text;
    int Family() const { return address.ss_family; }
};

// What one look-up thread shares with its connector: where its answer
// goes, or nowhere once the connector has let go.
struct LookupBox {
    // Held by the thread while it posts its answer and by Stop while it clears receiver, so a post
    // and a clearing never overlap.
    std::mutex lock;
    QObject* receiver = nullptr;
};

// One family's getaddrinfo result, moved from the look-up thread into the call posted to the loop.
struct LookupAnswer {
    int family = 0;
    int error = 0;        // EAI_*, 0 for none
    int systemError = 0;  // errno behind EAI_SYSTEM
    std::vector<Endpoint> endpoints;
};

QString ErrnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Failures that say only that a family has no way out here: another
// address's failure tells more.
bool SaysLittle(int error)
{
    // Unreached reports the first recorded failure outside this set: failures ENETUNREACH then
    // ECONNREFUSED report ECONNREFUSED.
    return error == ENETUNREACH || error == EHOSTUNREACH || error == EADDRNOTAVAIL || error == EAFNOSUPPORT;
}

// The codes meaning the name has no address of the family asked; Unreached words these as "not
// found" and every other code as a failed look-up.
bool NotFound(int gaiError)
{
    return gaiError == EAI_NONAME || gaiError == EAI_NODATA || gaiError == EAI_ADDRFAMILY;
}

// Runs on a look-up thread: one blocking getaddrinfo for one family, with the port given as a
// numeric service, so each result already carries it in network order.
LookupAnswer Resolve(const QByteArray& name, int family, std::uint16_t port)
{
    LookupAnswer answer;
    answer.family = family;
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const QByteArray service = QByteArray::number(port);
    answer.error = ::getaddrinfo(name.constData(), service.constData(), &hints, &found);
    // errno is read straight after the call, before anything else can change it; it means
    // something only for EAI_SYSTEM.
    if (answer.error == EAI_SYSTEM)
        answer.systemError = errno;
    // The loop runs only on success; an entry of another family, or one too large for
    // sockaddr_storage, is skipped rather than copied.
    for (const addrinfo* a = found; answer.error == 0 && a; a = a->ai_next) {
        if (a->ai_family != family || a->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        Endpoint e;
        std::memcpy(&e.address, a->ai_addr, a->ai_addrlen);
        e.size = a->ai_addrlen;
        answer.endpoints.push_back(std::move(e));
    }
    // Freed only when getaddrinfo set it.
    if (found)
        ::freeaddrinfo(found);
    return answer;
}

}  // namespace

// Every piece of the connector's state; q points back so each public callback is read at the
// moment it is called, not when the work began.
struct Connector::Impl {
    explicit Impl(Connector* owner) : q(owner)
    {
        // Both delays are one-shot and precise: resolutionDelay starts connecting after an early
        // IPv4 answer, and attemptDelay starts the next address beside one still under way.
        for (QTimer* t : {&resolutionDelay, &attemptDelay}) {
            t->setSingleShot(true);
            t->setTimerType(Qt::PreciseTimer);
        }
        // The slots are tied to context, so they cannot run once Impl and its context are gone.
        QObject::connect(&resolutionDelay, &QTimer::timeout, &context, [this] { Application->Guard([this] { Begin(); }); });
        QObject::connect(&attemptDelay, &QTimer::timeout, &context, [this] { Application->Guard([this] { TryNext(); }); });
    }

    // One connect under way: its socket, the watcher for its write notice, and the address text
    // used in callbacks and failures.
    struct Attempt {
        fd::UniqueFd sock;
        fd::Notifiers notices;
        QString text;
    };

    Connector* q;
    // Receives what the loop delivers; lives as long as this.
    QObject context;
    // Says, to a callback's caller, whether the connector survived it.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    // Counts Start and Cancel: work delivered for an earlier one is dropped.
    quint64 generation = 0;
    // True from a successful Start until Stop; Busy() reports it.
    bool busy = false;

    HostText host;
    std::uint16_t port = 0;
    // Called on every socket before its connect, for a literal and for each resolved address
    // alike.
    Setup setup;

    // Shared with the look-up threads of the current Start; Stop clears its receiver and drops
    // this reference, so a thread still running then holds the last one.
    std::shared_ptr<LookupBox> box;
    // Whether each family's answer is still awaited; TryNext fails only once both are false and no
    // attempt is under way.
    bool pending6 = false, pending4 = false;
    // Each family's EAI_* code and the errno behind EAI_SYSTEM, kept for Unreached when no address
    // was found.
    int gai6 = 0, gai4 = 0, system6 = 0, system4 = 0;
    bool started = false;  // connecting has begun
    // Addresses not yet tried, per family, in the resolver's order.
    std::deque<Endpoint> next6, next4;
    std::vector<QString> known;  // every address found, so that none is tried twice
    int lastFamily = AF_INET;    // so that IPv6 goes first
    // Connects under way; more than one when attemptDelay fired before an earlier connect ended.
    std::vector<std::unique_ptr<Attempt>> attempts;
    // Each failed address with its errno, in order; Unreached builds its text and its chosen error
    // from these.
    std::vector<std::pair<QString, int>> failures;

    QTimer resolutionDelay, attemptDelay;

    // Ends the work: nothing under way afterwards, nothing delivered later.
    void Stop()
    {
        // Bumping generation first makes every queued answer, singleShot and Call caller see this
        // work as ended.
        ++generation;
        busy = false;
        if (box) {
            // Under the lock: a thread mid-post either finished posting before this point or sees
            // null and drops its answer.
            const std::lock_guard<std::mutex> hold(box->lock);
            box->receiver = nullptr;
        }
        box.reset();
        resolutionDelay.stop();
        attemptDelay.stop();
        // Destroying each Attempt closes its socket.
        attempts.clear();
        next6.clear();
        next4.clear();
        known.clear();
        failures.clear();
        started = false;
        pending6 = pending4 = false;
        // Back to AF_INET so that the next TryNext picks IPv6 first.
        lastFamily = AF_INET;
    }

    // Runs a callback; false when the connector is gone or its work was
    // stopped or started anew by it.
    template <class F, class... A>
    bool Call(const F& callback, A&&... args)
    {
        // An unset callback counts as surviving.
        if (!callback)
            return true;
        // token keeps the flag alive even when the callback destroys the connector, whose
        // destructor sets it false first; since *token is tested first, a destroyed connector's
        // generation is never read.
        const std::shared_ptr<bool> token = alive;
        const quint64 gen = generation;
        // Copied because the callback may reassign or destroy the std::function it lives in.
        const F copy = callback;
        copy(std::forward<A>(args)...);
        return *token && generation == gen;
    }

    std::optional<ConnectFailure> StartLiteral();
    void StartLookups();
    void Answered(const LookupAnswer& answer);
    void Begin();
    void TryNext();
    enum class Issued { Yes, FailedAtOnce, Stopped };
    // Issues a connect. Stopped: a callback stopped or restarted the work,
    // or destroyed the connector: touch nothing.
    Issued Issue(Endpoint e);
    // A connect under way: its outcome comes with the write notice.
    void Keep(fd::UniqueFd sock, const QString& text)
    {
        // Heap-allocated so that a stays valid as attempts grows; Outcome later finds the attempt
        // by this pointer.
        auto attempt = std::make_unique<Attempt>();
        attempt->sock = std::move(sock);
        attempt->text = text;
        Attempt* a = attempt.get();
        // Only the write notice matters: a non-blocking connect that ends, well or badly, makes
        // the socket writable.
        a->notices.Watch(a->sock.Get(), &context, [] {}, [this, a] { Application->Guard([this, a] { Outcome(a); }); });
        a->notices.Enable(false, true);
        attempts.push_back(std::move(attempt));
    }
    void Outcome(Attempt* attempt);
    void Fail(ConnectFailure failure);
    void FailUnreached();
    ConnectFailure Unreached() const;
};

// ---------------------------------------------------------------------------

std::optional<ConnectFailure> Connector::Impl::StartLiteral()
{
    Endpoint e;
    // A literal becomes its one endpoint directly; HostKind already tells its family.
    if (host.kind == HostKind::IPv4) {
        auto* a = reinterpret_cast<sockaddr_in*>(&e.address);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        ::inet_pton(AF_INET, host.host.toLatin1().constData(), &a->sin_addr);
        e.size = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&e.address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        ::inet_pton(AF_INET6, host.host.toLatin1().constData(), &a->sin6_addr);
        // A zone is an interface number or a name; an unknown name makes if_nametoindex give 0, as
        // a zone of "0" does, and either fails at once with ENODEV.
        if (!host.zone.isEmpty()) {
            bool number = false;
            const uint index = host.zone.toUInt(&number);
            a->sin6_scope_id = number ? index : ::if_nametoindex(host.zone.toLocal8Bit().constData());
            if (a->sin6_scope_id == 0)
                return ConnectFailure{ConnectFailure::Stage::Connect, ENODEV, 0,
                                      QStringLiteral("%1: no network interface is named %2")
                                          .arg(HostDisplay(host), host.zone)};
        }
        e.size = sizeof *a;
    }
    e.text = AddressText(reinterpret_cast<const sockaddr*>(&e.address));
    // Non-blocking, so connect returns at once with EINPROGRESS, which fd::Connect counts as under
    // way.
    fd::UniqueFd sock(::socket(e.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock.Valid()) {
        const int err = errno;
        return ConnectFailure{ConnectFailure::Stage::Socket, err, 0,
                              QStringLiteral("Can't create new socket: %1").arg(ErrnoText(err))};
    }
    if (setup)
        setup(sock.Get());
    const int err = fd::Connect(sock.Get(), reinterpret_cast<const sockaddr*>(&e.address), e.size);
    if (err != 0)
        return ConnectFailure{ConnectFailure::Stage::Connect, err, 0,
                              QStringLiteral("%1: %2").arg(e.text, ErrnoText(err))};
    // Its outcome arrives through Outcome, which for a literal goes straight to Fail.
    Keep(std::move(sock), e.text);
    // Set only on success: a failure returned above leaves busy false.
    busy = true;
    return std::nullopt;
}

void Connector::Impl::StartLookups()
{
    // busy and both pending flags are set before any answer can arrive, the refusal below
    // included.
    busy = true;
    pending6 = pending4 = true;
    // Ties everything queued below to this Start; each such call compares it with generation and
    // does nothing when Stop ran since.
    const quint64 gen = generation;
    // Two threads are needed, one per family, so with 15 of 16 running 15 + 2 > 16 and the name
    // fails from the loop.
    if (lookupsRunning.load() + 2 > MaxLookups) {
        // Told from the loop, as every outcome for a name is.
        QTimer::singleShot(0, &context, [this, gen] {
            Application->Guard([this, gen] {
                if (gen == generation)
                    Fail({ConnectFailure::Stage::Resolve, 0, EAI_AGAIN,
                          QStringLiteral("the name %1 could not be looked up: the name service is not answering")
                              .arg(host.host)});
            });
        });
        return;
    }
    // A new box per Start: threads of an earlier Start keep their own box, already emptied by
    // Stop.
    box = std::make_shared<LookupBox>();
    box->receiver = &context;
    const QByteArray name = host.host.toUtf8();
    // IPv6 first, then IPv4, each in its own thread with its own answer.
    for (const int family : {AF_INET6, AF_INET}) {
        // Incremented before the thread exists, so its decrement at the end can never come first.
        ++lookupsRunning;
        try {
            // The thread uses this only inside the posted call; that call runs on the loop through
            // context, and Qt discards a queued call whose receiver has been destroyed.
            std::thread([box = box, name, family, port = port, this, gen] {
                LookupAnswer answer = Resolve(name, family, port);
                {
                    const std::lock_guard<std::mutex> hold(box->lock);
                    // The receiver is this connector's, and it lets go
                    // under the lock before it goes away.
                    if (box->receiver)
                        QMetaObject::invokeMethod(
                            box->receiver,
                            [this, gen, answer = std::move(answer)] {
                                Application->Guard([&] {
                                    if (gen == generation)
                                        Answered(answer);
                                });
                            },
                            Qt::QueuedConnection);
                }
                // Decremented after the lock is released, whether or not the answer was posted.
                --lookupsRunning;
            }).detach();
        } catch (const std::system_error& e) {
            // std::thread throws std::system_error when no thread can be made: the count is
            // undone, and the failure comes from the loop as an EAI_SYSTEM answer, as a real
            // answer would.
            --lookupsRunning;
            LookupAnswer none;
            none.family = family;
            none.error = EAI_SYSTEM;
            none.systemError = e.code().value();
            QTimer::singleShot(0, &context, [this, gen, none] {
                Application->Guard([&] {
                    if (gen == generation)
                        Answered(none);
                });
            });
        }
    }
}

void Connector::Impl::Answered(const LookupAnswer& answer)
{
    // Records this family's result, then queues its new addresses; an address already seen,
    // compared by its text, is skipped.
    const bool six = answer.family == AF_INET6;
    (six ? pending6 : pending4) = false;
    (six ? gai6 : gai4) = answer.error;
    (six ? system6 : system4) = answer.systemError;
    QStringList texts;
    for (Endpoint e : answer.endpoints) {
        e.text = AddressText(reinterpret_cast<const sockaddr*>(&e.address));
        if (std::find(known.begin(), known.end(), e.text) != known.end())
            continue;
        known.push_back(e.text);
        texts.push_back(e.text);
        (six ? next6 : next4).push_back(std::move(e));
    }
    // OnResolved only when something new came; if that callback stopped or restarted the work,
    // nothing more is touched.
    if (!texts.isEmpty() && !Call(q->OnResolved, texts))
        return;
    // Before connecting: an IPv6 answer begins at once when it has addresses or IPv4 already
    // answered; an IPv4 answer begins at once when IPv6 already answered, else, with addresses,
    // starts the resolution delay. For example, IPv4 answers first with one address: the timer
    // starts, and an IPv6 answer within 50 ms begins with IPv6 first.
    if (!started) {
        if (six && (!next6.empty() || !pending4))
            Begin();
        else if (!six && !pending6)
            Begin();
        else if (!six && !next4.empty())
            resolutionDelay.start(ResolutionDelayMs);
        return;
    }
    // Every address so far failed while this answer was awaited.
    if (attempts.empty())
        TryNext();
}

void Connector::Impl::Begin()
{
    // Stopped in case the IPv6 answer came before the delay ran out.
    resolutionDelay.stop();
    started = true;
    TryNext();
}

void Connector::Impl::TryNext()
{
    while (true) {
        // Alternates families: after an IPv4 attempt, or at the start, IPv6 goes next; when the
        // chosen queue is empty the other one is used.
        std::deque<Endpoint>* from = lastFamily == AF_INET ? &next6 : &next4;
        if (from->empty())
            from = from == &next6 ? &next4 : &next6;
        if (from->empty()) {
            // Nothing left to try: fail only when no connect is running and no answer is awaited,
            // since a later Outcome or Answered calls back here.
            if (attempts.empty() && !pending6 && !pending4)
                FailUnreached();
            return;
        }
        Endpoint e = std::move(from->front());
        from->pop_front();
        lastFamily = e.Family();
        // A connect that failed at once moves straight on to the next address; one under way arms
        // attemptDelay, so the next address starts beside it unless its outcome comes first.
        const Issued issued = Issue(std::move(e));
        if (issued == Issued::Stopped)
            return;
        if (issued == Issued::Yes) {
            attemptDelay.start(AttemptDelayMs);
            return;
        }
    }
}

Connector::Impl::Issued Connector::Impl::Issue(Endpoint e)
{
    // OnTrying runs before the socket exists, so a callback that cancels or restarts leaves no
    // socket behind.
    if (!Call(q->OnTrying, e.text))
        return Issued::Stopped;
    fd::UniqueFd sock(::socket(e.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // A socket that cannot be made counts as a failed attempt on that address, with socket()'s
    // errno.
    int err = sock.Valid() ? 0 : errno;
    if (sock.Valid()) {
        if (setup)
            setup(sock.Get());
        err = fd::Connect(sock.Get(), reinterpret_cast<const sockaddr*>(&e.address), e.size);
    }
    if (err != 0) {
        failures.emplace_back(e.text, err);
        return Call(q->OnAttemptFailed, e.text, err) ? Issued::FailedAtOnce : Issued::Stopped;
    }
    Keep(std::move(sock), e.text);
    return Issued::Yes;
}

void Connector::Impl::Outcome(Attempt* attempt)
{
    // SO_ERROR tells how the connect ended.
    const int err = fd::SocketError(attempt->sock.Get());
    // The pointer is looked up rather than dereferenced: when the attempt is no longer held there
    // is nothing to do.
    const auto it = std::find_if(attempts.begin(), attempts.end(), [&](const auto& a) { return a.get() == attempt; });
    if (it == attempts.end())
        return;
    std::unique_ptr<Attempt> mine = std::move(*it);
    attempts.erase(it);
    // The watcher is reset first, so it cannot fire again for this socket.
    mine->notices.Reset();
    if (err == 0) {
        fd::UniqueFd sock = std::move(mine->sock);
        const QString text = mine->text;
        // Copied, and Stop run, before the handover, so every other attempt is closed and the
        // connector is idle; the callee may then Start again or destroy it.
        auto callback = q->OnConnected;
        Stop();
        if (callback)
            callback(std::move(sock), text);
        return;
    }
    const QString text = mine->text;
    mine.reset();
    failures.emplace_back(text, err);
    // For a literal, its one address failing ends the work through OnFailed; only a name goes on
    // to other addresses.
    if (host.kind != HostKind::Name) {
        Fail({ConnectFailure::Stage::Connect, err, 0, QStringLiteral("%1: %2").arg(text, ErrnoText(err))});
        return;
    }
    if (!Call(q->OnAttemptFailed, text, err))
        return;
    TryNext();
}

void Connector::Impl::Fail(ConnectFailure failure)
{
    // Copied before Stop so the callback may destroy or restart the connector; nothing of Impl is
    // touched after it.
    auto callback = q->OnFailed;
    Stop();
    if (callback)
        callback(failure);
}

ConnectFailure Connector::Impl::Unreached() const
{
    if (known.empty()) {
        // Neither family gave an address: the resolver's reason. A failure
        // of the look-up itself tells more than "no such name".
        int gai = gai6, sys = system6;
        // Starts from IPv6's result and takes IPv4's when IPv6 had none, or when IPv6 only said
        // "not found" while IPv4's look-up failed otherwise: gai6 EAI_NONAME with gai4 EAI_AGAIN
        // reports EAI_AGAIN.
        if (gai == 0 || (NotFound(gai) && gai4 != 0 && !NotFound(gai4))) {
            gai = gai4;
            sys = system4;
        }
        // Both families answering without error yet with no usable address is reported as
        // EAI_NONAME.
        if (gai == 0)
            gai = EAI_NONAME;
        const QString why = gai == EAI_SYSTEM ? ErrnoText(sys) : QString::fromLocal8Bit(::gai_strerror(gai));
        const QString text = NotFound(gai) ? QStringLiteral("the name %1 was not found (%2)").arg(host.host, why)
                                           : QStringLiteral("the name %1 could not be looked up (%2)").arg(host.host, why);
        return {ConnectFailure::Stage::Resolve, 0, gai, text};
    }
    // ECONNREFUSED stands only when no failure was recorded.
    int error = failures.empty() ? ECONNREFUSED : failures.front().second;
    for (const auto& f : failures)
        if (!SaysLittle(f.second)) {
            error = f.second;
            break;
        }
    QStringList each;
    for (const auto& f : failures)
        each << QStringLiteral("%1: %2").arg(f.first, ErrnoText(f.second));
    // A single failure is shown alone; several are listed, each with its address.
    const QString text = failures.size() == 1 ? each.front()
                                              : QStringLiteral("no address of %1 took the connection (%2)")
                                                    .arg(host.host, each.join(QStringLiteral("; ")));
    return {ConnectFailure::Stage::Connect, error, 0, text};
}

void Connector::Impl::FailUnreached() { Fail(Unreached()); }

// ---------------------------------------------------------------------------

Connector::Connector() : d(std::make_unique<Impl>(this)) {}

// Clears alive before Stop, so a Call whose callback runs this destructor reports the connector
// gone; Stop then empties the look-up box and closes every socket.
Connector::~Connector()
{
    *d->alive = false;
    d->Stop();
}

std::optional<ConnectFailure> Connector::Start(const HostText& host, std::uint16_t port, Setup setup)
{
    // Any earlier work ends first, bumping generation so that its queued answers are dropped.
    d->Stop();
    d->host = host;
    d->port = port;
    d->setup = std::move(setup);
    if (host.kind != HostKind::Name) {
        std::optional<ConnectFailure> failed = d->StartLiteral();
        // A failed literal is stopped again, which leaves the connector idle.
        if (failed)
            d->Stop();
        return failed;
    }
    d->StartLookups();
    return std::nullopt;
}

void Connector::Cancel() { d->Stop(); }

fd::UniqueFd Connector::TakeAttempt()
{
    fd::UniqueFd sock;
    if (!d->attempts.empty()) {
        // The front attempt is the oldest, since attempts are only appended; its watcher is reset
        // before the socket leaves, and Stop then closes every other attempt.
        d->attempts.front()->notices.Reset();
        sock = std::move(d->attempts.front()->sock);
    }
    d->Stop();
    return sock;
}

bool Connector::Busy() const { return d->busy; }

int Connector::LookupsRunning() { return lookupsRunning.load(); }

QString Connector::AddressText(const sockaddr* address)
{
    // INET6_ADDRSTRLEN fits either family's text.
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(address);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        return QStringLiteral("%1:%2").arg(QString::fromLatin1(text)).arg(ntohs(a->sin_port));
    }
    if (address->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        QString shown = QString::fromLatin1(text);
        // A non-zero scope follows "%", by interface name while that interface exists, else by its
        // number.
        if (a->sin6_scope_id != 0) {
            char name[IF_NAMESIZE] = {};
            shown += QLatin1Char('%')
                     + (::if_indextoname(a->sin6_scope_id, name) ? QString::fromLocal8Bit(name)
                                                                  : QString::number(a->sin6_scope_id));
        }
        return QStringLiteral("[%1]:%2").arg(shown).arg(ntohs(a->sin6_port));
    }
    return QStringLiteral("(address family %1)").arg(address->sa_family);
}

}  // namespace net
