#include "bridge/TrafficLog.h"

#include <QDateTime>
#include <algorithm>
#include <cstring>

namespace {

// A block larger than this is kept as several rows, so that one row always
// fits the store.
constexpr qsizetype MaxRowBytes = 64 << 10;

// "HH:MM:SS.mmm TX  12345  ": time, direction and count; continuation lines
// are blank there.
constexpr int CountWidth = 6;
constexpr int PrefixWidth = 12 + 1 + 2 + 1 + CountWidth + 2;

const char Hex[] = "0123456789ABCDEF";

QString TimeText(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs).toString(QStringLiteral("HH:mm:ss.zzz"));
}

void AppendHex(QString& out, const QByteArray& bytes)
{
    for (qsizetype i = 0; i < TTrafficLog::HexPerLine; ++i) {
        if (i > 0)
            out += QLatin1Char(' ');
        if (i < bytes.size()) {
            const auto b = std::uint8_t(bytes[i]);
            out += QLatin1Char(Hex[b >> 4]);
            out += QLatin1Char(Hex[b & 15]);
        } else {
            out += QLatin1String("  ");
        }
    }
    out += QLatin1String("  ");
    for (const char c : bytes)
        out += QLatin1Char(c >= 0x20 && c < 0x7F ? c : '.');
}

void AppendEscaped(QString& out, const QByteArray& bytes)
{
    for (const char c : bytes) {
        const auto b = std::uint8_t(c);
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
                out += QLatin1Char(c);
            } else {
                out += QLatin1String("\\x");
                out += QLatin1Char(Hex[b >> 4]);
                out += QLatin1Char(Hex[b & 15]);
            }
        }
    }
}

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

}  // namespace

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
    ring_ = QByteArray(capacity_, Qt::Uninitialized);
    started_ = true;
    recording_ = !paused_;
    ++generation_;
}

void TTrafficLog::Stop()
{
    started_ = recording_ = false;
    ring_ = QByteArray();
    std::deque<TEntry>().swap(entries_);
    ++generation_;
}

void TTrafficLog::SetPaused(bool paused)
{
    paused_ = paused;
    recording_ = started_ && !paused_;
}

void TTrafficLog::Clear()
{
    std::deque<TEntry>().swap(entries_);
    ++generation_;
}

void TTrafficLog::Record(TKind kind, const char* data, qsizetype size)
{
    const qsizetype most = std::min<qsizetype>(MaxRowBytes, capacity_);
    for (qsizetype off = 0; off < size; off += most)
        Append(kind, data + off, qint32(std::min(most, size - off)));
}

void TTrafficLog::Event(const QString& text)
{
    if (!recording_)
        return;
    const QByteArray utf8 = text.toUtf8().left(std::min<qsizetype>(MaxRowBytes, capacity_));
    Append(TKind::Event, utf8.constData(), qint32(utf8.size()));
}

void TTrafficLog::Append(TKind kind, const char* data, qint32 size)
{
    while (!entries_.empty()
           && (head_ + size - entries_.front().pos > capacity_ || qsizetype(entries_.size()) >= maxRows_))
        entries_.pop_front();
    const qint64 at = head_ % capacity_;
    const qint64 first = std::min<qint64>(size, capacity_ - at);
    std::memcpy(ring_.data() + at, data, size_t(first));
    std::memcpy(ring_.data(), data + first, size_t(size - first));
    entries_.push_back({head_, QDateTime::currentMSecsSinceEpoch(), nextLine_, size, kind});
    head_ += size;
    nextLine_ += LinesOf(entries_.back());
}

qint64 TTrafficLog::LinesOf(const TEntry& e) const
{
    if (e.kind == TKind::Event || e.size == 0)
        return 1;
    const int per = view_ == TView::Hex ? HexPerLine : TextPerLine;
    return (e.size + per - 1) / per;
}

