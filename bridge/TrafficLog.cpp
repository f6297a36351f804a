/*
 * Keeps the relay's counters and a bounded history of rows, and renders rows as lines. Record()
 * and Event() feed Append(), which evicts the oldest entries until the new row fits both the ring
 * and the row limit, then copies the bytes in at head_. Entries hold only absolute positions, and
 * LineText(), Text() and TakeRows() read the bytes back through CopyBytes(), wrapping at the end
 * of ring_. Line numbers accumulate, so Find() locates a line by binary search on firstLine, and
 * SetView() renumbers because the lines per row depend on the view. While last, the waiting row
 * and the pause row can be taken back with DropLast() and rewritten.
 */
#include "bridge/TrafficLog.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

using TKind = TTrafficLog::TKind;
using TView = TTrafficLog::TView;
using TTime = TTrafficLog::TTime;
using TForm = TTrafficLog::TForm;

// A block larger than this is kept as several rows, so that one row always
// fits the store.
constexpr qsizetype MaxRowBytes = 64 << 10;
// TimeWidth matches the 12 characters of "HH:MM:SS.mmm". With " TX ", CountWidth and two spaces
// they give PrefixWidth, 24, the indent of Screen continuation lines.
constexpr int CountWidth = 6;
constexpr int TimeWidth = 12;

const char Hex[] = "0123456789ABCDEF";

// Wall-clock microseconds, so a row can later be shown as a local time of day.
qint64 NowUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// "HH:MM:SS.mmm" in local time. The seconds part is kept from the line
// before: converting to local time is most of a line's cost.
void AppendClock(QString& out, qint64 us)
{
    // thread_local gives each thread its own cache, since TTrafficFile formats rows on its own
    // thread.
    thread_local qint64 second = -1;
    thread_local QString text;
    const qint64 ms = us / 1000;
    // For example, us 5123456 gives ms 5123 and second 5. The cached "HH:mm:ss" text is reused and
    // ".123" follows it.
    if (ms / 1000 != second) {
        second = ms / 1000;
        text = QDateTime::fromMSecsSinceEpoch(second * 1000).toString(QStringLiteral("HH:mm:ss"));
    }
    out += text;
    out += QLatin1Char('.');
    out += QString::number(ms % 1000).rightJustified(3, QLatin1Char('0'));
}

// The clock, or "+S.uuuuuu" since the row before (the clock for a row with
// none before it), TimeWidth wide.
void AppendTime(QString& out, qint64 us, qint64 beforeUs, TTime time)
{
    // beforeUs 0 means no earlier row is known, so the clock is shown instead of a difference.
    if (time == TTime::Clock || beforeUs <= 0) {
        AppendClock(out, us);
        return;
    }
    // A negative difference is clamped to 0. d = 1234567 gives "+1.234567", padded on the left to
    // 12 characters.
    const qint64 d = std::max<qint64>(0, us - beforeUs);
    out += (QStringLiteral("+%1.%2").arg(d / 1000000).arg(d % 1000000, 6, 10, QLatin1Char('0')))
               .rightJustified(TimeWidth);
}

void AppendHex(QString& out, const char* bytes, int n)
{
    // The hex column always has HexPerLine slots, so the character column of a short last line
    // lines up. n = 3 gives 3 byte pairs and 13 blank slots, and bytes outside 0x20..0x7E show as
    // '.'.
    for (int i = 0; i < TTrafficLog::HexPerLine; ++i) {
        if (i > 0)
            out += QLatin1Char(' ');
        if (i < n) {
            const auto b = std::uint8_t(bytes[i]);
            out += QLatin1Char(Hex[b >> 4]);
            out += QLatin1Char(Hex[b & 15]);
        } else {
            out += QLatin1String("  ");
        }
    }
    out += QLatin1String("  ");
    for (int i = 0; i < n; ++i)
        out += QLatin1Char(bytes[i] >= 0x20 && bytes[i] < 0x7F ? bytes[i] : '.');
}

