#include "port/VSPortLib_TLB.h"

#include "platform/Application.h"
#include "platform/Fd.h"
#include "platform/Lifeline.h"
#include "platform/Files.h"
#include "platform/Notifiers.h"
#include "platform/Pty.h"
#include "port/LineWatch.h"
#include "port/Pacer.h"
#include "port/PortLink.h"
#include "port/SlaveSession.h"
#include "port/SlaveWatch.h"

#include <QTimer>
#include <algorithm>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 ChunkSize = 64 << 10;
// At most this much is written to the device on one write notice, so that
// the link's side gets its turn.
constexpr qint64 WriteBound = 256 << 10;
constexpr qint64 ShortRead = 2 << 10;
// Reads of the hang-up state, each with the watch read right after it, in
// which Settle looks for one with no event in between.
constexpr int SettleRounds = 8;

// Clears a terminal's exclusive lock (TIOCEXCL); whether there was one.
bool DropLock(int tty)
{
    int locked = 0;
    return ::ioctl(tty, TIOCGEXCL, &locked) == 0 && locked && ::ioctl(tty, TIOCNXCL) == 0;
}

template <class F>
void Guarded(F&& f)
{
    if (Application)
        Application->Guard(std::forward<F>(f));
    else
        f();
}

// Runs its step when the scope ends, unless Keep() said all went well.
template <class F>
class Undo {
public:
    explicit Undo(F step) : step_(std::move(step)) {}
    ~Undo()
    {
        if (!kept_)
            step_();
    }
    Undo(const Undo&) = delete;
    Undo& operator=(const Undo&) = delete;
    void Keep() { kept_ = true; }

private:
    F step_;
    bool kept_ = false;
};

// Bytes queued toward the application, taken from the front: a ring, so
// that no byte is moved again once it is queued. Its storage is kept until
// Clear(), so that steady traffic allocates nothing.
class OutQueue {
public:
    qint64 Size() const { return size_; }
    // The oldest bytes that lie in one piece: FrontSize() of them, fewer
    // than Size() only where the ring wraps.
    const char* Front() const { return ring_.constData() + head_; }
    qint64 FrontSize() const { return std::min(size_, ring_.size() - head_); }
    void Append(const char* data, qint64 n)
    {
        if (n <= 0)
            return;
        Reserve(size_ + n);
        const qsizetype tail = (head_ + size_) % ring_.size();
        const qsizetype first = std::min(n, ring_.size() - tail);
        std::memcpy(ring_.data() + tail, data, size_t(first));
        std::memcpy(ring_.data(), data + first, size_t(n - first));
        size_ += n;
        total_ += n;
    }
    // Bytes ever appended; the front byte is number Total() - Size().
    qint64 Total() const { return total_; }
    // Drops the first n bytes (at most Size()): the master took them, or a
    // flush dropped them.
    void Consume(qint64 n)
    {
        size_ -= n;
        head_ = size_ == 0 ? 0 : (head_ + n) % ring_.size();
    }
    // Drops everything and gives the storage back.
    void Clear()
    {
        ring_.clear();
        head_ = size_ = 0;
    }

private:
    // Room for n bytes; growing lays what is queued out from the start.
    void Reserve(qsizetype n)
    {
        if (n <= ring_.size())
            return;
        QByteArray bigger(std::max(n, 2 * ring_.size()), Qt::Uninitialized);
        const qsizetype first = FrontSize();
        std::memcpy(bigger.data(), Front(), size_t(first));
        std::memcpy(bigger.data() + first, ring_.constData(), size_t(size_ - first));
        ring_ = std::move(bigger);
        head_ = 0;
    }

    QByteArray ring_;
    qsizetype head_ = 0;
    qsizetype size_ = 0;
    qint64 total_ = 0;
};

}  // namespace