void TTrafficLog::SetView(TView view)
{
    if (view == view_)
        return;
    view_ = view;
    qint64 line = FirstLine();
    for (TEntry& e : entries_) {
        e.firstLine = line;
        line += LinesOf(e);
    }
    nextLine_ = line;
    ++generation_;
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

QByteArray TTrafficLog::Bytes(const TEntry& e, qint32 off, qint32 n) const
{
    QByteArray out(n, Qt::Uninitialized);
    const qint64 at = (e.pos + off) % capacity_;
    const qint64 first = std::min<qint64>(n, capacity_ - at);
    std::memcpy(out.data(), ring_.constData() + at, size_t(first));
    std::memcpy(out.data() + first, ring_.constData(), size_t(n - first));
    return out;
}

TTrafficLog::TKind TTrafficLog::LineKind(qint64 line) const
{
    const auto it = Find(line);
    return it == entries_.end() ? TKind::Event : it->kind;
}

QString TTrafficLog::LineText(qint64 line) const
{
    const auto it = Find(line);
    if (it == entries_.end())
        return QString();
    const TEntry& e = *it;
    const qint64 index = line - e.firstLine;
    QString out;
    out.reserve(PrefixWidth + 4 * TextPerLine);
    if (index == 0) {
        out += TimeText(e.msecs);
        if (e.kind == TKind::Event)
            return out + QLatin1String(" -- ") + QString::fromUtf8(Bytes(e, 0, e.size));
        out += QLatin1String(e.kind == TKind::Tx ? " TX " : " RX ");
        out += QString::number(e.size).rightJustified(CountWidth);
        out += QLatin1String("  ");
    } else {
        out = QString(PrefixWidth, QLatin1Char(' '));
    }
    const int per = view_ == TView::Hex ? HexPerLine : TextPerLine;
    const qint32 off = qint32(index * per);
    const QByteArray bytes = Bytes(e, off, std::min(per, e.size - off));
    if (view_ == TView::Hex)
        AppendHex(out, bytes);
    else
        AppendEscaped(out, bytes);
    return out;
}

QString TTrafficLog::Text(qint64 first, qint64 last) const
{
    QString out;
    first = std::max(first, FirstLine());
    last = std::min(last, nextLine_ - 1);
    for (qint64 line = first; line <= last; ++line) {
        out += LineText(line);
        out += QLatin1Char('\n');
    }
    return out;
}

void TTrafficLog::Sent(const QByteArray& commands)
{
    if (recording_)
        for (const QString& c : sentText_.Feed(commands))
            Event(QStringLiteral("RFC 2217 sent: ") + c);
}

void TTrafficLog::Answered(const QByteArray& received)
{
    if (recording_)
        for (const QString& c : answerText_.Feed(received))
            Event(QStringLiteral("RFC 2217 answer: ") + c);
}

void TTrafficLog::PortCreated(const QString& path)
{
    tx_ = rx_ = 0;
    connections_ = 0;
    lastClose_ = TCloseReason::None;
    Event(QStringLiteral("Port created: ") + path);
}

void TTrafficLog::PortDeleted()
{
    Event(QStringLiteral("Port deleted"));
}

void TTrafficLog::PortOpened(bool opened, std::int32_t baud)
{
    Event(opened ? QStringLiteral("Port opened by an application, %1 bps").arg(baud)
                 : QStringLiteral("Port closed by the application"));
}

void TTrafficLog::LineSettings(std::int32_t baud, std::int32_t stopBits, int flow)
{
    Event(QStringLiteral("Line settings changed: %1 bps, %2 stop bit%3, %4")
              .arg(baud)
              .arg(stopBits)
              .arg(stopBits == 1 ? "" : "s")
              .arg(QLatin1String(FlowWord(flow))));
}

void TTrafficLog::Connecting(const QString& address, std::int32_t port)
{
    address_ = QStringLiteral("%1:%2").arg(address).arg(port);
    Event(QStringLiteral("Link connecting to ") + address_);
}

void TTrafficLog::Connected()
{
    ++connections_;
    connected_ = true;
    connectedClock_.start();
    sentText_.Reset();
    answerText_.Reset();
    Event(QStringLiteral("Link connected to ") + address_);
}

void TTrafficLog::Closed(TCloseReason why)
{
    lastClose_ = why;
    const bool was = connected_;
    connected_ = false;
    if (was)
        Event(QStringLiteral("Link closed: ") + CloseReasonText(why));
    else if (why != TCloseReason::Timeout)  // the given-up row has said it
        Event(QStringLiteral("Link attempt failed: ") + CloseReasonText(why));
}

void TTrafficLog::GaveUp()
{
    Event(QStringLiteral("Link attempt given up"));
}

void TTrafficLog::RetryIn(std::uint32_t ms)
{
    Event(QStringLiteral("Retry waiting: next attempt in %1 s").arg(ms / 1000.0));
}
