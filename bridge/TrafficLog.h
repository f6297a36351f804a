#pragma once
// What crossed the relay, for the traffic monitor. Two parts:
//  - counters the relay keeps whether or not anyone looks: bytes each way
//    since the port was created, connections made, how long the present
//    one has lasted, why the last one ended;
//  - while started and not paused, rows: each block of bytes with its time
//    and direction, and the events of the port and the link between them.
//    Rows live in a store of fixed size allocated by Start() and freed by
//    Stop(); the oldest go when a new one would not fit.
// Stopped or paused, a block costs one addition. The rows are shown as
// lines: a block takes one line per 16 bytes (hex view) or per 64 bytes
// (text view), an event one line. Lines are numbered from the first row
// ever recorded, so a number stays with its line while older ones go.
// Nothing here fails.

#include "bridge/ComPortText.h"
#include "bridge/ScktComp.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <cstdint>
#include <deque>

class TTrafficLog {
public:
    enum class TKind : std::uint8_t { Tx, Rx, Event };
    enum class TView : std::uint8_t { Hex, Text };

    static constexpr qint64 DefaultBytes = 8 << 20;
    static constexpr qsizetype DefaultRows = 256 << 10;
    static constexpr int HexPerLine = 16;
    static constexpr int TextPerLine = 64;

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
    // Paused, no rows are added; the counters go on.
    void SetPaused(bool paused);
    bool Paused() const { return paused_; }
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
    }
    void Rx(const QByteArray& data) { Rx(data.constData(), data.size()); }
    void Rx(const char* data, qsizetype size)
    {
        rx_ += size;
        if (recording_)
            Record(TKind::Rx, data, size);
    }
    // The RFC 2217 mode: Telnet commands we send, and the stream the server
    // sends (its commands are shown, its data skipped).
    void Sent(const QByteArray& commands);
    void Answered(const QByteArray& received);

    // Events of the port and the link.
    void PortCreated(const QString& path);
    void PortDeleted();
    void PortOpened(bool opened, std::int32_t baud);
    void LineSettings(std::int32_t baud, std::int32_t stopBits, int flow);  // flow: TPortFlow's value
    void Connecting(const QString& address, std::int32_t port);
    void Connected();
    void Closed(TCloseReason why);
    void GaveUp();
    void RetryIn(std::uint32_t ms);

    // The lines.
    TView View() const { return view_; }
    void SetView(TView view);
    qint64 FirstLine() const;
    qint64 EndLine() const { return nextLine_; }
    // Changes whenever lines are renumbered or dropped other than from the
    // front (Start, Clear, SetView).
    quint64 Generation() const { return generation_; }
    // A line as shown; empty outside FirstLine()..EndLine()-1.
    QString LineText(qint64 line) const;
    TKind LineKind(qint64 line) const;
    // Lines first..last, each ending in "\n".
    QString Text(qint64 first, qint64 last) const;

private:
    struct TEntry {
        qint64 pos;        // of its bytes in the store, counted from the first byte ever stored
        qint64 msecs;      // since the epoch
        qint64 firstLine;
        qint32 size;
        TKind kind;
    };

    void Record(TKind kind, const char* data, qsizetype size);
    void Event(const QString& text);
    void Append(TKind kind, const char* data, qint32 size);
    qint64 LinesOf(const TEntry& e) const;
    // The entry holding a line; entries_.end() when none does.
    std::deque<TEntry>::const_iterator Find(qint64 line) const;
    // Bytes off..off+n-1 of an entry, out of the ring.
    QByteArray Bytes(const TEntry& e, qint32 off, qint32 n) const;

    qint64 tx_ = 0, rx_ = 0;
    int connections_ = 0;
    bool connected_ = false;
    QElapsedTimer connectedClock_;
    TCloseReason lastClose_ = TCloseReason::None;
    QString address_;

    const qint64 capacity_;
    const qsizetype maxRows_;
    bool started_ = false, paused_ = false, recording_ = false;
    QByteArray ring_;
    qint64 head_ = 0;
    std::deque<TEntry> entries_;
    qint64 nextLine_ = 0;
    quint64 generation_ = 0;
    TView view_ = TView::Hex;
    TComPortText sentText_, answerText_;
};