// ---- The control -----------------------------------------------------------
//
// One descriptor is served: the pty master of a created port, or the
// attached terminal. Its read notice moves bytes into `held` (off while more
// than ReadBound are held, or while pacing waits), its write notice moves
// `out` to the device (on only while bytes wait). A created port also has
// its link on disk (PortLink), and a way of counting the applications that
// hold the slave (Counting).
//
// The pty stays for the port's whole life, so an open never meets a pty
// being replaced, and the line settings outlive each application, as on a
// real port. `own`, the port's own descriptor of the slave, keeps the
// slave's tty from being released between applications and is the only
// way to clear, after the last close, what the kernel keeps on it: input
// nobody read and an exclusive lock.
//
// With line events on, a created port's master is in packet mode: each
// read gives data or a status (LineWatch), never both, and a status is
// acted on once the read that brought it is done.
//
// Every event handler may delete the port: each Raise says whether the port
// is still there, and the work of the call that raised it ends when not.

struct TVSPortAx::Impl {
    enum class Kind { None, Created, Attached };
    enum class Side { Read, Write };
    // How the holders of a created port's slave are known. ByWatch: `own`
    // is held, taken through `session` so that the watch sees only the
    // applications, and the watch's opens begin sessions; at each close,
    // where the kernel may have merged two opens or two closes into one
    // event, Settle asks the master's hang-up state, which shows only while
    // no descriptor of the slave is open. ByHangUp: `own` is let go (an
    // application may still hold the slave, or events were lost, or `own`
    // was hung up), and the hang-up state tells instead; once nobody holds
    // the slave `own` is taken again. A pty whose slave cannot be taken
    // again then (a lock left behind is EBUSY to us) is replaced by one with
    // the same settings.
    enum class Counting { ByWatch, ByHangUp };

    explicit Impl(TVSPortAx* owner) : q(owner) {}

    // The port as a whole.
    TVSPortAx* q;
    Kind kind = Kind::None;
    QString path;            // the link, or the attached device's name
    TLifeline life;  // renewed when the port goes: a handler deleted it

    // The descriptor served.
    fd::UniqueFd dev;  // pty master, or the attached device
    QString slave;     // the terminal behind it
    fd::Notifiers notices;
    bool dead = false;  // the attached device hung up

    // A created port's sessions: its link, and who holds the slave.
    PortLink link;
    Counting counting = Counting::ByWatch;
    fd::UniqueFd own;  // held while counting ByWatch
    SlaveSession session;  // gives descriptors of the slave that the watch does not see
    SlaveWatch watch {q, [this](const SlaveWatch::Change& c) { Guarded([this, &c] { OnWatch(c); }); }};
    bool inUse = false;  // an application holds the slave: a session runs

    // From the application: read and not taken yet.
    QByteArray held;
    Pacer rxPace {q, [this] { Guarded([this] { UpdateNotices(); }); }};

    // To the application: what the master has not taken yet.
    OutQueue out;
    bool txHeld = false;  // a write waited in `out` since the last OnTxDrained
    // While the pty is not read, an application's input flush is learnt only
    // at the next read: it dropped what `out` held when reading stopped (and
    // perhaps more, which is kept: the device's bytes that came after it
    // must not be lost).
    bool readStopped = false;
    qint64 stoppedAt = 0;  // out.Total() when reading stopped
    qint64 lateFrom = -1;  // the same, for the statuses of the reads that ended the stop
    // Before each run of reads: whether it ends a stop.
    void BeginReads() { lateFrom = std::exchange(readStopped, false) ? stoppedAt : -1; }
    Pacer txPace {q, [this] { Guarded([this] { UpdateNotices(); }); }};

    // Settings: both directions paced at the line's rate; line events.
    bool strict = false;
    bool wantLines = false;  // for created ports
    LineWatch lines;         // on while the master is in packet mode

    // ---- Serving the descriptor ----

    // Makes `device` the descriptor served, both notices off.
    void Serve(fd::UniqueFd device, const QString& terminal)
    {
        notices.Reset();
        dev = std::move(device);
        slave = terminal;
        notices.Watch(
            dev.Get(), q, [this] { Guarded([this] { OnReadable(); }); }, [this] { Guarded([this] { OnWritable(); }); });
    }

