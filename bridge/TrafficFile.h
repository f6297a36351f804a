#pragma once
// Writes the monitor's rows (TTrafficLog::TakeRows) to a file on a thread of
// its own, in the full form of the lines, so that neither turning bytes
// into text nor a slow disk holds up the relay. What waits to be written is
// bounded (MaxQueued): Add() refuses more. Rows the store let go before
// they were taken are written as one line that says how many. A day
// boundary between rows gets a "# <date>" line, since the rows carry only
// the time of day.
// Failures: the first one (the file cannot be opened, written or put in
// place) ends the writing; Done() reports it in words.

#include "bridge/TrafficLog.h"

#include <QObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

class TTrafficFile : public QObject {
    Q_OBJECT
public:
    // Replace: the file takes the place of any old one once complete
    // (nothing is replaced on a failure). Append: rows go at its end as they
    // come, each batch flushed.
    enum class TMode { Replace, Append };
    static constexpr qint64 MaxQueued = 16 << 20;

    TTrafficFile(const QString& path, TMode mode, const QString& header, QObject* parent = nullptr);
    // Waits until what was queued is written.
    ~TTrafficFile() override;

    const QString& Path() const { return path_; }
    // Queues rows; false, and nothing queued, when they would take the
    // waiting bytes past MaxQueued (one batch is always taken) or the
    // writing has ended.
    bool Add(TTrafficLog::TRows rows);
    // Bytes of rows that Add() would take now.
    qint64 Room() const;
    // No more rows: what waits is written, then the file is closed (put in
    // place, for Replace) and Done() follows.
    void Finish();
    qint64 LinesWritten() const { return lines_; }

signals:
    // Once, on the thread that made this object: after Finish() with an
    // empty text, or at the first failure with its reason.
    void Done(const QString& error);

private:
    void Run();

    const QString path_;
    const TMode mode_;
    const QString header_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<TTrafficLog::TRows> queue_;
    qint64 queued_ = 0;
    bool finish_ = false, ended_ = false;
    std::atomic<qint64> lines_{0};
    std::thread thread_;
};
