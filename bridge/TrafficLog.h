#pragma once
// What crossed the relay, for the traffic monitor. Two parts:
//  - counters the relay keeps whether or not anyone looks: bytes each way
//    since the port was created, connections made, how long the present
//    one has lasted, why the last one ended;
//  - while started and not paused, rows: each block of bytes with its time
//    and direction, and the events of the port and the link between them.
//    Rows live in a store of fixed size allocated by Start() and freed by
//    Stop(); the oldest go when a new one would not fit.
// Stopped or paused, a block costs an addition or two. The rows are shown as
// lines: a block takes one line per 16 bytes (hex view) or per 64 bytes
// (text view), an event one line. Lines are numbered from the first row
// ever recorded, so a number stays with its line while older ones go; rows
// are numbered the same way, for those who take them out (TakeRows).
// Nothing here fails.

#include "bridge/ComPortText.h"
#include "bridge/ScktComp.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QString>
#include <cstdint>
#include <deque>
#include <vector>

class TTrafficLog {
public:
    enum class TKind : std::uint8_t { Tx, Rx, Event };
    enum class TView : std::uint8_t { Hex, Text };
    // The time at the head of a row: the clock, or the time since the row
    // before it (how long the device took to answer).
    enum class TTime : std::uint8_t { Clock, SinceBefore };
    // Screen: a block's later lines leave the time, direction and count
    // blank. Full: every line carries its time and direction, and a later
    // line the offset of its first byte in the block, so that a search for
    // "RX" finds every byte received.
    enum class TForm : std::uint8_t { Screen, Full };

    static constexpr qint64 DefaultBytes = 8 << 20;
    static constexpr qsizetype DefaultRows = 256 << 10;
    static constexpr int HexPerLine = 16;
    static constexpr int TextPerLine = 64;
    // Time, direction and count, before the bytes.
    static constexpr int PrefixWidth = 12 + 1 + 2 + 1 + 6 + 2;

    // `bytes`: the store's size (the bytes of blocks and event texts kept);
    // `rows`: the most rows kept.
    explicit TTrafficLog(qint64 bytes = DefaultBytes, qsizetype rows = DefaultRows);

    // The counters.
    qint64 TxBytes() const { return tx_; }
    qint64 RxBytes() const { return rx_; }
    int Connections() const { return connections_; }
    // Milliseconds the present connection has lasted; -1 while none is up.
    qint64 ConnectedMs() const;
    TCloseReason LastCloseReason() const { return lastClose_; }
    static QString CloseReasonText(TCloseReason why);

    // Rows: Start() allocates the store (empty) and records; Stop() frees it.
    void Start();
    void Stop();
    bool Started() const { return started_; }
    // Paused, no rows are added; the counters go on. Pausing leaves a row
    // that, once resumed, says how long and how many rows were not kept.
    void SetPaused(bool paused);
    bool Paused() const { return paused_; }
    // Rows not kept since the pause began (0 when not paused).
    qint64 NotKept() const { return notKeptRows_; }
    // Drops every row.
    void Clear();

    // Bytes toward the device (TX) and toward the application (RX), as the
    // relay passes them.
    void Tx(const QByteArray& data) { Tx(data.constData(), data.size()); }
    void Tx(const char* data, qsizetype size)
    {
        tx_ += size;
        if (recording_)
            Record(TKind::Tx, data, size);
        else if (started_)
            NotKeptBlock(TKind::Tx, size);
    }
    void Rx(const QByteArray& data) { Rx(data.constData(), data.size()); }
    void Rx(const char* data, qsizetype size)
    {
        rx_ += size;
        if (recording_)
            Record(TKind::Rx, data, size);
        else if (started_)
            NotKeptBlock(TKind::Rx, size);
    }
    // The RFC 2217 mode: one Telnet command, parsed and put in words
    // (TComPortText), sent by us or by the server.
    void Command(bool fromServer, const QString& words);

    // Events of the port and the link.
    void PortCreated(const QString& path);
    void PortDeleted();
    void PortOpened(bool opened);
    // The line an application set: once it has after its open, and each change.
    void LineSettings(std::int32_t baud, std::int32_t stopBits, int flow);  // flow: TPortFlow's value
    void Connecting(const QString& address, std::int32_t port);
    // `address`: the one that took the connection, when it says more than
    // the one being connected to (a name's address).
    void Connected(const QString& address = {});
    // The link's own words: addresses tried, the TLS session, a certificate refused.
    void LinkEvent(const QString& text) { Event(text); }
    // Why the attempt under way failed, as the system says it ("Connection
    // refused", "No route to host", a resolver's reason), at once. The
    // Closed() of that attempt then adds no row of its own.
    void AttemptFailed(const QString& reason);
    void Closed(TCloseReason why);
    void GaveUp();
    void RetryIn(std::uint32_t ms);
    // `held` bytes the application wrote wait for a link (the total held
    // now; 0 says nothing). Calls in a row update one row.
    void Waiting(qint64 held);
    // `bytes` going `toward` the device (Tx) or the application (Rx) were
    // dropped at a close, for `why`.
    void Dropped(TKind toward, qint64 bytes, TCloseReason why);
    // A modem line, break or frame change, in the words of the lines
    // ("DTR off", "CTS on", "Break 250 ms"), where it came in the stream.
    void LineEvent(const QString& text) { Event(text); }