    bool Active() const { return kind == Kind::Attached ? !dead : kind == Kind::Created && inUse; }
    bool WantRead() const { return Active() && held.size() <= ReadBound && !rxPace.Waiting(); }
    bool WantWrite() const { return Active() && out.Size() > 0 && !txPace.Waiting(); }
    void UpdateNotices()
    {
        const bool read = WantRead();
        if (!read && !readStopped) {
            readStopped = true;
            stoppedAt = out.Total();
        }
        notices.Enable(read, WantWrite());
    }

    // Bytes a direction may move now: a chunk, or what strict pacing allows.
    // At 0 the direction waits for its pacer, and its notice goes off.
    qint64 Allowance(Pacer& p, qint64 most)
    {
        const qint64 n = p.Allowance(strict ? pty::UartBytesPerSecond(dev.Get()) : 0, most);
        if (n == 0)
            UpdateNotices();
        return n;
    }

    void ResetPacers()
    {
        rxPace.Reset();
        txPace.Reset();
    }

    // The one read of the device, straight onto the end of `held`, whose
    // storage stays from read to read. In packet mode a read brings one
    // byte more, first, into a byte of its own: a status (the whole read)
    // or TIOCPKT_DATA.
    fd::IoResult ReadDevice(qint64 most)
    {
        const qsizetype at = held.size();
        const qsizetype n = std::min(most, ChunkSize);
        if (held.capacity() < at + n)
            held.reserve(std::max<qsizetype>(at + n, ReadBound + ChunkSize));
        held.resize(at + n);
        char first = 0;
        const fd::IoResult r = lines.On() ? fd::ReadAfter(dev.Get(), &first, held.data() + at, size_t(n))
                                          : fd::Read(dev.Get(), held.data() + at, size_t(n));
        qint64 got = r.kind == fd::IoResult::Done ? r.count : 0;
        if (lines.On() && got > 0)
            got = lines.Status(first) ? 0 : got - 1;
        held.resize(at + got);
        return r;
    }

    // The one write of the device: what it takes leaves `out`.
    fd::IoResult WriteDevice(qint64 most)
    {
        const fd::IoResult r = fd::Write(dev.Get(), out.Front(), size_t(std::min(most, out.FrontSize())));
        if (r.kind == fd::IoResult::Done)
            out.Consume(r.count);
        return r;
    }

    void OnReadable()
    {
        const qint64 want = Allowance(rxPace, ChunkSize);
        if (want == 0)
            return;
        // A pty gives at most 4 KiB a read: what is there goes to the link
        // as one block, not as one send each. A read of less than half that
        // has most likely emptied the pty, and what comes after it raises
        // the next notice: no read is spent on finding the pty empty. A
        // status ends the block, so that data before it is announced before
        // the event.
        BeginReads();
        const qint64 before = held.size();
        bool status = false, emptied = false;
        fd::IoResult r;
        do {
            const qint64 had = held.size();
            r = ReadDevice(want - (had - before));
            if (r.kind != fd::IoResult::Done || r.count == 0)
                break;
            status = held.size() == had;
            emptied = held.size() - had < ShortRead;
        } while (!status && !emptied && held.size() - before < want);
        const qint64 got = held.size() - before;
        if (got > 0 || status) {
            rxPace.Spend(got);
            UpdateNotices();
            if ((got == 0 || RaiseRx(got)) && status)
                RaiseLineEvents();
            return;
        }
        NotMoved(Side::Read, r);
    }

    // Every read the pty has now, announced block by block, a status as it
    // comes. False when a handler deleted the port.
    bool ReadWaiting()
    {
        if (!Active())
            return true;
        BeginReads();
        for (;;) {
            const qint64 had = held.size();
            const fd::IoResult r = ReadDevice(ChunkSize);
            if (r.kind != fd::IoResult::Done || r.count == 0)
                break;
            const qint64 got = held.size() - had;
            rxPace.Spend(got);
            if (got > 0 && !RaiseRx(got))
                return false;
            if (got == 0 && !RaiseLineEvents())
                return false;
        }
        UpdateNotices();
        return true;
    }

