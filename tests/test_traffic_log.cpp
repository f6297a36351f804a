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
// Checks the time prefix against the pattern ("HH:MM:SS.mmm " or twelve blanks and a space) and
// returns what follows its 13 characters. For "12:00:00.000 TX     18  48 65 …" it returns "TX
// 18  48 65 …", so "TX", five blanks, "18" and two blanks put the hex at index 11 (HexAt). A
// failed match is recorded, but the cut is made all the same.
std::string Body(const TTrafficLog& log, qint64 line)
{
    const QString text = log.LineText(line);
    static const QRegularExpression time(QStringLiteral("^(\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d| {12}) "));
    EXPECT_TRUE(time.match(text).hasMatch()) << text.toStdString();
    return text.mid(13).toStdString();
}

// Collects every kept line from FirstLine up to but not including EndLine. FirstLine can be above
// zero once the store has let older rows go, so loops start there rather than at zero.
std::vector<std::string> Bodies(const TTrafficLog& log)
{
    std::vector<std::string> out;
    for (qint64 l = log.FirstLine(); l < log.EndLine(); ++l)
        out.push_back(Body(log, l));
    return out;
}

// The 256 byte values in order, which fill exactly sixteen hex lines of sixteen bytes in one row.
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
    // "Hello, world!\r\n" is 15 bytes and the three after it make 18. The first line takes
    // sixteen, through the 0x01, and the second line the last two, padded so that its text column
    // starts where the first one's does.
    log.Tx(QByteArray("Hello, world!\r\n\x01\x7f\xff"));
    log.Rx(QByteArray("OK"));
    log.PortOpened(true);
    const std::string blank(HexAt, ' ');
    EXPECT_EQ(Bodies(log), (std::vector<std::string>{
                               "TX     18  48 65 6C 6C 6F 2C 20 77 6F 72 6C 64 21 0D 0A 01  Hello, world!...",
                               blank + "7F FF                                            ..",
                               "RX      2  4F 4B                                            OK",
                               "-- Port opened by an application",
                           }));
    // Each line carries the kind of its row, so a block's second line is still Tx even though it
    // shows no direction.
    EXPECT_EQ(log.LineKind(0), TTrafficLog::TKind::Tx);
    EXPECT_EQ(log.LineKind(1), TTrafficLog::TKind::Tx);
    EXPECT_EQ(log.LineKind(2), TTrafficLog::TKind::Rx);
    EXPECT_EQ(log.LineKind(3), TTrafficLog::TKind::Event);
    // Every byte value in hex, upper case, and the same lines in the text.
    TTrafficLog all;
    all.Start();
    all.Rx(AllBytes());
    // All 256 bytes arrive as one Rx, so they make 16 lines at sixteen a line, numbered 0 to 15 in
    // a fresh log.
    ASSERT_EQ(all.EndLine(), 16);
    EXPECT_EQ(Body(all, 10).substr(HexAt, 47), "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF");
    EXPECT_EQ(Body(all, 2).substr(HexAt + 49), " !\"#$%&'()*+,-./");
    // The end line is included, so Text(0, 1) gives two lines and two newlines. This is why other
    // tests pass EndLine() - 1 as the last line.
    EXPECT_EQ(all.Text(0, 1).count(QLatin1Char('\n')), 2);
}