// Keeps any bytes on one line. CR, LF, tab and backslash become two-character escapes and other
// non-printing bytes become \xHH, so 64 bytes can grow to 256 characters.
void AppendEscaped(QString& out, const char* bytes, int n)
{
    for (int i = 0; i < n; ++i) {
        const auto b = std::uint8_t(bytes[i]);
        switch (b) {
        case '\r':
            out += QLatin1String("\\r");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        case '\\':
            out += QLatin1String("\\\\");
            break;
        default:
            if (b >= 0x20 && b < 0x7F) {
                out += QLatin1Char(char(b));
            } else {
                out += QLatin1String("\\x");
                out += QLatin1Char(Hex[b >> 4]);
                out += QLatin1Char(Hex[b & 15]);
            }
        }
    }
}

int PerLine(TView view)
{
    return view == TView::Hex ? TTrafficLog::HexPerLine : TTrafficLog::TextPerLine;
}

// Line `index` of a row of `size` bytes, `bytes` being that line's own (an
// event's text for an event), without its "\n".
void AppendLine(QString& out, TKind kind, qint64 us, qint64 beforeUs, qint32 size, qint64 index,
                const char* bytes, int n, TView view, TTime time, TForm form)
{
    // An event is always one line of UTF-8 text, shown the same way in either view.
    if (kind == TKind::Event) {
        AppendTime(out, us, beforeUs, time);
        out += QLatin1String(" -- ");
        out += QString::fromUtf8(bytes, n);
        return;
    }
    // A continuation line in Full form repeats the time and direction and shows "+offset" of its
    // first byte; index 2 in hex view gives "+32". The first line shows the block's total size
    // instead, and Screen form leaves PrefixWidth blanks.
    if (index == 0 || form == TForm::Full) {
        AppendTime(out, us, beforeUs, time);
        out += QLatin1String(kind == TKind::Tx ? " TX " : " RX ");
        out += (index == 0 ? QString::number(size) : QLatin1Char('+') + QString::number(index * PerLine(view)))
                   .rightJustified(CountWidth);
        out += QLatin1String("  ");
    } else {
        out += QString(TTrafficLog::PrefixWidth, QLatin1Char(' '));
    }
    if (view == TView::Hex)
        AppendHex(out, bytes, n);
    else
        AppendEscaped(out, bytes, n);
}

qint64 LineCount(TKind kind, qint32 size, TView view)
{
    // An empty row still takes one line. Otherwise the count rounds up: 40 bytes in hex view give
    // (40 + 15) / 16 = 3.
    if (kind == TKind::Event || size == 0)
        return 1;
    const int per = PerLine(view);
    return (size + per - 1) / per;
}

// Only 1 and 2 are named; any other value reads as no flow control.
const char* FlowWord(int flow)
{
    switch (flow) {
    case 1:
        return "XON/XOFF";
    case 2:
        return "hardware flow control";
    default:
        return "no flow control";
    }
}

QString Seconds(qint64 us)
{
    // Three decimals below ten seconds, one from there on: 2500000 gives "2.500" and 12345678
    // gives "12.3".
    return QString::number(double(us) / 1e6, 'f', us < 10000000 ? 3 : 1);
}

}  // namespace

// Nothing is allocated here; the ring exists only between Start() and Stop().
TTrafficLog::TTrafficLog(qint64 bytes, qsizetype rows) : capacity_(bytes), maxRows_(rows) {}

qint64 TTrafficLog::ConnectedMs() const
{
    return connected_ ? connectedClock_.elapsed() : -1;
}