    // Writes on while the master takes bytes, up to WriteBound a notice:
    // the application reads meanwhile, so the next write often finds room,
    // and a write refused costs less than a pass of the loop to its notice.
    void OnWritable()
    {
        qint64 moved = 0;
        fd::IoResult r;
        while (moved < WriteBound) {
            const qint64 want = Allowance(txPace, std::min(out.Size(), ChunkSize));
            if (want == 0)
                break;
            r = WriteDevice(want);
            if (r.kind != fd::IoResult::Done || r.count == 0)
                break;
            txPace.Spend(r.count);
            moved += r.count;
        }
        if (moved > 0)
            UpdateNotices();
        if (r.kind != fd::IoResult::Done) {
            NotMoved(Side::Write, r);
            if (r.kind != fd::IoResult::Again)
                return;
        }
        if (moved > 0)
            CheckDrained();
    }

    // A read or write that moved nothing. EAGAIN: wait for the next notice.
    // End of file or EIO: the other side of the terminal has closed, an
    // event and not an error. Anything else switches this side's notice off
    // until the state next changes, so a lasting fault does not spin, and
    // raises the error for the handler guard to show.
    void NotMoved(Side side, const fd::IoResult& r)
    {
        if (r.kind == fd::IoResult::Again)
            return;
        if (r.kind == fd::IoResult::Done || r.error == EIO) {
            HangUp();
            return;
        }
        notices.Enable(side != Side::Read && WantRead(), side != Side::Write && WantWrite());
        throw EOleError(fd::ErrorText(side == Side::Read ? "read" : "write", r.error));
    }

    // A first write straight from the caller's bytes, on while the master
    // takes them, saves a copy and, for
    // each reply of a request/response exchange, a pass of the loop. Only
    // what the master takes counts here: a refusal or an error is left to
    // OnWritable, which raises it.
    qint64 WriteNow(const char* data, qint64 size)
    {
        qint64 taken = 0;
        while (taken < size) {
            const fd::IoResult r = fd::Write(dev.Get(), data + taken, size_t(size - taken));
            if (r.kind != fd::IoResult::Done || r.count == 0)
                break;
            taken += r.count;
        }
        return taken;
    }

    void HangUp()
    {
        if (kind == Kind::Created) {
            // The master hangs up only once no descriptor of the slave is
            // left working, `own` included.
            Settle(false, false);
        } else {
            dead = true;
            UpdateNotices();
        }
    }

    // ---- Events ----

    // Raises an event; false when its handler deleted the port.
    template <class Event, class... Args>
    bool Raise(const Event& event, Args... args)
    {
        return life.Raise(event, q, args...);
    }
    bool RaiseRx(qint64 n) { return Raise(q->OnRxChar, std::int32_t(n)); }
    // A handler that fails is shown, and the holders' count goes on: a
    // close queued behind a failed open must still come.
    bool RaiseOpenClose(bool opened)
    {
        return life.Raise([this, opened] {
            if (q->OnOpenClose)
                Guarded([&] { q->OnOpenClose(q, ToWordBool(opened)); });
        });
    }

    bool CheckDrained()
    {
        if (!txHeld || out.Size() > 0)
            return true;
        txHeld = false;
        return Raise(q->OnTxDrained);
    }

    // What the statuses read so far mean: a purge before a settings change,
    // as a tcsetattr with TCSAFLUSH flushes before it sets. An application
    // that drops its input drops what waits for it here too.
    bool RaiseLineEvents()
    {
        if (!lines.On())
            return true;
        const LineWatch::Events e = lines.Take(dev.Get());
        if (e.purgeInput) {
            const qint64 front = out.Total() - out.Size();
            const qint64 drop = lateFrom < 0 ? out.Size() : std::clamp<qint64>(lateFrom - front, 0, out.Size());
            if (drop == out.Size())
                out.Clear();
            else
                out.Consume(drop);
            UpdateNotices();
            if (!CheckDrained())
                return false;
        }
        if ((e.purgeInput || e.purgeOutput)
            && !Raise(q->OnPurge, ToWordBool(e.purgeInput), ToWordBool(e.purgeOutput)))
            return false;
        return !e.settings || Raise(q->OnLineSettings);
    }