TEST(TrafficLog, TextViewEscapesControlBytesAndWrapsAtSixtyFourBytes)
{
    TTrafficLog log;
    log.Start();
    log.SetView(TTrafficLog::TView::Text);
    // The explicit length 12 keeps the embedded zero byte. The expected line shows a backslash
    // doubled, tab, CR and LF by their letters, and other control bytes and bytes from 0x7F up as
    // \x with upper-case hex.
    log.Tx(QByteArray("a\\b\tc\r\n\x00\x1b\x7f\x80\xff", 12));
    // Sixty-five bytes wrap after 64, leaving one 'x' on a second line that starts with the blank
    // prefix.
    log.Rx(QByteArray(65, 'x'));
    EXPECT_EQ(Bodies(log), (std::vector<std::string>{
                               "TX     12  a\\\\b\\tc\\r\\n\\x00\\x1B\\x7F\\x80\\xFF",
                               "RX     65  " + std::string(64, 'x'),
                               std::string(HexAt, ' ') + "x",
                           }));
    // Switching the view renumbers what is kept.
    const quint64 generation = log.Generation();
    // The same two rows are laid out again in hex: 12 bytes take one line, and 65 bytes take five
    // (four full lines and one byte). The line count changes, and so does Generation, which is how
    // a holder of line numbers can tell that they no longer match.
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
    // The three cases check the byte bound with 64-byte blocks, the row bound with 3-byte blocks,
    // and a 250-byte block against a 100-byte store. To pass the last case, the store must keep
    // only the tail of a block.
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
        // TxBytes counts all 50 blocks, including those the store no longer holds.
        EXPECT_EQ(log.TxBytes(), sent);
        // What is kept are the last bytes sent, in one piece, within the bound.
        QByteArray kept;
        qsizetype rows = 0;
        for (qint64 l = log.FirstLine(); l < log.EndLine(); ++l) {
            const std::string body = Body(log, l);
            // A line that does not start with a blank begins a row; a block's later lines start
            // with HexAt blanks.
            if (body[0] != ' ')
                ++rows;
            // fromHex skips the spaces, including the padding on a short last line, so only the
            // row's bytes are added.
            kept += QByteArray::fromHex(QByteArray::fromStdString(body.substr(HexAt, 47)));
        }
        EXPECT_LE(kept.size(), c.bytes);
        EXPECT_LE(rows, c.rows);
        EXPECT_GT(kept.size(), 0);
        // Byte i must equal sent - kept.size() + i, modulo 256. This means the kept bytes are
        // exactly the newest ones, with no gap. For example, with 3200 sent and 960 kept, the
        // first kept byte is byte 2240 of the stream.
        for (qsizetype i = 0; i < kept.size(); ++i)
            ASSERT_EQ(quint8(kept[i]), quint8(sent - kept.size() + i)) << i;
    }
}

TEST(TrafficLog, StoppedOrPausedOnlyCounts)
{
    TTrafficLog log;
    // Before Start, traffic and link events are counted but make no rows.
    log.Tx(QByteArray(10, 'a'));
    log.Connecting(QStringLiteral("127.0.0.1"), 9761);
    log.Connected();
    log.Start();
    log.SetPaused(true);
    log.Rx(QByteArray(5, 'b'));
    log.Closed(TCloseReason::PeerClosed);
    // While paused, the Rx and the close leave no row of their own, but the byte, connection and
    // close-reason counters still move.
    EXPECT_EQ(log.EndLine() - log.FirstLine(), 1);  // the pause's own row
    EXPECT_EQ(log.TxBytes(), 10);
    EXPECT_EQ(log.RxBytes(), 5);
    EXPECT_EQ(log.Connections(), 1);
    // After the close there is no link, so the connected time reads -1.
    EXPECT_EQ(log.ConnectedMs(), -1);
    EXPECT_EQ(log.LastCloseReason(), TCloseReason::PeerClosed);
    log.SetPaused(false);
    log.Rx(QByteArray(1, 'c'));
    // Resuming leaves the pause row in place and records again, so the 'c' row makes two.
    EXPECT_EQ(log.EndLine() - log.FirstLine(), 2);
    log.Clear();
    EXPECT_EQ(log.EndLine(), log.FirstLine());
    // A new port starts the counts again.
    log.PortCreated(QStringLiteral("/run/COM3"));
    EXPECT_EQ(log.TxBytes() + log.RxBytes() + log.Connections(), 0);
    EXPECT_EQ(Bodies(log), std::vector<std::string>{"-- Port created: /run/COM3"});
    log.Stop();
    // After Stop, bytes are still counted but no row is added.
    log.Tx(QByteArray(3, 'd'));
    EXPECT_EQ(log.EndLine(), log.FirstLine());
    EXPECT_EQ(log.TxBytes(), 3);
}