QString TTrafficLog::CloseReasonText(TCloseReason why)
{
    switch (why) {
    case TCloseReason::None:
        return QStringLiteral("none yet");
    case TCloseReason::PeerClosed:
        return QStringLiteral("the device closed the connection");
    case TCloseReason::Reset:
        return QStringLiteral("the connection was reset");
    case TCloseReason::Refused:
        return QStringLiteral("the device refused the connection");
    case TCloseReason::Unreachable:
        return QStringLiteral("no route to the device");
    case TCloseReason::NoAnswer:
        return QStringLiteral("the device stopped answering");
    case TCloseReason::Failed:
        return QStringLiteral("a network error");
    case TCloseReason::NoAddress:
        return QStringLiteral("no device address");
    case TCloseReason::Replaced:
        return QStringLiteral("a new attempt replaced it");
    case TCloseReason::Deactivated:
        return QStringLiteral("closed by Tolvane");
    case TCloseReason::Timeout:
        return QStringLiteral("the attempt was given up");
    case TCloseReason::Idle:
        return QStringLiteral("no traffic for the idle time");
    case TCloseReason::PortClosed:
        return QStringLiteral("the application closed the port");
    case TCloseReason::Deleted:
        return QStringLiteral("the port was deleted");
    case TCloseReason::Exit:
        return QStringLiteral("Tolvane ended");
    }
    return QString();
}

void TTrafficLog::Start()
{
    if (started_)
        return;
    // Left uninitialized, because bytes are read back only through entries, which cover bytes
    // already copied in. head_ and nextLine_ are not reset, so positions and line numbers keep
    // counting across a restart.
    ring_ = QByteArray(capacity_, Qt::Uninitialized);
    started_ = true;
    // A pause set while stopped holds from the start.
    recording_ = !paused_;
    ++generation_;
    ++changes_;
}

void TTrafficLog::Stop()
{
    started_ = recording_ = false;
    ring_ = QByteArray();
    // Dropped rows count as gone, so row numbers continue and TakeRows() reports them as skipped.
    rowsGone_ += qint64(entries_.size());
    std::deque<TEntry>().swap(entries_);
    waitingRow_ = pauseRow_ = -1;
    notKeptRows_ = notKeptTx_ = notKeptRx_ = 0;
    ++generation_;
    ++changes_;
}

void TTrafficLog::SetPaused(bool paused)
{
    if (paused == paused_)
        return;
    // Resets this pause's counts, then adds the "Paused" row while recording_ is still on. The row
    // is remembered as pauseRow_ so that resuming can rewrite it.
    if (paused) {
        notKeptRows_ = notKeptTx_ = notKeptRx_ = 0;
        pausedUs_ = NowUs();
        Event(QStringLiteral("Paused"));
        pauseRow_ = recording_ ? EndRow() - 1 : -1;
    } else if (started_) {
        // The row says it all once the pause is over; it stands where the
        // pause began when nothing came after it (a Clear takes it away).
        const QString text = PauseText();
        // recording_ is set before Event() so the summary is kept. The summary takes the old row's
        // time, and lastUs_ follows it so later differences are measured from there.
        const bool last = LastIs(pauseRow_);
        const qint64 us = last ? entries_.back().us : 0;
        recording_ = true;
        if (last)
            DropLast();
        Event(text);
        if (last)
            entries_.back().us = lastUs_ = us;
        notKeptRows_ = notKeptTx_ = notKeptRx_ = 0;
        pauseRow_ = -1;
    }
    paused_ = paused;
    recording_ = started_ && !paused_;
    ++changes_;
}

QString TTrafficLog::PauseText() const
{
    QString text = QStringLiteral("Paused for %1 s: %2 row%3 not kept")
                       .arg(Seconds(NowUs() - pausedUs_))
                       .arg(notKeptRows_)
                       .arg(notKeptRows_ == 1 ? "" : "s");
    // Byte counts appear only when a block was missed; missed events alone give just the row
    // count.
    if (notKeptTx_ || notKeptRx_)
        text += QStringLiteral(" (%1 bytes TX, %2 bytes RX)").arg(notKeptTx_).arg(notKeptRx_);
    return text;
}

