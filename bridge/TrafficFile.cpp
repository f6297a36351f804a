/*
 * Writes batches of monitor rows to a file on a worker thread that the constructor starts. Add()
 * and Finish() hand work to Run() through queue_, queued_ and finish_, all guarded by lock_ and
 * signalled through wake_. Run() formats each batch as text and writes it in pieces. When the
 * queue is empty after Finish(), or at the first failure, it closes the file, marks the writing
 * ended and posts Done(). The destructor also sets finish_ and joins, so what was queued is
 * written first.
 */
#include "bridge/TrafficFile.h"

#include <QDate>
#include <QFile>
#include <QSaveFile>
#include <memory>

namespace {

// Text is turned to bytes and written in pieces of about this many characters.
constexpr qsizetype Piece = 64 << 10;

}  // namespace

TTrafficFile::TTrafficFile(const QString& path, TMode mode, const QString& header, QObject* parent)
    : QObject(parent), path_(path), mode_(mode), header_(header)
{
    // Run() reads path_, mode_ and header_, so the thread starts only in the body, once they are
    // set.
    thread_ = std::thread([this] { Run(); });
}

TTrafficFile::~TTrafficFile()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Run() then empties the queue and leaves its loop, and join() waits for that, including
        // the final commit or flush.
        finish_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

bool TTrafficFile::Add(TTrafficLog::TRows rows)
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        // A batch counts its bytes plus the fixed size of its row records, and Run() subtracts the
        // same amount once it is written.
        const qint64 size = rows.bytes.size() + qint64(rows.rows.size() * sizeof(TTrafficLog::TRows::TRow));
        // An empty queue takes any batch, so one batch larger than MaxQueued still goes through
        // and only the batches after it are refused.
        if (ended_ || finish_ || (!queue_.empty() && queued_ + size > MaxQueued))
            return false;
        queued_ += size;
        queue_.push_back(std::move(rows));
    }
    wake_.notify_one();
    return true;
}

qint64 TTrafficFile::Room() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return ended_ || finish_ ? 0 : std::max<qint64>(0, MaxQueued - queued_);
}

void TTrafficFile::Finish()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        finish_ = true;
    }
    wake_.notify_one();
}

void TTrafficFile::Run()
{
    std::unique_ptr<QFileDevice> file;
    if (mode_ == TMode::Replace)
        file = std::make_unique<QSaveFile>(path_);
    else
        file = std::make_unique<QFile>(path_);
    // For Replace, QSaveFile writes to a temporary file that only commit() puts at path_. A failed
    // open leaves ok false, so the loop is skipped.
    bool ok = file->open(mode_ == TMode::Replace ? QIODevice::WriteOnly : QIODevice::WriteOnly | QIODevice::Append);
    QString text = header_;
    QDate day = QDate::currentDate();
    // Writes only when at least `over` characters wait: Piece within a batch, 1 at its end for
    // whatever is left. Once a write fails, ok stays false and later calls do nothing.
    auto flush = [&](qsizetype over) {
        if (ok && text.size() >= over) {
            const QByteArray bytes = text.toUtf8();
            ok = file->write(bytes) == bytes.size();
            text.clear();
        }
    };
    while (ok) {
        TTrafficLog::TRows rows;
        {
            std::unique_lock<std::mutex> hold(lock_);
            // If the queue is empty here, Finish() was called with nothing left, so the loop ends.
            wake_.wait(hold, [this] { return finish_ || !queue_.empty(); });
            if (queue_.empty())
                break;
            rows = std::move(queue_.front());
            queue_.pop_front();
        }
        if (rows.skipped > 0 && !rows.rows.empty()) {
            text += QStringLiteral("# %1 row%2 not written here: the monitor let them go before they could be\n")
                        .arg(rows.skipped)
                        .arg(rows.skipped == 1 ? "" : "s");
            ++lines_;
        }
        for (std::size_t i = 0; ok && i < rows.rows.size(); ++i) {
            // us is microseconds since the epoch. A row whose local date differs from the last one
            // gets a "# YYYY-MM-DD" line first, for example between rows at 23:59:59.900 and
            // 00:00:00.100.
            const QDate date = QDateTime::fromMSecsSinceEpoch(rows.rows[i].us / 1000).date();
            if (date != day) {
                day = date;
                text += QStringLiteral("# ") + date.toString(Qt::ISODate) + QLatin1Char('\n');
                ++lines_;
            }
            const qsizetype before = text.size();
            rows.AppendLines(text, i);
            // Counts the newlines just appended, so a 40-byte block in hex view adds 3.
            lines_ += QStringView(text).mid(before).count(QLatin1Char('\n'));
            flush(Piece);
        }
        flush(1);
        // Append mode flushes after each batch, while Replace leaves everything to commit().
        if (ok && mode_ == TMode::Append)
            ok = file->flush();
        std::lock_guard<std::mutex> hold(lock_);
        // Subtracted only after the batch is written, so Room() stays low while a large batch is
        // being formatted.
        queued_ -= rows.bytes.size() + qint64(rows.rows.size() * sizeof(TTrafficLog::TRows::TRow));
    }
    flush(1);
    // After a failure, commit() is not called, so QSaveFile discards its temporary file and any
    // old file stays.
    if (ok && mode_ == TMode::Replace)
        ok = static_cast<QSaveFile*>(file.get())->commit();
    else if (ok)
        ok = file->flush();
    // Read before reset() closes the device.
    const QString error = ok ? QString() : file->errorString();
    file.reset();
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Makes Add() refuse and Room() return 0; batches still queued after a failure are
        // dropped.
        ended_ = true;
        queue_.clear();
        queued_ = 0;
    }
    // Queued, so Done() is emitted on this object's thread rather than the writer's; error is
    // captured by value.
    QMetaObject::invokeMethod(this, [this, error] { emit Done(error); }, Qt::QueuedConnection);
}