TEST(TrafficLog, LinkEventsInWords)
{
    TTrafficLog log;
    log.Start();
    log.Connecting(QStringLiteral("127.0.0.1"), 9761);
    // A close right after Connecting reads as a failed attempt, while the one after Connected at
    // 290 reads as the link closed.
    log.Closed(TCloseReason::Refused);
    log.RetryIn(2000);
    log.Connecting(QStringLiteral("127.0.0.1"), 9761);
    log.GaveUp();
    // After GaveUp, this close adds no row, as the expected lines show.
    log.Closed(TCloseReason::Timeout);
    log.Connected();
    // While connected, the connected time is zero or more.
    EXPECT_GE(log.ConnectedMs(), 0);
    log.Closed(TCloseReason::PortClosed);
    log.LineSettings(115200, 2, 2);
    // The system's reason at once; the close of that attempt adds nothing.
    log.Connecting(QStringLiteral("127.0.0.1"), 9761);
    log.AttemptFailed(QStringLiteral("No route to host"));
    // No row comes from this close, yet LastCloseReason still takes it, as checked at the end.
    log.Closed(TCloseReason::Unreachable);
    // Bytes held while there is no link: one row, brought up to date.
    log.Waiting(5);
    // The second Waiting updates the same row, so only "12 bytes" appears.
    log.Waiting(12);
    log.Connecting(QStringLiteral("127.0.0.1"), 9761);
    // A Connecting row in between ends that row, so this Waiting starts a new one. The count of 1
    // takes the singular "byte".
    log.Waiting(1);
    // Waiting(0) neither adds a row nor changes the one before, which still says 1 byte.
    log.Waiting(0);
    log.Dropped(TTrafficLog::TKind::Tx, 300, TCloseReason::PortClosed);
    log.Dropped(TTrafficLog::TKind::Rx, 1, TCloseReason::Deleted);
    // A drop of zero bytes adds no row.
    log.Dropped(TTrafficLog::TKind::Rx, 0, TCloseReason::Deleted);
    // With true as its first argument, Command is worded as an RFC 2217 answer.
    log.Command(true, TComPortText::Negotiation(telnet::DO, telnet::COM_PORT_OPTION));
    EXPECT_EQ(Bodies(log), (std::vector<std::string>{
                               "-- Link connecting to 127.0.0.1:9761",
                               "-- Link attempt failed: the device refused the connection",
                               "-- Retry waiting: next attempt in 2 s",
                               "-- Link connecting to 127.0.0.1:9761",
                               "-- Link attempt given up",
                               "-- Link connected to 127.0.0.1:9761",
                               "-- Link closed: the application closed the port",
                               "-- Line settings: 115200 bps, 2 stop bits, hardware flow control",
                               "-- Link connecting to 127.0.0.1:9761",
                               "-- Link attempt failed: No route to host",
                               "-- Waiting for the link: 12 bytes from the application held",
                               "-- Link connecting to 127.0.0.1:9761",
                               "-- Waiting for the link: 1 byte from the application held",
                               "-- Dropped 300 bytes on their way to the device: the application closed the port",
                               "-- Dropped 1 byte on their way to the application: the port was deleted",
                               "-- RFC 2217 answer: DO COM-PORT-OPTION",
                           }));
    EXPECT_EQ(log.LastCloseReason(), TCloseReason::Unreachable);
}

TEST(TrafficLog, PauseLeavesARowSayingWhatWasNotKept)
{
    TTrafficLog log;
    log.Start();
    log.Tx(QByteArray("before"));
    log.SetPaused(true);
    // While paused, the rows not kept are counted: one Tx, four rows for the 204800 Rx bytes, and
    // one port event make 6. Only TX and RX bytes go into the byte totals.
    log.Tx(QByteArray(10, 'a'));
    log.Rx(QByteArray(200 << 10, 'b'));  // four rows' worth
    log.PortOpened(false);
    EXPECT_EQ(log.NotKept(), 6);
    // While it lasts the row says so far; after it, it says all.
    static const QRegularExpression sofar(QStringLiteral("^-- Paused for \\d+\\.\\d{3} s: 6 rows not kept "
                                                         "\\(10 bytes TX, 204800 bytes RX\\)$"));
    EXPECT_TRUE(sofar.match(QString::fromStdString(Body(log, 1))).hasMatch()) << Body(log, 1);
    log.Tx(QByteArray(1, 'c'));
    // Resuming fixes the row at its final totals (7 rows, 11 bytes TX) and sets NotKept back to 0.
    log.SetPaused(false);
    log.Rx(QByteArray("after"));
    const auto bodies = Bodies(log);
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_TRUE(QString::fromStdString(bodies[1]).contains(QLatin1String(": 7 rows not kept (11 bytes TX")))
        << bodies[1];
    EXPECT_EQ(bodies[2].substr(0, 9), "RX      5");
    EXPECT_EQ(log.NotKept(), 0);
    // A Clear while paused takes the row away; the resume leaves one all the same.
    log.SetPaused(true);
    // Clear takes away the pause row, but the pause goes on. The row left on resume counts only
    // the single Tx made after the Clear.
    log.Clear();
    log.Tx(QByteArray(1, 'd'));
    log.SetPaused(false);
    EXPECT_EQ(Bodies(log), std::vector<std::string>{"-- Paused for 0.000 s: 1 row not kept (1 bytes TX, 0 bytes RX)"});
}