void TTrafficLog::Clear()
{
    rowsGone_ += qint64(entries_.size());
    std::deque<TEntry>().swap(entries_);
    // The first row after a clear still has its difference measured from the last row cleared.
    frontBeforeUs_ = lastUs_;
    waitingRow_ = pauseRow_ = -1;
    ++generation_;
    ++changes_;
}

void TTrafficLog::Record(TKind kind, const char* data, qsizetype size)
{
    // A block becomes rows of at most MaxRowBytes, or of the whole store when that is smaller.
    // 150000 bytes with the default store give 65536, 65536 and 18928.
    const qsizetype most = std::min<qsizetype>(MaxRowBytes, capacity_);
    for (qsizetype off = 0; off < size; off += most)
        Append(kind, data + off, qint32(std::min(most, size - off)));
}

void TTrafficLog::NotKeptBlock(TKind kind, qsizetype size)
{
    // Counts the rows Record() would have made, with the same split; a zero-size block counts one.
    const qint64 rows = size == 0 ? 1 : 1 + (size - 1) / std::min<qsizetype>(MaxRowBytes, capacity_);
    notKeptRows_ += rows;
    notKeptEver_ += quint64(rows);
    (kind == TKind::Tx ? notKeptTx_ : notKeptRx_) += size;
}

void TTrafficLog::Event(const QString& text)
{
    // While paused, an event counts as a row not kept; while stopped, it is ignored.
    if (!recording_) {
        if (started_) {
            ++notKeptRows_;
            ++notKeptEver_;
        }
        return;
    }
    // Cut to the same row limit as blocks, so one event always fits the store.
    const QByteArray utf8 = text.toUtf8().left(std::min<qsizetype>(MaxRowBytes, capacity_));
    Append(TKind::Event, utf8.constData(), qint32(utf8.size()));
}

void TTrafficLog::Append(TKind kind, const char* data, qint32 size)
{
    // head_ + size - front.pos is the span from the oldest kept byte to the end of the new row.
    // With capacity 100, front.pos 10, head_ 90 and size 30, that is 110, so the front entry goes.
    // frontBeforeUs_ keeps the evicted row's time for the next difference.
    while (!entries_.empty()
           && (head_ + size - entries_.front().pos > capacity_ || qsizetype(entries_.size()) >= maxRows_)) {
        frontBeforeUs_ = entries_.front().us;
        entries_.pop_front();
        ++rowsGone_;
    }
    // Copying only after eviction means no kept row is overwritten. A row never exceeds capacity_,
    // so it fits once the older rows are gone.
    CopyIn(data, size);
    const qint64 us = NowUs();
    entries_.push_back({head_, us, nextLine_, size, kind});
    head_ += size;
    lastUs_ = us;
    nextLine_ += LinesOf(entries_.back());
    ++changes_;
}

void TTrafficLog::CopyIn(const char* data, qint64 size)
{
    // Positions are absolute, and taking them modulo capacity_ places them in the ring. With
    // capacity 100, head_ 290 and size 30, 10 bytes go to 90..99 and 20 to 0..19.
    const qint64 at = head_ % capacity_;
    const qint64 first = std::min<qint64>(size, capacity_ - at);
    std::memcpy(ring_.data() + at, data, size_t(first));
    std::memcpy(ring_.data(), data + first, size_t(size - first));
}

void TTrafficLog::DropLast()
{
    const TEntry& e = entries_.back();
    // Rewinding head_ and nextLine_ reuses the dropped row's bytes and line numbers, which holds
    // only because it is the newest row. lastUs_ falls back to the row before it, or to
    // frontBeforeUs_.
    head_ = e.pos;
    nextLine_ = e.firstLine;
    lastUs_ = entries_.size() > 1 ? entries_[entries_.size() - 2].us : frontBeforeUs_;
    entries_.pop_back();
}

