#include "port/VSPortLib_TLB.h"

#include "platform/Application.h"
#include "platform/Fd.h"
#include "platform/Pty.h"
#include "port/PortOwner.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <cmath>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 ChunkSize = 64 << 10;

QByteArray Enc(const QString& s) { return QFile::encodeName(s); }

template <class F>
void Guarded(F&& f)
{
    if (Application)
        Application->Guard(std::forward<F>(f));
    else
        f();
}

// ---- Files and links -------------------------------------------------------

QString ReadLink(const QString& path)
{
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(Enc(path).constData(), buf, sizeof buf - 1);
    if (n < 0)
        return {};
    return QFile::decodeName(QByteArray(buf, n));
}

// A private directory of ours: made 0700 when missing; refused when it is
// anything but a directory owned by this user.
bool EnsurePrivateDir(const QString& dir)
{
    const QByteArray d = Enc(dir);
    if (::mkdir(d.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    return ::lstat(d.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Points `link` at `target` atomically, replacing what is there.
bool RepointLink(const QString& link, const QString& target)
{
    static unsigned counter = 0;
    const QString tmp = QFileInfo(link).absolutePath() + QStringLiteral("/.tolvane-tmp-%1-%2").arg(::getpid()).arg(++counter);
    const QByteArray t = Enc(tmp);
    if (::symlink(Enc(target).constData(), t.constData()) != 0)
        return false;
    if (::rename(t.constData(), Enc(link).constData()) != 0) {
        ::unlink(t.constData());
        return false;
    }
    return true;
}

QString OwnersDir() { return TVSPortAx::PortDirectory() + QStringLiteral("/.owners"); }

QString RecordPath(const QString& link) { return owner::RecordPath(OwnersDir(), link); }

// A notifier may go from inside its own activation (a handler deleting the
// port, a hang-up re-creating it): silence it now, delete it later.
void Drop(std::unique_ptr<QSocketNotifier>& n)
{
    if (n) {
        n->setEnabled(false);
        n.release()->deleteLater();
    }
}

// Plain pointers, so that the loop vectorises: indexing the array checks
// for sharing on every byte, which made this the costliest step of moving
// data to the application.
QByteArray ToLatin1(const QString& s)
{
    QByteArray out(s.size(), Qt::Uninitialized);
    const char16_t* in = reinterpret_cast<const char16_t*>(s.constData());
    char* dst = out.data();
    for (qsizetype i = 0, n = s.size(); i < n; ++i) {
        const char16_t c = in[i];
        dst[i] = c <= 0xff ? char(c) : '?';
    }
    return out;
}

}  // namespace

// ---- The control -----------------------------------------------------------

struct TVSPortAx::Impl {
    enum class Kind { None, Created, Attached };

    // Token bucket of one direction for strict baud rate pacing.
    struct Bucket {
        double tokens = 0;
        qint64 lastNs = 0;
        QTimer timer;
    };

    explicit Impl(TVSPortAx* owner) : q(owner)
    {
        for (Bucket* b : {&rx, &tx}) {
            b->timer.setSingleShot(true);
            QObject::connect(&b->timer, &QTimer::timeout, q, [this] { Guarded([this] { UpdateNotifiers(); }); });
        }
        clock.start();
    }

    TVSPortAx* q;
    Kind kind = Kind::None;
    QString path;   // the link, or the attached device's name
    QString slave;  // the terminal behind it
    fd::UniqueFd dev;  // pty master, or the attached device
    fd::UniqueFd inotify;
    int watch = -1;
    fd::UniqueFd record;
    std::unique_ptr<QSocketNotifier> readN, writeN, inotifyN;
    bool inUse = false;
    bool dead = false;  // the attached device hung up
    QByteArray held;
    QByteArray out;
    qsizetype outHead = 0;
    bool txHigh = false;
    bool strict = false;
    Bucket rx, tx;
    QElapsedTimer clock;
    quint64 generation = 0;  // changes when the port goes, so a handler that deleted it ends our work

    qint64 OutQueued() const { return out.size() - outHead; }

    void MakeNotifiers()
    {
        readN = std::make_unique<QSocketNotifier>(dev.Get(), QSocketNotifier::Read);
        writeN = std::make_unique<QSocketNotifier>(dev.Get(), QSocketNotifier::Write);
        readN->setEnabled(false);
        writeN->setEnabled(false);
        QObject::connect(readN.get(), &QSocketNotifier::activated, q, [this] { Guarded([this] { OnReadable(); }); });
        QObject::connect(writeN.get(), &QSocketNotifier::activated, q, [this] { Guarded([this] { OnWritable(); }); });
    }

    bool Active() const { return kind == Kind::Attached ? !dead : kind == Kind::Created && inUse; }

    void UpdateNotifiers()
    {
        if (kind == Kind::None)
            return;
        readN->setEnabled(Active() && held.size() <= ReadBound && !rx.timer.isActive());
        writeN->setEnabled(Active() && OutQueued() > 0 && !tx.timer.isActive());
    }

    // How many bytes pacing allows now (ChunkSize when off); arms the
    // bucket's timer and returns 0 when the allowance is below one byte.
    qint64 Allowance(Bucket& b)
    {
        if (!strict)
            return ChunkSize;
        const double rate = pty::UartBytesPerSecond(dev.Get());
        if (rate <= 0)
            return ChunkSize;
        const qint64 now = clock.nsecsElapsed();
        const double cap = std::max(1.0, rate * 0.02);
        b.tokens = std::min(cap, b.tokens + rate * double(now - b.lastNs) / 1e9);
        b.lastNs = now;
        if (b.tokens >= 1)
            return std::min<qint64>(ChunkSize, qint64(b.tokens));
        // Wake when about 10 ms of data may move, not for every byte.
        const double target = std::max(1.0, rate * 0.01);
        b.timer.start(std::max(1, int(std::ceil((target - b.tokens) / rate * 1000))));
        return 0;
    }

    void Spend(Bucket& b, qint64 n)
    {
        if (strict)
            b.tokens -= double(n);
    }

    void ResetBuckets()
    {
        for (Bucket* b : {&rx, &tx}) {
            b->timer.stop();
            b->tokens = 1;
            b->lastNs = clock.nsecsElapsed();
        }
    }

    void OnReadable()
    {
        const qint64 want = Allowance(rx);
        if (want == 0) {
            UpdateNotifiers();
            return;
        }
        char buf[ChunkSize];
        const fd::IoResult r = fd::Read(dev.Get(), buf, size_t(want));
        if (r.kind == fd::IoResult::Again)
            return;
        if (r.kind == fd::IoResult::Done && r.count > 0) {
            held.append(buf, r.count);
            Spend(rx, r.count);
            UpdateNotifiers();
            RaiseRx(r.count);
            return;
        }
        // End of file or EIO: the other side of the terminal has closed.
        if (r.kind == fd::IoResult::Done || r.error == EIO) {
            HangUp();
            return;
        }
        readN->setEnabled(false);
        throw EOleError(fd::ErrorText("read", r.error));
    }

    void OnWritable()
    {
        const qint64 want = std::min(OutQueued(), Allowance(tx));
        if (want == 0) {
            UpdateNotifiers();
            return;
        }
        const fd::IoResult r = fd::Write(dev.Get(), out.constData() + outHead, size_t(want));
        if (r.kind == fd::IoResult::Again)
            return;
        if (r.kind == fd::IoResult::Done) {
            outHead += r.count;
            Spend(tx, r.count);
            if (outHead >= out.size()) {
                out.clear();
                outHead = 0;
            } else if (outHead > (4 << 20) && outHead > out.size() / 2) {
                out.remove(0, outHead);
                outHead = 0;
            }
            UpdateNotifiers();
            CheckDrained();
            return;
        }
        if (r.error == EIO) {
            HangUp();
            return;
        }
        writeN->setEnabled(false);
        throw EOleError(fd::ErrorText("write", r.error));
    }

    // A first write straight away saves a pass of the loop for each reply
    // of a request/response exchange. Only what the master takes counts
    // here: a refusal or an error is left to OnWritable, which raises it.
    void WriteNow()
    {
        const fd::IoResult r = fd::Write(dev.Get(), out.constData() + outHead, size_t(std::min(OutQueued(), ChunkSize)));
        if (r.kind != fd::IoResult::Done || r.count <= 0)
            return;
        outHead += r.count;
        if (outHead >= out.size()) {
            out.clear();
            outHead = 0;
        }
    }

    void HangUp()
    {
        if (kind == Kind::Created) {
            CheckState(false);
        } else {
            dead = true;
            UpdateNotifiers();
        }
    }

    void CheckDrained()
    {
        if (txHigh && OutQueued() <= OutLowWater) {
            txHigh = false;
            if (q->OnTxDrained)
                q->OnTxDrained(q);
        }
    }

    void RaiseRx(qint64 n)
    {
        if (q->OnRxChar)
            q->OnRxChar(q, std::int32_t(n));
    }

    bool RaiseOpenClose(bool opened)
    {
        const quint64 gen = generation;
        if (q->OnOpenClose)
            q->OnOpenClose(q, ToWordBool(opened));
        return gen == generation;
    }

    void OnInotify()
    {
        bool sawOpen = false;
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const fd::IoResult r = fd::Read(inotify.Get(), buf, sizeof buf);
            if (r.kind != fd::IoResult::Done || r.count <= 0)
                break;
            for (ssize_t off = 0; off < r.count;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
                if (e->wd == watch && (e->mask & IN_OPEN))
                    sawOpen = true;
                off += ssize_t(sizeof(inotify_event)) + e->len;
            }
        }
        CheckState(sawOpen);
    }

    // Brings inUse in line with the master's hang-up state. An open seen
    // only by inotify whose holder is already gone counts as a whole session.
    void CheckState(bool sawOpen)
    {
        if (kind != Kind::Created)
            return;
        const bool hup = pty::HungUp(dev.Get());
        if (!inUse && (!hup || sawOpen)) {
            inUse = true;
            ResetBuckets();
            UpdateNotifiers();
            if (!RaiseOpenClose(true))
                return;
        }
        if (inUse && pty::HungUp(dev.Get()))
            EndSession();
    }

    // The last application closed the slave: keep what it wrote, drop what
    // it will never read, and put a fresh pty behind the link.
    void EndSession()
    {
        const qint64 before = held.size();
        char buf[ChunkSize];
        for (;;) {
            const fd::IoResult r = fd::Read(dev.Get(), buf, sizeof buf);
            if (r.kind != fd::IoResult::Done || r.count <= 0)
                break;
            held.append(buf, r.count);
        }
        out.clear();
        outHead = 0;
        inUse = false;
        ResetBuckets();
        const QString error = Recreate();
        UpdateNotifiers();
        const quint64 gen = generation;
        if (held.size() > before) {
            RaiseRx(held.size() - before);
            if (gen != generation)
                return;
        }
        if (txHigh) {
            CheckDrained();
            if (gen != generation)
                return;
        }
        if (!RaiseOpenClose(false))
            return;
        if (!error.isEmpty())
            throw EOleError(error);
    }

    // Replaces the pty behind the link; on failure the old one stays.
    QString Recreate()
    {
        pty::Pty fresh;
        if (const QString error = pty::Open(fresh); !error.isEmpty())
            return error;
        const int newWatch = inotify_add_watch(inotify.Get(), Enc(fresh.slave).constData(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
        if (newWatch < 0)
            return fd::ErrorText("inotify_add_watch", errno);
        // Re-point only a link that is still ours.
        if (ReadLink(path) == slave)
            RepointLink(path, fresh.slave);
        owner::Write(record.Get(), path, fresh.slave);
        inotify_rm_watch(inotify.Get(), watch);
        watch = newWatch;
        Drop(readN);
        Drop(writeN);
        dev = std::move(fresh.master);
        slave = fresh.slave;
        MakeNotifiers();
        return {};
    }

    void Teardown()
    {
        ++generation;
        rx.timer.stop();
        tx.timer.stop();
        Drop(readN);
        Drop(writeN);
        Drop(inotifyN);
        if (kind == Kind::Created) {
            if (ReadLink(path) == slave)
                ::unlink(Enc(path).constData());
            ::unlink(Enc(RecordPath(path)).constData());
        }
        record.Reset();
        inotify.Reset();
        watch = -1;
        dev.Reset();
        held.clear();
        out.clear();
        outHead = 0;
        txHigh = false;
        inUse = false;
        dead = false;
        path.clear();
        slave.clear();
        kind = Kind::None;
    }

    bool Create(const QString& link)
    {
        if (!EnsurePrivateDir(PortDirectory()) || !EnsurePrivateDir(OwnersDir()))
            return false;
        fd::UniqueFd rec = owner::Lock(OwnersDir(), link);
        if (!rec.Valid())
            return false;
        const owner::Record old = owner::Read(rec.Get());
        const QByteArray l = Enc(link);
        struct stat st {};
        bool replace = false;
        if (::lstat(l.constData(), &st) == 0) {
            replace = S_ISLNK(st.st_mode) && old.link == link && ReadLink(link).startsWith(QLatin1String("/dev/pts/"));
            if (!replace) {
                if (old.link.isEmpty())
                    ::unlink(Enc(RecordPath(link)).constData());
                return false;
            }
        } else if (errno != ENOENT) {
            return false;
        }
        pty::Pty pty;
        fd::UniqueFd ino(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        const bool made = ino.Valid() && pty::Open(pty).isEmpty() &&
                          (replace ? RepointLink(link, pty.slave) : ::symlink(Enc(pty.slave).constData(), l.constData()) == 0);
        if (!made) {
            if (old.link.isEmpty())
                ::unlink(Enc(RecordPath(link)).constData());
            return false;
        }
        watch = inotify_add_watch(ino.Get(), Enc(pty.slave).constData(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
        if (watch < 0 || !owner::Write(rec.Get(), link, pty.slave)) {
            ::unlink(l.constData());
            ::unlink(Enc(RecordPath(link)).constData());
            return false;
        }
        kind = Kind::Created;
        path = link;
        slave = pty.slave;
        dev = std::move(pty.master);
        record = std::move(rec);
        inotify = std::move(ino);
        inotifyN = std::make_unique<QSocketNotifier>(inotify.Get(), QSocketNotifier::Read);
        QObject::connect(inotifyN.get(), &QSocketNotifier::activated, q, [this] { Guarded([this] { OnInotify(); }); });
        MakeNotifiers();
        ResetBuckets();
        return true;
    }

    bool Attach(const QString& name)
    {
        fd::UniqueFd f(fd::RetryEintr([&] { return ::open(Enc(name).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }));
        if (!f.Valid() || !::isatty(f.Get()))
            return false;
        struct stat st {};
        if (::fstat(f.Get(), &st) != 0 || owner::HeldByAnother(OwnersDir(), st.st_rdev) || !pty::MakeRaw(f.Get()))
            return false;
        char tty[PATH_MAX];
        kind = Kind::Attached;
        path = name;
        slave = ::ttyname_r(f.Get(), tty, sizeof tty) == 0 ? QString::fromLocal8Bit(tty) : name;
        dev = std::move(f);
        MakeNotifiers();
        ResetBuckets();
        UpdateNotifiers();
        return true;
    }
};

TVSPortAx::TVSPortAx(QObject* owner) : QObject(owner), d(std::make_unique<Impl>(this)) {}

TVSPortAx::~TVSPortAx() { d->Teardown(); }

WordBool TVSPortAx::CreatePort(const QString& name)
{
    if (d->kind != Impl::Kind::None)
        return WFalse;
    const QString link = PortPath(name);
    return ToWordBool(!link.isEmpty() && d->Create(link));
}

WordBool TVSPortAx::DeletePort()
{
    if (d->kind == Impl::Kind::None)
        return WFalse;
    d->Teardown();
    return WTrue;
}

WordBool TVSPortAx::ReleasePort() { return DeletePort(); }

WordBool TVSPortAx::AttachPort(const QString& name)
{
    if (d->kind != Impl::Kind::None)
        return WFalse;
    const QString device = PortPath(name);
    return ToWordBool(!device.isEmpty() && d->Attach(device));
}

WordBool TVSPortAx::SetStrictBaudrate(WordBool on)
{
    d->strict = FromWordBool(on);
    d->ResetBuckets();
    d->UpdateNotifiers();
    return WTrue;
}

std::int32_t TVSPortAx::WriteStr(const QString& data)
{
    if (!d->Active())
        return 0;
    const QByteArray bytes = ToLatin1(data);
    const bool wasEmpty = d->OutQueued() == 0;
    d->out.append(bytes);
    if (wasEmpty && !d->strict && !bytes.isEmpty())
        d->WriteNow();
    if (d->OutQueued() > OutHighWater)
        d->txHigh = true;
    d->UpdateNotifiers();
    return std::int32_t(std::min<qsizetype>(bytes.size(), INT32_MAX));
}

QString TVSPortAx::ReadStr()
{
    const QString s = QString::fromLatin1(d->held);
    d->held.clear();
    d->UpdateNotifiers();
    return s;
}

WordBool TVSPortAx::PortInUse() const { return ToWordBool(d->kind == Impl::Kind::Created && d->inUse); }

WordBool TVSPortAx::PortExists() const { return ToWordBool(d->kind != Impl::Kind::None); }

std::int32_t TVSPortAx::Baudrate() const
{
    return d->kind == Impl::Kind::None ? 0 : pty::OutputBaud(d->dev.Get());
}

qint64 TVSPortAx::HeldCount() const { return d->held.size(); }

qint64 TVSPortAx::OutQueued() const { return d->OutQueued(); }

QString TVSPortAx::PortDirectory()
{
    const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR");
    const QString base = xdg.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) : QFile::decodeName(xdg);
    return base + QStringLiteral("/tolvane");
}

QString TVSPortAx::PortPath(const QString& name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QChar(0)))
        return {};
    QString full;
    if (name.contains(QLatin1Char('/'))) {
        if (!name.startsWith(QLatin1Char('/')))
            return {};
        full = name;
    } else {
        full = PortDirectory() + QLatin1Char('/') + name;
    }
    const QString last = full.section(QLatin1Char('/'), -1);
    if (last.isEmpty() || last == QLatin1String(".") || last == QLatin1String("..") || Enc(last).size() > NAME_MAX ||
        Enc(full).size() >= PATH_MAX)
        return {};
    return full;
}

QString TVSPortAx::CurrentPath() const { return d->path; }

QString TVSPortAx::SlavePath() const { return d->slave; }