    // The lines.
    TView View() const { return view_; }
    void SetView(TView view);
    TTime TimeShown() const { return time_; }
    void SetTimeShown(TTime time);
    qint64 FirstLine() const;
    qint64 EndLine() const { return nextLine_; }
    // Changes whenever lines are renumbered or dropped other than from the
    // front (Start, Clear, SetView).
    quint64 Generation() const { return generation_; }
    // Changes whenever anything shown may have changed.
    quint64 Changes() const { return changes_ + notKeptEver_; }
    // A line as shown; empty outside FirstLine()..EndLine()-1.
    QString LineText(qint64 line, TForm form = TForm::Screen) const;
    TKind LineKind(qint64 line) const;
    // Lines first..last in the full form, each ending in "\n".
    QString Text(qint64 first, qint64 last) const;

    // Rows taken out of the store, to be written elsewhere (off the loop's
    // thread): a copy that owes nothing to the store.
    struct TRows {
        struct TRow {
            qint64 us;  // since the epoch
            qint32 off, size;  // in bytes
            TKind kind;
        };
        std::vector<TRow> rows;
        QByteArray bytes;
        qint64 beforeUs = 0;  // the time of the row before the first; 0: none
        qint64 skipped = 0;   // rows asked for that had gone already
        qint64 next = 0;      // the row to ask for next
        TView view = TView::Hex;
        TTime time = TTime::Clock;
        // Appends row i's lines in the full form, each ending in "\n".
        void AppendLines(QString& out, std::size_t i) const;
    };
    qint64 FirstRow() const { return rowsGone_; }
    qint64 EndRow() const { return rowsGone_ + qint64(entries_.size()); }
    // Rows from `from` on, as many as hold `most` bytes (at least one). With
    // `settled`, not a last row that may still change (the waiting row, the
    // pause's row while paused).
    TRows TakeRows(qint64 from, qint64 most, bool settled) const;

    // The head of a saved file or a log: the port, the device, the mode and
    // when, as lines that begin with "#".
    static QString Header(const QString& what, const QString& portPath, const QString& address, int port,
                          bool rfc2217, const QDateTime& when);

private:
    struct TEntry {
        qint64 pos;  // of its bytes in the store, counted from the first byte ever stored
        qint64 us;   // since the epoch
        qint64 firstLine;
        qint32 size;
        TKind kind;
    };

    void Record(TKind kind, const char* data, qsizetype size);
    void NotKeptBlock(TKind kind, qsizetype size);
    void Event(const QString& text);
    void Append(TKind kind, const char* data, qint32 size);
    // Takes back the last row (its bytes are the newest in the ring).
    void DropLast();
    qint64 LinesOf(const TEntry& e) const;
    // The entry holding a line; entries_.end() when none does.
    std::deque<TEntry>::const_iterator Find(qint64 line) const;
    // Bytes off..off+n-1 of an entry, out of the ring.
    QByteArray Bytes(const TEntry& e, qint32 off, qint32 n) const;
    void CopyBytes(char* to, qint64 pos, qint64 n) const;
    void CopyIn(const char* data, qint64 size);
    bool LastIs(qint64 row) const { return row >= 0 && row == EndRow() - 1; }
    // The text of the pause's row while the pause lasts.
    QString PauseText() const;

    qint64 tx_ = 0, rx_ = 0;
    int connections_ = 0;
    bool connected_ = false;
    bool attemptFailed_ = false;  // AttemptFailed() said why; Closed() adds nothing
    QElapsedTimer connectedClock_;
    TCloseReason lastClose_ = TCloseReason::None;
    QString address_;

    const qint64 capacity_;
    const qsizetype maxRows_;
    bool started_ = false, paused_ = false, recording_ = false;
    QByteArray ring_;
    qint64 head_ = 0;
    std::deque<TEntry> entries_;
    qint64 rowsGone_ = 0;     // rows dropped from the front since the first
    qint64 frontBeforeUs_ = 0;  // the time of the row before the first kept
    qint64 lastUs_ = 0;
    qint64 nextLine_ = 0;
    quint64 generation_ = 0;
    quint64 changes_ = 0;
    TView view_ = TView::Hex;
    TTime time_ = TTime::Clock;

    qint64 waitingRow_ = -1;  // the row Waiting() updates, while it is the last
    qint64 pauseRow_ = -1;    // the pause's row, while it is the last
    qint64 pausedUs_ = 0;
    qint64 notKeptRows_ = 0, notKeptTx_ = 0, notKeptRx_ = 0;
    quint64 notKeptEver_ = 0;
};