    // pty::ClearForNextOpen through a slave of ours: its input flush is the
    // port's own, not an application's purge.
    bool ClearForNextOpen(int slave, bool unlock)
    {
        const bool cleared = pty::ClearForNextOpen(slave, unlock);
        lines.AbsorbOwnFlush(dev.Get());
        return cleared;
    }

    // ---- Open and close of a created port ----

    void CountByWatch(fd::UniqueFd slaveFd)
    {
        own = std::move(slaveFd);
        counting = Counting::ByWatch;
    }
    void CountByHangUp()
    {
        own.Reset();
        counting = Counting::ByHangUp;
    }

    void OnWatch(const SlaveWatch::Change& c)
    {
        if (kind != Kind::Created)
            return;
        if (!c.overflow && !FollowSteps(c.steps))
            return;
        if (counting == Counting::ByWatch && !c.overflow && !c.sawClose)
            return;
        Settle(c.overflow, c.sawOpen);
    }

    // The watch's count rose above 0 (true) or fell back to 0 (false), in
    // order. A rise begins a session or, where one runs whose holders were
    // counted gone, ends it and begins the next application's. A fall ends
    // nothing by itself: Settle does. False when a handler deleted the port.
    bool FollowSteps(const std::vector<bool>& steps)
    {
        for (const bool rose : steps) {
            if (rose && ((inUse && !EndSession(false)) || !BeginSession()))
                return false;
        }
        return true;
    }

    // After a close, or events lost: who holds the slave. `own` is let go
    // (its lock first, so that it can be taken again), and the hang-up state
    // is read until no event came between a reading and the watch's read
    // after it. Then nobody holds the slave: the count is 0, a session ends,
    // and `own` is taken again. Or an application whose open came last holds
    // it: `own` is taken again, and the lock with it. Or else (one whose open
    // the kernel merged with another's, one whose close is still being
    // carried out, or events lost): the hang-up state tells from here, and
    // the master's hang-up or the next event comes back here. `sawOpen`: an
    // open among events that were lost, whose holder may already be gone.
    void Settle(bool lost, bool sawOpen)
    {
        bool locked = false;
        if (counting == Counting::ByWatch) {
            locked = DropLock(own.Get());
            CountByHangUp();
        }
        bool hungUp = false, quiet = false;
        for (int round = 0; round < SettleRounds && !quiet; ++round) {
            hungUp = pty::HungUp(dev.Get());
            const SlaveWatch::Change more = watch.Poll();
            quiet = more.Empty();
            lost |= more.overflow;
            sawOpen |= more.sawOpen;
            if (!more.overflow && !FollowSteps(more.steps))
                return;
        }
        if (quiet && hungUp) {
            watch.SetHolders(0);
            if (lost && sawOpen && !BeginSession())
                return;
            if (TakeOwn()) {
                if (inUse)
                    EndSession(true);
                else
                    ClearForNextOpen(own.Get(), true);
                return;
            }
            if (inUse && !EndSession(true))
                return;
            if (!inUse && pty::HungUp(dev.Get()))
                RegainOwn();
            return;
        }
        if (quiet && !lost && watch.LastWasOpen() && TakeOwn()) {
            if (locked)
                ::ioctl(own.Get(), TIOCEXCL);
            return;
        }
        if (!inUse && (sawOpen || !pty::HungUp(dev.Get())))
            BeginSession();
    }

    // `own` again, through the session: the watch sees nothing of it. False
    // when the session cannot give it (errno tells why).
    bool TakeOwn()
    {
        fd::UniqueFd s = session.Open();
        if (!s.Valid())
            return false;
        CountByWatch(std::move(s));
        return true;
    }

    // False when the handler deleted the port.
    bool BeginSession()
    {
        if (inUse)
            return true;
        inUse = true;
        ResetPacers();
        UpdateNotices();
        return RaiseOpenClose(true);
    }

