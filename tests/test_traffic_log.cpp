// The traffic monitor's recorder: line layout of both views, the bound on
// what it keeps, counters that go on while it records nothing, and Telnet
// commands in words, however the stream is split.
#include "bridge/ComPortProtocol.h"
#include "bridge/ComPortText.h"
#include "bridge/TrafficLog.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

namespace {

// A line without its time ("HH:MM:SS.mmm ", blank on a block's later
// lines), which is checked apart. The hex starts at 11 in what is left.
constexpr int HexAt = 11;
std::string Body(const TTrafficLog& log, qint64 line)
{
    const QString text = log.LineText(line);
    static const QRegularExpression time(QStringLiteral("^(\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d| {12}) "));
    EXPECT_TRUE(time.match(text).hasMatch()) << text.toStdString();
    return text.mid(13).toStdString();
}

std::vector<std::string> Bodies(const TTrafficLog& log)
{
    std::vector<std::string> out;
    for (qint64 l = log.FirstLine(); l < log.EndLine(); ++l)
        out.push_back(Body(log, l));
    return out;
}

QByteArray AllBytes()
{
    QByteArray b;
    for (int i = 0; i < 256; ++i)
        b.append(char(i));
    return b;
}

}  // namespace

TEST(TrafficLog, HexViewShowsSixteenBytesALineThenTheirText)
{
    TTrafficLog log;
    log.Start();
    log.Tx(QByteArray("Hello, world!\r\n\x01\x7f\xff"));
    log.Rx(QByteArray("OK"));
    log.PortOpened(true, 9600);
    const std::string blank(HexAt, ' ');
    EXPECT_EQ(Bodies(log), (std::vector<std::string>{
                               "TX     18  48 65 6C 6C 6F 2C 20 77 6F 72 6C 64 21 0D 0A 01  Hello, world!...",
                               blank + "7F FF                                            ..",
                               "RX      2  4F 4B                                            OK",
                               "-- Port opened by an application, 9600 bps",
                           }));
    EXPECT_EQ(log.LineKind(0), TTrafficLog::TKind::Tx);
    EXPECT_EQ(log.LineKind(1), TTrafficLog::TKind::Tx);
    EXPECT_EQ(log.LineKind(2), TTrafficLog::TKind::Rx);
    EXPECT_EQ(log.LineKind(3), TTrafficLog::TKind::Event);
    // Every byte value in hex, upper case, and the same lines in the text.
    TTrafficLog all;
    all.Start();
    all.Rx(AllBytes());
    ASSERT_EQ(all.EndLine(), 16);
    EXPECT_EQ(Body(all, 10).substr(HexAt, 47), "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF");
    EXPECT_EQ(Body(all, 2).substr(HexAt + 49), " !\"#$%&'()*+,-./");
    EXPECT_EQ(all.Text(0, 1).count(QLatin1Char('\n')), 2);
}

TEST(TrafficLog, TextViewEscapesControlBytesAndWrapsAtSixtyFourBytes)
{
    TTrafficLog log;
    log.Start();
    log.SetView(TTrafficLog::TView::Text);
    log.Tx(QByteArray("a\\b\tc\r\n\x00\x1b\x7f\x80\xff", 12));
    log.Rx(QByteArray(65, 'x'));
    EXPECT_EQ(Bodies(log), (std::vector<std::string>{
                               "TX     12  a\\\\b\\tc\\r\\n\\x00\\x1B\\x7F\\x80\\xFF",
                               "RX     65  " + std::string(64, 'x'),
                               std::string(HexAt, ' ') + "x",
                           }));
    // Switching the view renumbers what is kept.
    const quint64 generation = log.Generation();
    log.SetView(TTrafficLog::TView::Hex);
    EXPECT_NE(log.Generation(), generation);
    EXPECT_EQ(log.EndLine() - log.FirstLine(), 1 + 5);
}

TEST(TrafficLog, KeepsTheNewestRowsWithinItsBoundAndCountsEverything)
{
    struct Case {
        const char* name;
        qint64 bytes;
        qsizetype rows;
        int blockSize;
    };
    for (const Case c : {Case{"bytes bound", 1000, 1000, 64}, Case{"row bound", 1 << 20, 10, 3},
                         Case{"block larger than the store", 100, 10, 250}}) {
        SCOPED_TRACE(c.name);
        TTrafficLog log(c.bytes, c.rows);
        log.Start();
        qint64 sent = 0;
        for (int i = 0; i < 50; ++i) {
            QByteArray block(c.blockSize, Qt::Uninitialized);
            for (int j = 0; j < c.blockSize; ++j)
                block[j] = char(sent + j);
            log.Tx(block);
            sent += c.blockSize;
        }
        EXPECT_EQ(log.TxBytes(), sent);
        // What is kept are the last bytes sent, in one piece, within the bound.
        QByteArray kept;
        qsizetype rows = 0;
        for (qint64 l = log.FirstLine(); l < log.EndLine(); ++l) {
            const std::string body = Body(log, l);
            if (body[0] != ' ')
                ++rows;
            kept += QByteArray::fromHex(QByteArray::fromStdString(body.substr(HexAt, 47)));
        }
        EXPECT_LE(kept.size(), c.bytes);
        EXPECT_LE(rows, c.rows);
        EXPECT_GT(kept.size(), 0);
        for (qsizetype i = 0; i < kept.size(); ++i)
            ASSERT_EQ(quint8(kept[i]), quint8(sent - kept.size() + i)) << i;
    }
}