TEST(TrafficLog, FullLinesCarryTimeAndDirectionAndTimesMaySayTheGap)
{
    TTrafficLog log;
    log.Start();
    // In full form, 40 bytes take three lines (16, 16, 8), and the later lines carry their byte
    // offset (+16, +32) instead of the count. The 17 bytes take two lines and the event takes one,
    // which makes the six lines.
    log.Tx(QByteArray(40, 'q'));
    log.Rx(QByteArray(17, 'r'));
    log.GaveUp();
    static const QRegularExpression full(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} "
                                                        "(TX|RX|--)( +\\+?\\d+  | )"));
    const QStringList lines = log.Text(log.FirstLine(), log.EndLine() - 1).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3 + 2 + 1);
    QStringList heads;
    for (const QString& l : lines) {
        const auto m = full.match(l);
        ASSERT_TRUE(m.hasMatch()) << l.toStdString();
        heads << m.captured(1) + m.captured(2);
    }
    EXPECT_EQ(heads, (QStringList{"TX     40  ", "TX    +16  ", "TX    +32  ", "RX     17  ", "RX    +16  ", "-- "}));
    // On screen a block's later lines leave that blank.
    EXPECT_TRUE(log.LineText(1).startsWith(QString(TTrafficLog::PrefixWidth, QLatin1Char(' '))));

    // The time since the row before; the first row, with none before, has the clock.
    log.SetTimeShown(TTrafficLog::TTime::SinceBefore);
    static const QRegularExpression gap(QStringLiteral("^ *\\+\\d+\\.\\d{6} "));
    EXPECT_FALSE(gap.match(log.LineText(0)).hasMatch()) << log.LineText(0).toStdString();
    for (const qint64 line : {3, 4, 5}) {
        const QString text = log.LineText(line, TTrafficLog::TForm::Full);
        EXPECT_TRUE(gap.match(text).hasMatch()) << text.toStdString();
        // The gap is right-aligned in the clock's twelve characters. With the '+' at index 3,
        // "+0.000012" takes indexes 3 to 11, so index 12 is the same separating blank that follows
        // "HH:MM:SS.mmm".
        EXPECT_EQ(text.indexOf(QLatin1Char('+')) + 9, 12) << text.toStdString();  // as wide as the clock
    }
}

TEST(TrafficLog, RowsTakenOutAreACopyWrittenAsTheLinesAre)
{
    TTrafficLog log(1000, 100);
    log.Start();
    log.SetView(TTrafficLog::TView::Text);
    for (int i = 0; i < 11; ++i)
        log.Tx(QByteArray(90, char('a' + i)));
    log.Connecting(QStringLiteral("127.0.0.1"), 1);
    // The store keeps ten rows' worth at most: the first went.
    ASSERT_EQ(log.FirstRow(), 1);
    // Row 0 is gone, so asking from 0 reports it as skipped. The 200-byte limit admits rows 1 and
    // 2 (180 bytes) but not a third (270), which leaves next at 3.
    TTrafficLog::TRows rows = log.TakeRows(0, 200, false);
    EXPECT_EQ(rows.skipped, 1);
    ASSERT_EQ(rows.rows.size(), 2u);  // as many as 200 bytes hold
    EXPECT_EQ(rows.next, 3);
    QString text;
    for (std::size_t i = 0; i < rows.rows.size(); ++i)
        rows.AppendLines(text, i);
    const qint64 first = log.FirstLine();
    // In the text view, each 90-byte row wraps at 64 into two lines. Two rows give four lines,
    // first to first + 3 inclusive, and AppendLines renders them the same way.
    EXPECT_EQ(text, log.Text(first, first + 3));
    log.Stop();  // the rows owe nothing to the store
    // The bytes are checked after Stop, so they must still be held by the rows and not read from
    // the store.
    EXPECT_EQ(rows.bytes, QByteArray(90, 'b') + QByteArray(90, 'c'));

    // A waiting row is not taken while it may still change.
    log.Start();
    log.Rx(QByteArray("x"));
    log.Waiting(3);
    const qint64 from = log.FirstRow();
    // The counts 1, 2 and 3 show that the store holds only rows from this Start. With true, the
    // Waiting row that may still change is held back; with false it is taken.
    EXPECT_EQ(log.TakeRows(from, 1 << 20, true).rows.size(), 1u);
    EXPECT_EQ(log.TakeRows(from, 1 << 20, false).rows.size(), 2u);
    // The GaveUp row ends the waiting row, so with true all three are taken.
    log.GaveUp();
    EXPECT_EQ(log.TakeRows(from, 1 << 20, true).rows.size(), 3u);
    // Starting at EndRow yields no rows.
    EXPECT_EQ(log.TakeRows(log.EndRow(), 1 << 20, true).rows.size(), 0u);
}