qint64 TTrafficLog::LinesOf(const TEntry& e) const
{
    return LineCount(e.kind, e.size, view_);
}

void TTrafficLog::SetView(TView view)
{
    if (view == view_)
        return;
    view_ = view;
    // Renumbers from the present first line, so that number stays while the later ones move.
    qint64 line = FirstLine();
    for (TEntry& e : entries_) {
        e.firstLine = line;
        line += LinesOf(e);
    }
    nextLine_ = line;
    ++generation_;
    ++changes_;
}

void TTrafficLog::SetTimeShown(TTime time)
{
    time_ = time;
    ++changes_;
}

qint64 TTrafficLog::FirstLine() const
{
    return entries_.empty() ? nextLine_ : entries_.front().firstLine;
}

std::deque<TTrafficLog::TEntry>::const_iterator TTrafficLog::Find(qint64 line) const
{
    if (line < FirstLine() || line >= nextLine_)
        return entries_.end();
    auto it = std::upper_bound(entries_.begin(), entries_.end(), line,
                               [](qint64 l, const TEntry& e) { return l < e.firstLine; });
    return std::prev(it);
}

void TTrafficLog::CopyBytes(char* to, qint64 pos, qint64 n) const
{
    const qint64 at = pos % capacity_;
    const qint64 first = std::min<qint64>(n, capacity_ - at);
    std::memcpy(to, ring_.constData() + at, size_t(first));
    std::memcpy(to + first, ring_.constData(), size_t(n - first));
}

QByteArray TTrafficLog::Bytes(const TEntry& e, qint32 off, qint32 n) const
{
    QByteArray out(n, Qt::Uninitialized);
    CopyBytes(out.data(), e.pos + off, n);
    return out;
}

TTrafficLog::TKind TTrafficLog::LineKind(qint64 line) const
{
    const auto it = Find(line);
    return it == entries_.end() ? TKind::Event : it->kind;
}

QString TTrafficLog::LineText(qint64 line, TForm form) const
{
    const auto it = Find(line);
    if (it == entries_.end())
        return QString();
    const TEntry& e = *it;
    // The first kept row measures its difference from frontBeforeUs_.
    const qint64 before = it == entries_.begin() ? frontBeforeUs_ : std::prev(it)->us;
    const qint64 index = line - e.firstLine;
    QString out;
    out.reserve(PrefixWidth + 4 * TextPerLine);
    if (e.kind == TKind::Event) {
        // While paused, the pause row shows the live summary instead of its stored "Paused" text.
        const QByteArray text = paused_ && LastIs(pauseRow_) && &e == &entries_.back() ? PauseText().toUtf8()
                                                                                        : Bytes(e, 0, e.size);
        AppendLine(out, e.kind, e.us, before, e.size, 0, text.constData(), int(text.size()), view_, time_, form);
        return out;
    }
    const int per = PerLine(view_);
    const qint32 off = qint32(index * per);
    const QByteArray bytes = Bytes(e, off, std::min(per, e.size - off));
    AppendLine(out, e.kind, e.us, before, e.size, index, bytes.constData(), int(bytes.size()), view_, time_, form);
    return out;
}

QString TTrafficLog::Text(qint64 first, qint64 last) const
{
    QString out;
    // Clamped to the kept lines, so an out-of-range request gives fewer lines or an empty string.
    first = std::max(first, FirstLine());
    last = std::min(last, nextLine_ - 1);
    for (qint64 line = first; line <= last; ++line) {
        out += LineText(line, TForm::Full);
        out += QLatin1Char('\n');
    }
    return out;
}