TEST(TrafficLog, StoppedOrPausedOnlyCounts)
{
    TTrafficLog log;
    log.Tx(QByteArray(10, 'a'));
    log.Connecting(QStringLiteral("127.0.0.1"), 9761);
    log.Connected();
    log.Start();
    log.SetPaused(true);
    log.Rx(QByteArray(5, 'b'));
    log.Closed(TCloseReason::PeerClosed);
    EXPECT_EQ(log.EndLine(), log.FirstLine());
    EXPECT_EQ(log.TxBytes(), 10);
    EXPECT_EQ(log.RxBytes(), 5);
    EXPECT_EQ(log.Connections(), 1);
    EXPECT_EQ(log.ConnectedMs(), -1);
    EXPECT_EQ(log.LastCloseReason(), TCloseReason::PeerClosed);
    log.SetPaused(false);
    log.Rx(QByteArray(1, 'c'));
    EXPECT_EQ(log.EndLine() - log.FirstLine(), 1);
    log.Clear();
    EXPECT_EQ(log.EndLine(), log.FirstLine());
    // A new port starts the counts again.
    log.PortCreated(QStringLiteral("/run/COM3"));
    EXPECT_EQ(log.TxBytes() + log.RxBytes() + log.Connections(), 0);
    EXPECT_EQ(Bodies(log), std::vector<std::string>{"-- Port created: /run/COM3"});
    log.Stop();
    log.Tx(QByteArray(3, 'd'));
    EXPECT_EQ(log.EndLine(), log.FirstLine());
    EXPECT_EQ(log.TxBytes(), 3);
}

TEST(TrafficLog, LinkEventsInWords)
{
    TTrafficLog log;
    log.Start();
    log.Connecting(QStringLiteral("127.0.0.1"), 9761);
    log.Closed(TCloseReason::Refused);
    log.RetryIn(2000);
    log.Connecting(QStringLiteral("127.0.0.1"), 9761);
    log.GaveUp();
    log.Closed(TCloseReason::Timeout);
    log.Connected();
    EXPECT_GE(log.ConnectedMs(), 0);
    log.Closed(TCloseReason::PortClosed);
    log.LineSettings(115200, 2, 2);
    EXPECT_EQ(Bodies(log), (std::vector<std::string>{
                               "-- Link connecting to 127.0.0.1:9761",
                               "-- Link attempt failed: the device refused the connection",
                               "-- Retry waiting: next attempt in 2 s",
                               "-- Link connecting to 127.0.0.1:9761",
                               "-- Link attempt given up",
                               "-- Link connected to 127.0.0.1:9761",
                               "-- Link closed: the application closed the port",
                               "-- Line settings changed: 115200 bps, 2 stop bits, hardware flow control",
                           }));
}

TEST(ComPortText, CommandsInWordsWhereverTheStreamIsSplit)
{
    QByteArray stream;
    TComPortProtocol protocol;
    protocol.Start(stream);
    stream += "data\xff\xff";
    TComPortProtocol::SetBaudRate(115200, stream);
    TComPortProtocol::SetParity(TParity::Even, stream);
    TComPortProtocol::SetBaudRate(0x00FF00FF, stream);  // doubled IAC inside the value
    TComPortProtocol::PurgeData(TPurge::Both, stream);
    TComPortProtocol::SetDtr(true, stream);
    // The server's answer codes, and an option we do not know.
    stream += QByteArray("\xff\xfa\x2c\x65\x00\x00\x25\x80\xff\xf0\xff\xfd\x18\xff\xfa\x2c\x6c\xff\xf0", 19);
    const QStringList expected = {
        "WILL COM-PORT-OPTION", "WILL BINARY", "DO BINARY", "WILL SUPPRESS-GO-AHEAD", "DO SUPPRESS-GO-AHEAD",
        "SET-BAUDRATE 115200", "SET-PARITY 3 (even)", "SET-BAUDRATE 16711935", "PURGE-DATA 3 (both)",
        "SET-CONTROL 8 (DTR on)", "SET-BAUDRATE 9600", "DO option 24", "FLOWCONTROL-SUSPEND",
    };
    for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
        TComPortText text;
        QStringList got = text.Feed(stream.left(cut));
        got += text.Feed(stream.mid(cut));
        ASSERT_EQ(got, expected) << "cut at " << cut;
    }
}