    // An application closed the slave, the last one (`last`) or one that
    // another, already known to have opened it since, follows: its session
    // ends as a serial port's last close does, in these steps. False when
    // a handler deleted the port.
    bool EndSession(bool last)
    {
        if (!inUse)
            return true;
        const qsizetype before = held.size();
        bool reopened = false;  // seen here, not by the watch's own notice
        QByteArray nexts;       // written by the application that opened meanwhile
        if (last) {
            ReadLastWrites();
            reopened = OpenedMeanwhile();
            if (reopened) {
                // The pty cannot tell the last session's final bytes from
                // the next one's: all of them go to the next.
                nexts = held.mid(before);
                held.truncate(before);
            }
        }
        const bool cleared = ClearSession(last && !reopened);
        return AnnounceEnd(held.size() - before) && (cleared || RetakeOwn()) && (!reopened || BeginNext(nexts));
    }

    // What the application wrote before it closed is kept.
    void ReadLastWrites()
    {
        BeginReads();
        while (ReadDevice(ChunkSize).count > 0) {
        }
    }

    // An application that opened after the watch was read (its open is
    // queued by now) may have written some of what was just read. When the
    // watch lost events meanwhile, the count is put right once this event
    // is over.
    bool OpenedMeanwhile()
    {
        if (counting == Counting::ByHangUp)
            return !pty::HungUp(dev.Get());
        if (!watch.Poll().overflow)
            return watch.Holders() > 0;
        QTimer::singleShot(0, q, [this, port = life.Watch()] {
            SlaveWatch::Change lost;
            lost.overflow = true;
            if (port.Stands())
                Guarded([this, &lost] { OnWatch(lost); });
        });
        return false;
    }

    // Nothing is left queued for the session, pacing starts over, and the
    // slave drops what the application did not read, and, with unlock, its
    // exclusive lock (the next application's own when it came first).
    // False when `own` was hung up (vhangup) and could not clear it.
    bool ClearSession(bool unlock)
    {
        inUse = false;
        out.Clear();
        ResetPacers();
        const bool cleared = counting == Counting::ByHangUp || ClearForNextOpen(own.Get(), unlock);
        UpdateNotices();
        return cleared;
    }

    // The session's events: its last bytes, the queue toward it drained,
    // its last line events, and the close.
    bool AnnounceEnd(qint64 lastBytes)
    {
        return (lastBytes == 0 || RaiseRx(lastBytes)) && CheckDrained() && RaiseLineEvents() && RaiseOpenClose(false);
    }

    // A hung-up `own` is let go: a descriptor taken anew, once nobody holds
    // the slave, works where it does not.
    bool RetakeOwn()
    {
        CountByHangUp();
        if (!inUse && pty::HungUp(dev.Get()))
            RegainOwn();
        return true;
    }

    // The application that opened meanwhile gets its session and what it wrote.
    bool BeginNext(const QByteArray& nexts)
    {
        if (!BeginSession())
            return false;
        if (nexts.isEmpty())
            return true;
        held.append(nexts);
        UpdateNotices();
        return RaiseRx(nexts.size());
    }

    // Nobody holds the slave: opens it for the port again and clears what
    // the last holder left, or, when it cannot be opened (an exclusive lock
    // is EBUSY to us), puts a fresh pty with the same settings behind the
    // link. When that fails too, raises the error and stays as it is.
    // Without a session (its process gone, or the terminal hung up, which
    // ends it as the controlling terminal), the slave is opened by its name,
    // with the watch started afresh so that this open does not count, and
    // a session is started on it for the next time.
    void RegainOwn()
    {
        bool taken = TakeOwn();
        if (!taken && errno != EBUSY && watch.Follow(slave, -1).isEmpty()) {
            if (fd::UniqueFd s = pty::OpenSlave(slave); s.Valid()) {
                session.Start(s.Get());
                CountByWatch(std::move(s));
                taken = true;
            }
        }
        if (taken && ClearForNextOpen(own.Get(), true))
            return;
        CountByHangUp();
        if (QString error = Recreate(); !error.isEmpty())
            throw EOleError(error);
    }

