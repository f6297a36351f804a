// The port's lines as a serial driver keeps them (port/LineModel.h): what
// requests and port events do, what reads back, what goes to the server,
// and when a TIOCMIWAIT wakes.
#include "bridge/ComPortText.h"
#include "port/LineModel.h"

#include <gtest/gtest.h>

namespace {

using M = LineModel;

QStringList Commands(const QByteArray& bytes)
{
    return TComPortText::Words(bytes);
}

TEST(LineModelTest, OpenHupclAndB0MoveTheOutputsAsASerialDriverDoes)
{
    for (const M::Mode mode : {M::Mode::Raw, M::Mode::Rfc2217}) {
        SCOPED_TRACE(int(mode));
        const bool rfc = mode == M::Mode::Rfc2217;
        M m(mode);
        EXPECT_EQ(m.Modem() & (M::Dtr | M::Rts), 0u);
        M::Action a = m.Opened();
        EXPECT_EQ(a.events, (QStringList{"DTR on", "RTS on"}));
        const QStringList sent = rfc ? QStringList{"SET-CONTROL 8 (DTR on)", "SET-CONTROL 11 (RTS on)"} : QStringList{};
        EXPECT_EQ(Commands(a.commands), sent);
        EXPECT_TRUE(m.LastClosed(false).events.isEmpty());  // no HUPCL: the lines stay
        EXPECT_EQ(m.Opened().events, QStringList{});
        EXPECT_EQ(m.Speed(true, false).events, (QStringList{"DTR off", "RTS off"}));
        EXPECT_TRUE(m.Opened().Empty());  // at B0 an open raises nothing
        // Leaving B0 with CRTSCTS: RTS is the hardware's.
        EXPECT_EQ(m.Speed(false, true).events, QStringList{"DTR on"});
        m.Modify(lines::Op::Bis, M::Rts);
        EXPECT_EQ(m.LastClosed(true).events, (QStringList{"DTR off", "RTS off"}));
    }
}

TEST(LineModelTest, RequestsSetAndReadBackTheOutputs)
{
    M m(M::Mode::Rfc2217);
    m.Opened();
    const struct {
        lines::Op op;
        unsigned bits, after;
        QStringList commands;
    } cases[] = {
        {lines::Op::Bic, M::Dtr, M::Rts, {"SET-CONTROL 9 (DTR off)"}},
        {lines::Op::Bic, M::Dtr, M::Rts, {}},  // no change, nothing sent
        {lines::Op::Set, M::Dtr | M::Cts | 0x8000, M::Dtr, {"SET-CONTROL 8 (DTR on)", "SET-CONTROL 12 (RTS off)"}},
        {lines::Op::Bis, M::Rts, M::Dtr | M::Rts, {"SET-CONTROL 11 (RTS on)"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Commands(m.Modify(c.op, c.bits).commands), c.commands);
        // Before the server reports anything CTS, DSR and DCD read as on.
        EXPECT_EQ(m.Modem(), c.after | M::Cts | M::Dsr | M::Dcd);
    }
}

TEST(LineModelTest, BreaksAndFrame)
{
    M raw(M::Mode::Raw);
    M::Action a = raw.Break(250);
    EXPECT_EQ(a.events, QStringList{"Break 250 ms"});
    EXPECT_TRUE(a.commands.isEmpty() && a.after.isEmpty() && a.holdMs == 0);

    M m(M::Mode::Rfc2217, 8, TParity::None);
    a = m.Break(100);
    EXPECT_EQ(Commands(a.commands), QStringList{"SET-CONTROL 5 (BREAK on)"});
    EXPECT_EQ(a.holdMs, 100);
    EXPECT_EQ(Commands(a.after), QStringList{"SET-CONTROL 6 (BREAK off)"});
    EXPECT_EQ(Commands(m.BreakCondition(true).commands), QStringList{"SET-CONTROL 5 (BREAK on)"});
    EXPECT_TRUE(m.BreakCondition(true).Empty());
    // A break condition goes out again on the next connection.
    EXPECT_TRUE(Commands(m.Agreed()).contains("SET-CONTROL 5 (BREAK on)"));

    a = m.SetFrame(M::Cs7 | M::ParEnb | 0x0d /* speed bits */);
    EXPECT_EQ(Commands(a.commands), (QStringList{"SET-DATASIZE 7", "SET-PARITY 3 (even)"}));
    EXPECT_EQ(a.events, QStringList{"Data bits 7, parity even"});
    EXPECT_EQ(m.Frame(), M::Cs7 | M::ParEnb);
    EXPECT_EQ(Commands(m.SetFrame(M::Cs7 | M::ParEnb | M::ParOdd | M::CmSpar).commands),
              QStringList{"SET-PARITY 4 (mark)"});
    TLineSettings s;
    m.Fill(s);
    EXPECT_EQ(s.dataSize, 7);
    EXPECT_EQ(s.parity, TParity::Mark);
    // The last close ends the break and gives the next program the dialog's frame.
    a = m.LastClosed(false);
    EXPECT_EQ(Commands(a.commands),
              (QStringList{"SET-CONTROL 6 (BREAK off)", "SET-DATASIZE 8", "SET-PARITY 1 (none)"}));
    EXPECT_EQ(m.Frame(), M::Cs8);
}

TEST(LineModelTest, ReportedInputsCountAndWakeWaiters)
{
    M m(M::Mode::Rfc2217);
    const QStringList agreed = Commands(m.Agreed());
    ASSERT_EQ(agreed.size(), 2);
    EXPECT_TRUE(agreed[0].startsWith("SET-MODEMSTATE-MASK 0xFF ")) << agreed[0].toStdString();
    EXPECT_TRUE(agreed[1].startsWith("SET-LINESTATE-MASK 0x1E ")) << agreed[1].toStdString();
    m.Wait(1, M::Cts);
    m.Wait(2, M::Dsr | M::Ri);
    m.Wait(3, M::Dcd);
    // CTS and DCD on as before, DSR off: a change from what read back (on).
    M::Notice n = m.ModemState(0x10 | 0x80);
    EXPECT_EQ(n.events, QStringList{"DSR off"});
    EXPECT_EQ(n.woken, std::vector<std::uint64_t>{2});
    // CTS went and came back between two reports: its delta bit alone.
    n = m.ModemState(0x01 | 0x10 | 0x80);
    EXPECT_TRUE(n.events.isEmpty());
    EXPECT_EQ(n.woken, std::vector<std::uint64_t>{1});
    EXPECT_EQ(m.Counts().cts, 2);
    // RI counts its trailing edges, as the kernel does.
    m.ModemState(0x40 | 0x80);
    EXPECT_EQ(m.Counts().rng, 0);
    n = m.ModemState(0x04 | 0x80);
    EXPECT_EQ(m.Counts().rng, 1);
    EXPECT_EQ(n.events, (QStringList{"RI off"}));
    EXPECT_EQ(m.Modem() & (M::Cts | M::Dsr | M::Dcd | M::Ri), M::Dcd);
    EXPECT_EQ(m.Waiters(), 1u);
    m.Unwait(3);
    EXPECT_EQ(m.Waiters(), 0u);
    m.LineState(0x10 | 0x08);
    EXPECT_EQ(m.Counts().brk, 1);
    EXPECT_EQ(m.Counts().frame, 1);
    // A new connection: unreported again, so nothing waits for ever.
    m.Agreed();
    EXPECT_EQ(m.Modem() & (M::Cts | M::Dsr | M::Dcd), M::Cts | M::Dsr | M::Dcd);
    // Raw mode has no server: reports change nothing.
    M raw(M::Mode::Raw);
    raw.Wait(1, M::Cts);
    EXPECT_TRUE(raw.ModemState(0x01).woken.empty());
    EXPECT_EQ(raw.Modem(), M::Cts | M::Dsr | M::Dcd);
}

}  // namespace
