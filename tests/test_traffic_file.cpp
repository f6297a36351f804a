// The monitor's rows written to a file on a thread of their own: a saved
// file is the header and the lines as the recorder gives them, a log grows
// at the end of what was there and says where rows went missing, and a
// failure is reported in words with nothing put in place.
#include "bridge/TrafficFile.h"
#include "bridge/TrafficLog.h"

#include <QEventLoop>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>
#include <limits>

namespace {

// Runs the loop until the writer is done; its error text.
QString Wait(TTrafficFile& file)
{
    QString error = QStringLiteral("no answer");
    QEventLoop loop;
    QObject::connect(&file, &TTrafficFile::Done, &loop, [&](const QString& e) {
        error = e;
        loop.quit();
    });
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    return error;
}

QByteArray Read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(none)");
}

}  // namespace

TEST(TrafficFile, SavesTheHeaderAndEveryLineInFullForm)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("rows.txt"));
    TTrafficLog log;
    log.Start();
    log.Tx(QByteArray(40, 'a'));
    log.GaveUp();
    log.Rx(QByteArray(200 << 10, 'b'));  // several rows of the store, many pieces of text
    TTrafficFile file(path, TTrafficFile::TMode::Replace, QStringLiteral("# head\n"));
    file.Add(log.TakeRows(log.FirstRow(), std::numeric_limits<qint64>::max(), false));
    file.Finish();
    EXPECT_EQ(Wait(file), QString());
    const QByteArray want = "# head\n" + log.Text(log.FirstLine(), log.EndLine() - 1).toUtf8();
    EXPECT_EQ(Read(path), want);
    EXPECT_EQ(file.LinesWritten(), log.EndLine() - log.FirstLine());
}

TEST(TrafficFile, LogsAtTheEndAndSaysWhichRowsWentMissing)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log.txt"));
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("earlier\n");
    }
    TTrafficLog log(1000, 100);
    log.Start();
    TTrafficFile file(path, TTrafficFile::TMode::Append, QStringLiteral("# log\n"));
    qint64 next = 0;
    log.Tx(QByteArray("one"));
    TTrafficLog::TRows rows = log.TakeRows(next, 1 << 20, true);
    next = rows.next;
    ASSERT_TRUE(file.Add(std::move(rows)));
    // More than the store keeps, before the log takes the next rows.
    for (int i = 0; i < 20; ++i)
        log.Rx(QByteArray(100, 'r'));
    rows = log.TakeRows(next, 1 << 20, true);
    EXPECT_GT(rows.skipped, 0);
    const qint64 skipped = rows.skipped;
    ASSERT_TRUE(file.Add(std::move(rows)));
    file.Finish();
    EXPECT_FALSE(file.Add(log.TakeRows(0, 1, false)));  // finished: takes no more
    EXPECT_EQ(Wait(file), QString());
    const QList<QByteArray> lines = Read(path).split('\n');
    ASSERT_GE(lines.size(), 5);
    EXPECT_EQ(lines[0], "earlier");
    EXPECT_EQ(lines[1], "# log");
    EXPECT_TRUE(lines[2].contains(" TX      3  6F 6E 65")) << lines[2].toStdString();
    EXPECT_EQ(lines[3], QStringLiteral("# %1 rows not written here: the monitor let them go before they could be")
                            .arg(skipped)
                            .toUtf8());
    EXPECT_TRUE(lines[4].contains(" RX    100  72")) << lines[4].toStdString();
}

TEST(TrafficFile, AFailureIsReportedAndReplacesNothing)
{
    QTemporaryDir dir;
    TTrafficLog log;
    log.Start();
    log.Tx(QByteArray("x"));
    for (const auto mode : {TTrafficFile::TMode::Replace, TTrafficFile::TMode::Append}) {
        TTrafficFile file(dir.filePath(QStringLiteral("no/such/dir/rows.txt")), mode, QString());
        file.Add(log.TakeRows(0, 100, false));
        file.Finish();
        EXPECT_FALSE(Wait(file).isEmpty());
    }
    // Where a file cannot go (a directory is there) nothing is replaced.
    const QString path = dir.filePath(QStringLiteral("kept"));
    ASSERT_TRUE(QDir().mkdir(path));
    TTrafficFile file(path, TTrafficFile::TMode::Replace, QString());
    file.Add(log.TakeRows(0, 100, false));
    file.Finish();
    EXPECT_FALSE(Wait(file).isEmpty());
    EXPECT_TRUE(QFileInfo(path).isDir());
}