    // Before the watch of a new pty starts: a session for its slave, and its
    // `own` taken through it, for the one opened by name would count once
    // closed. Without a session, `own` stays as it is and the slave is
    // opened by name whenever nobody holds it (RegainOwn).
    static void QuietOwn(SlaveSession& s, pty::Pty& p)
    {
        if (!s.Start(p.own.Get()).isEmpty())
            return;
        if (fd::UniqueFd quiet = s.Open(); quiet.Valid())
            p.own = std::move(quiet);
    }

    // Replaces the pty behind the link; on failure the old one stays.
    QString Recreate()
    {
        pty::Pty fresh;
        if (QString error = pty::Open(fresh, dev.Get()); !error.isEmpty())
            return error;
        if (QString error = lines.On() ? lines.Start(fresh.master.Get()) : QString(); !error.isEmpty())
            return error;
        SlaveSession freshSession;
        QuietOwn(freshSession, fresh);
        if (QString error = watch.Follow(fresh.slave); !error.isEmpty())
            return error;
        link.Repoint(fresh.slave);
        session = std::move(freshSession);
        CountByWatch(std::move(fresh.own));
        Serve(std::move(fresh.master), fresh.slave);
        return {};
    }

    // ---- Making and ending the port ----

    // One port at a time, under a name that resolves.
    WordBool Begin(const QString& name, bool (Impl::*make)(const QString&))
    {
        if (kind != Kind::None)
            return WFalse;
        const QString where = PortLink::PathFor(name);
        return ToWordBool(!where.isEmpty() && (this->*make)(where));
    }

    bool Create(const QString& where)
    {
        // A refusal at any step leaves nothing behind.
        Undo undo([this] {
            lines.Forget();
            watch.Stop();
            session.Stop();
            link.Remove();
        });
        pty::Pty pty;
        if (!link.Claim(where) || !pty::Open(pty).isEmpty() || (wantLines && !lines.Start(pty.master.Get()).isEmpty()))
            return false;
        QuietOwn(session, pty);
        if (!watch.Follow(pty.slave).isEmpty() || !link.PointAt(pty.slave))
            return false;
        undo.Keep();
        kind = Kind::Created;
        path = where;
        CountByWatch(std::move(pty.own));
        Serve(std::move(pty.master), pty.slave);
        ResetPacers();
        return true;
    }