TEST(TrafficLog, HeaderSaysPortDeviceModeAndWhen)
{
    // An offset of 7200 seconds is written as +02:00 in the ISO time on the header's first line.
    const QDateTime when(QDate(2024, 5, 1), QTime(12, 30, 5), Qt::OffsetFromUTC, 7200);
    EXPECT_EQ(TTrafficLog::Header(QStringLiteral("saved"), QStringLiteral("/run/user/1000/tolvane/COM3"),
                                  QStringLiteral("127.0.0.1"), 9761, true, when),
              QStringLiteral("# Tolvane monitor: saved 2024-05-01T12:30:05+02:00\n"
                             "# Port: /run/user/1000/tolvane/COM3\n"
                             "# Device: 127.0.0.1:9761\n"
                             "# Mode: RFC 2217 (Telnet COM-port option)\n"));
    // An empty port reads "none", and false selects the "raw bytes" mode line.
    EXPECT_TRUE(TTrafficLog::Header(QStringLiteral("log started"), QString(), QStringLiteral("h"), 1, false, when)
                    .contains(QLatin1String("# Port: none\n# Device: h:1\n# Mode: raw bytes\n")));
}

TEST(ComPortText, CommandsInWordsWhereverTheStreamIsSplit)
{
    QByteArray stream;
    TComPortProtocol protocol;
    // Start writes the opening negotiation, which becomes the first five expected words.
    protocol.Start(stream);
    stream += "data\xff\xff";
    TComPortProtocol::SetBaudRate(115200, stream);
    TComPortProtocol::SetParity(TParity::Even, stream);
    // Several bytes of 0x00FF00FF (16711935) are 0xFF. They must be doubled on writing and made
    // single again on parsing to give the value back.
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
    // The one parser, fed in two pieces cut anywhere, and the words of each unit.
    for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
        TTelnetParser parser;
        QStringList got;
        auto words = [&](const TTelnetUnit& u) {
            // Units whose words are empty add nothing to the list.
            if (const QString w = TComPortText::Words(u); !w.isEmpty())
                got << w;
        };
        // The data bytes are ignored; only the commands' words are compared.
        auto data = [](const char*, qsizetype) {};
        parser.Feed(stream.constData(), cut, data, words);
        parser.Feed(stream.constData() + cut, stream.size() - cut, data, words);
        ASSERT_EQ(got, expected) << "cut at " << cut;
    }
}

TEST(ComPortText, StatesAndOptionsInWords)
{
    using T = TComPortText;
    // The four zero bytes are for SET-BAUDRATE, where a value of 0 is shown as a request ("ask").
    // Single zero bytes serve the one-byte commands.
    const std::uint8_t modem[] = {0xB1}, line[] = {0x6C}, none[] = {0x00}, mask[] = {0x0E}, ask[] = {0, 0, 0, 0};
    struct Case {
        QString got, want;
    };
    for (const Case& c : {
             Case{T::ComPortCommand(107, modem, 1),
                  "NOTIFY-MODEMSTATE 0xB1 (CTS on, DSR on, RI off, DCD on; CTS changed)"},
             Case{T::ComPortCommand(106, line, 1),
                  "NOTIFY-LINESTATE 0x6C (transmit shift register empty, transmit holding register empty, "
                  "framing error, parity error)"},
             Case{T::ComPortCommand(106, none, 1), "NOTIFY-LINESTATE 0x00 (nothing to report)"},
             Case{T::ComPortCommand(10, mask, 1),
                  "SET-LINESTATE-MASK 0x0E (report: framing error, parity error, overrun error)"},
             Case{T::ComPortCommand(11, none, 1), "SET-MODEMSTATE-MASK 0x00 (report: nothing)"},
             Case{T::ComPortCommand(1, ask, 4), "SET-BAUDRATE 0 (ask)"},
             Case{T::ComPortCommand(102, none, 1), "SET-DATASIZE 0 (ask)"},
             Case{T::ComPortCommand(99, none, 1), "COM-PORT-OPTION 99"},
             Case{T::Negotiation(telnet::DONT, 1), "DONT ECHO"},
             Case{T::Negotiation(telnet::WONT, 3), "WONT SUPPRESS-GO-AHEAD"},
             Case{T::Negotiation(telnet::DO, 0), "DO BINARY"},
             Case{T::Negotiation(telnet::WILL, 44), "WILL COM-PORT-OPTION"},
             Case{T::Negotiation(telnet::WILL, 31), "WILL option 31"},
             Case{T::Subnegotiation(24, ask, 2), "SB option 24 0x00 0x00"},
             Case{T::Subnegotiation(44, modem, 0), "SB COM-PORT-OPTION"},
         })
        EXPECT_EQ(c.got, c.want);
}