TTrafficLog::TRows TTrafficLog::TakeRows(qint64 from, qint64 most, bool settled) const
{
    TRows out;
    out.view = view_;
    out.time = time_;
    // Rows before FirstRow() are gone and are reported as skipped. Row r is entries_[r -
    // rowsGone_].
    out.skipped = std::max<qint64>(0, FirstRow() - from);
    from = std::max(from, FirstRow());
    qint64 end = EndRow();
    // With settled, a last row that may still be rewritten is left for a later call, so it is
    // written only in its final form.
    if (settled && end > from && (LastIs(waitingRow_) || (paused_ && LastIs(pauseRow_))))
        --end;
    qint64 bytes = 0, stop = from;
    // Rows are added while the total stays within most, but the first is always taken. With most
    // 100 and sizes 80 and 30, only the first goes.
    while (stop < end && (stop == from || bytes + entries_[size_t(stop - rowsGone_)].size <= most))
        bytes += entries_[size_t(stop++ - rowsGone_)].size;
    out.next = stop;
    if (stop == from)
        return out;
    const size_t first = size_t(from - rowsGone_);
    // Lets the writer compute the first row's time difference without the store.
    out.beforeUs = first == 0 ? frontBeforeUs_ : entries_[first - 1].us;
    out.bytes.resize(bytes);
    out.rows.reserve(size_t(stop - from));
    qint32 off = 0;
    for (size_t i = first; i < size_t(stop - rowsGone_); ++i) {
        const TEntry& e = entries_[i];
        CopyBytes(out.bytes.data() + off, e.pos, e.size);
        out.rows.push_back({e.us, off, e.size, e.kind});
        off += e.size;
    }
    // Reached only without settled, since settled leaves the pause row out; the copied "Paused"
    // bytes are replaced by the summary.
    if (paused_ && stop == EndRow() && LastIs(pauseRow_)) {  // says what it will say once the pause is over
        const QByteArray text = PauseText().toUtf8();
        out.bytes.truncate(out.rows.back().off);
        out.bytes += text;
        out.rows.back().size = qint32(text.size());
    }
    return out;
}

void TTrafficLog::TRows::AppendLines(QString& out, std::size_t i) const
{
    const TRow& r = rows[i];
    // The first row uses the batch's beforeUs, so differences across batch boundaries match the
    // screen.
    const qint64 before = i == 0 ? beforeUs : rows[i - 1].us;
    const char* b = bytes.constData() + r.off;
    const qint64 lines = LineCount(r.kind, r.size, view);
    // For an event, per is its whole size, so its single line takes all of its bytes.
    const int per = r.kind == TKind::Event ? r.size : PerLine(view);
    for (qint64 l = 0; l < lines; ++l) {
        const int off = int(l * per);
        AppendLine(out, r.kind, r.us, before, r.size, l, b + off, std::min(per, r.size - off), view, time,
                   TForm::Full);
        out += QLatin1Char('\n');
    }
}

QString TTrafficLog::Header(const QString& what, const QString& portPath, const QString& address, int port,
                            bool rfc2217, const QDateTime& when)
{
    // The time is converted to a fixed offset from UTC so that the ISO text is written with that
    // offset.
    return QStringLiteral("# Tolvane monitor: %1 %2\n# Port: %3\n# Device: %4:%5\n# Mode: %6\n")
        .arg(what, when.toOffsetFromUtc(when.offsetFromUtc()).toString(Qt::ISODate),
             portPath.isEmpty() ? QStringLiteral("none") : portPath, address)
        .arg(port)
        .arg(rfc2217 ? QStringLiteral("RFC 2217 (Telnet COM-port option)") : QStringLiteral("raw bytes"));
}


void TTrafficLog::Command(bool fromServer, const QString& words)
{
    Event((fromServer ? QStringLiteral("RFC 2217 answer: ") : QStringLiteral("RFC 2217 sent: ")) + words);
}

void TTrafficLog::PortCreated(const QString& path)
{
    // The counters, the connection count and the last close reason start again with each port.
    tx_ = rx_ = 0;
    connections_ = 0;
    lastClose_ = TCloseReason::None;
    Event(QStringLiteral("Port created: ") + path);
}