    bool Attach(const QString& name)
    {
        if (PortLink::Orphaned(name))
            return false;
        fd::UniqueFd f(fd::RetryEintr([&] { return ::open(EncodeFileName(name).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }));
        if (!f.Valid() || !::isatty(f.Get()))
            return false;
        struct stat st {};
        if (::fstat(f.Get(), &st) != 0 || PortLink::HeldByAnother(st.st_rdev) || !pty::MakeRaw(f.Get()))
            return false;
        char tty[PATH_MAX];
        const QString terminal = ::ttyname_r(f.Get(), tty, sizeof tty) == 0 ? DecodeFileName(tty) : name;
        kind = Kind::Attached;
        path = name;
        Serve(std::move(f), terminal);
        ResetPacers();
        UpdateNotices();
        return true;
    }

    void Teardown()
    {
        life.Renew();
        ResetPacers();
        notices.Reset();
        watch.Stop();
        session.Stop();
        link.Remove();
        lines.Forget();
        CountByWatch({});
        dev.Reset();
        held.clear();
        out.Clear();
        txHeld = false;
        inUse = false;
        dead = false;
        path.clear();
        slave.clear();
        kind = Kind::None;
    }
};

TVSPortAx::TVSPortAx(QObject* owner) : QObject(owner), d(std::make_unique<Impl>(this)) {}

TVSPortAx::~TVSPortAx() { d->Teardown(); }

WordBool TVSPortAx::CreatePort(const QString& name) { return d->Begin(name, &Impl::Create); }

WordBool TVSPortAx::DeletePort()
{
    if (d->kind == Impl::Kind::None)
        return WFalse;
    d->Teardown();
    return WTrue;
}

WordBool TVSPortAx::ReleasePort() { return DeletePort(); }

WordBool TVSPortAx::AttachPort(const QString& name) { return d->Begin(name, &Impl::Attach); }

WordBool TVSPortAx::SetStrictBaudrate(WordBool on)
{
    d->strict = FromWordBool(on);
    d->ResetPacers();
    d->UpdateNotices();
    return WTrue;
}

WordBool TVSPortAx::SetLineEvents(WordBool on)
{
    const bool want = FromWordBool(on);
    if (d->kind == Impl::Kind::Created && want != d->lines.On()) {
        if (want ? !d->lines.Start(d->dev.Get()).isEmpty() : !d->lines.Stop(d->dev.Get()))
            return WFalse;
    }
    d->wantLines = want;
    return WTrue;
}

qint64 TVSPortAx::WriteBytes(const char* data, qint64 size)
{
    if (!d->Active() || size <= 0)
        return 0;
    const qint64 taken = d->out.Size() == 0 && !d->strict ? d->WriteNow(data, size) : 0;
    d->out.Append(data + taken, size - taken);
    if (d->out.Size() > 0)
        d->txHeld = true;
    d->UpdateNotices();
    return size;
}

QByteArray TVSPortAx::ReadBytes(qint64 most)
{
    if (most >= d->held.size())
        return ReadBytes();
    QByteArray bytes(d->held.constData(), std::max<qint64>(most, 0));
    d->held.remove(0, bytes.size());
    d->UpdateNotices();
    return bytes;
}

void TVSPortAx::ReadWaiting() { d->ReadWaiting(); }

pty::ModemFlags TVSPortAx::ModemFlags() const
{
    return d->kind == Impl::Kind::Created ? pty::ReadModemFlags(d->dev.Get()) : pty::ModemFlags{};
}

QByteArray TVSPortAx::ReadBytes()
{
    // A copy of exactly what is held: `held` keeps its storage for the reads to come.
    QByteArray bytes(d->held.constData(), d->held.size());
    d->held.resize(0);
    d->UpdateNotices();
    return bytes;
}

std::int32_t TVSPortAx::WriteStr(const QString& data)
{
    const QByteArray bytes = data.toLatin1();
    return std::int32_t(std::min<qint64>(WriteBytes(bytes.constData(), bytes.size()), INT32_MAX));
}

QString TVSPortAx::ReadStr() { return QString::fromLatin1(ReadBytes()); }

WordBool TVSPortAx::PortInUse() const { return ToWordBool(d->kind == Impl::Kind::Created && d->inUse); }

WordBool TVSPortAx::PortExists() const { return ToWordBool(d->kind != Impl::Kind::None); }

std::int32_t TVSPortAx::Baudrate() const
{
    return d->kind == Impl::Kind::None ? 0 : pty::OutputBaud(d->dev.Get());
}

std::int32_t TVSPortAx::StopBits() const
{
    pty::Line line;
    return d->kind != Impl::Kind::None && pty::ReadLine(d->dev.Get(), line) ? line.stopBits : 0;
}

TPortFlow TVSPortAx::FlowControl() const
{
    pty::Line line;
    if (d->kind == Impl::Kind::None || !pty::ReadLine(d->dev.Get(), line))
        return TPortFlow::None;
    return line.rtscts ? TPortFlow::Hardware : line.xonxoff ? TPortFlow::XonXoff : TPortFlow::None;
}

qint64 TVSPortAx::HeldCount() const { return d->held.size(); }

qint64 TVSPortAx::OutQueued() const { return d->out.Size(); }

QString TVSPortAx::PortDirectory() { return PortLink::Directory(); }

QString TVSPortAx::PortPath(const QString& name) { return PortLink::PathFor(name); }

QString TVSPortAx::CurrentPath() const { return d->path; }

QString TVSPortAx::SlavePath() const { return d->slave; }