void TTrafficLog::PortDeleted()
{
    Event(QStringLiteral("Port deleted"));
}

void TTrafficLog::PortOpened(bool opened)
{
    Event(opened ? QStringLiteral("Port opened by an application") : QStringLiteral("Port closed by the application"));
}

void TTrafficLog::LineSettings(std::int32_t baud, std::int32_t stopBits, int flow)
{
    Event(QStringLiteral("Line settings: %1 bps, %2 stop bit%3, %4")
              .arg(baud)
              .arg(stopBits)
              .arg(stopBits == 1 ? "" : "s")
              .arg(QLatin1String(FlowWord(flow))));
}

void TTrafficLog::Connecting(const QString& address, std::int32_t port)
{
    address_ = QStringLiteral("%1:%2").arg(address).arg(port);
    attemptFailed_ = false;
    Event(QStringLiteral("Link connecting to ") + address_);
}

void TTrafficLog::Connected(const QString& address)
{
    // An empty address keeps the one set by Connecting().
    if (!address.isEmpty())
        address_ = address;
    ++connections_;
    connected_ = true;
    attemptFailed_ = false;
    connectedClock_.start();
    Event(QStringLiteral("Link connected to ") + address_);
}

void TTrafficLog::AttemptFailed(const QString& reason)
{
    // Only the first failure of an attempt gets a row, and there is none once connected.
    // Connecting() and Connected() clear the flag.
    if (connected_ || attemptFailed_)
        return;
    attemptFailed_ = true;
    Event(QStringLiteral("Link attempt failed: ") + reason);
}

void TTrafficLog::Closed(TCloseReason why)
{
    lastClose_ = why;
    // Closing a live link says why. Closing an attempt that never connected reports a failure,
    // unless a Timeout or AttemptFailed() already covered it.
    const bool was = connected_;
    connected_ = false;
    if (was)
        Event(QStringLiteral("Link closed: ") + CloseReasonText(why));
    else if (why != TCloseReason::Timeout && !attemptFailed_)  // the given-up or failed row has said it
        Event(QStringLiteral("Link attempt failed: ") + CloseReasonText(why));
    // Cleared so that the next attempt's failure is reported.
    attemptFailed_ = false;
}

void TTrafficLog::GaveUp()
{
    Event(QStringLiteral("Link attempt given up"));
}

void TTrafficLog::RetryIn(std::uint32_t ms)
{
    // Seconds with a fraction: 1500 gives "1.5".
    Event(QStringLiteral("Retry waiting: next attempt in %1 s").arg(ms / 1000.0));
}

void TTrafficLog::Waiting(qint64 held)
{
    if (held <= 0)
        return;
    const QString text = QStringLiteral("Waiting for the link: %1 byte%2 from the application held")
                             .arg(held)
                             .arg(held == 1 ? "" : "s");
    // Nothing is counted as not kept here, because the held total is a state and the next call
    // after resuming gives the current figure.
    if (!recording_)
        return;  // it is an update, not a row of its own
    // One row while nothing else comes between; it keeps the time of the first.
    const bool again = LastIs(waitingRow_);
    const qint64 us = again ? entries_.back().us : 0;
    if (again)
        DropLast();
    Event(text);
    if (again)
        entries_.back().us = lastUs_ = us;
    // Set on every call. Any row added in between stops LastIs() from matching, so the next call
    // starts a new row.
    waitingRow_ = EndRow() - 1;
}

void TTrafficLog::Dropped(TKind toward, qint64 bytes, TCloseReason why)
{
    if (bytes <= 0)
        return;
    Event(QStringLiteral("Dropped %1 byte%2 on their way to the %3: %4")
              .arg(bytes)
              .arg(bytes == 1 ? "" : "s")
              .arg(toward == TKind::Rx ? QStringLiteral("application") : QStringLiteral("device"),
                   CloseReasonText(why)));
}
