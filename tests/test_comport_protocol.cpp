// The Telnet COM-port codec: parser, negotiation answers, replies and the
// command encoder, with input split at every position.
#include "bridge/ComPortProtocol.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <stdexcept>
#include <vector>

using namespace telnet;

// Bytes in hex in test failures.
void PrintTo(const QByteArray& b, std::ostream* os) { *os << '[' << b.toHex(' ').toStdString() << ']'; }

// Prints each optional field of the confirmed settings as -1 when no reply has set it, so a
// failing comparison shows which replies arrived.
void PrintTo(const TComPortConfirmed& c, std::ostream* os)
{
    *os << "{baud " << c.baudRate << ", size " << c.dataSize << ", parity " << int(c.parity) << ", stop "
        << int(c.stopSize) << ", flow " << int(c.flow) << ", dtr " << (c.dtr ? int(*c.dtr) : -1) << ", rts "
        << (c.rts ? int(*c.rts) : -1) << ", line " << (c.lineState ? int(*c.lineState) : -1) << ", modem "
        << (c.modemState ? int(*c.modemState) : -1) << '}';
}

namespace {

// Only COM comes from the protocol header; ECHO, TTYPE and NAWS serve as options the protocol does
// not support, so the tests can check that they are refused.
constexpr int COM = COM_PORT_OPTION, ECHO = 1, TTYPE = 24, NAWS = 31;
// Telnet commands that carry no data; the parser must drop them without passing any bytes through.
constexpr int DM = 242, BRK = 243, AYT = 246, GA = 249;

// Builds raw bytes from ints; char(v) keeps the low 8 bits, so IAC (255) becomes one 0xFF byte.
QByteArray X(std::initializer_list<int> bytes)
{
    QByteArray b;
    for (int v : bytes)
        b.append(char(v));
    return b;
}

// IAC SB COM-PORT-OPTION code value... IAC SE; the value is given as sent
// (doubled IAC included).
QByteArray Sb(int code, std::initializer_list<int> value)
{
    // No IAC doubling happens here, so a case can pass both halves of a doubled pair and check
    // that the parser undoubles them.
    return X({IAC, SB, COM, code}) + X(value) + X({IAC, SE});
}

// Scans every option code in ascending order, so each case's expected local and remote lists must
// also be written in ascending code order.
std::vector<int> EnabledOptions(const TComPortProtocol& p, bool local)
{
    std::vector<int> on;
    for (int o = 0; o < 256; ++o)
        if (local ? p.LocalEnabled(std::uint8_t(o)) : p.RemoteEnabled(std::uint8_t(o)))
            on.push_back(o);
    return on;
}

// Expected results of feeding `in` to a freshly started protocol. The defaults expect no data, no
// answers, no change bits, no confirmed values, a Pending state and no options on.
struct DecodeCase {
    const char* name = "";
    QByteArray in{};
    QByteArray data{};
    QByteArray answers{};
    unsigned changes = 0;
    // A default-constructed value means no server reply was kept.
    TComPortConfirmed confirmed{};
    // Pending is the state Start leaves, as StartForgetsTheLastConnection shows.
    TComPortState comPort = TComPortState::Pending;
    bool suspended = false;
    std::vector<int> local{}, remote{};  // options on afterwards
};
// Prints only the case name, so parameter dumps stay short.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

using P = TComPortProtocol;

// Server replies use the client code plus 100. For example, BaudRate reads 00 01 C2 00 big-endian
// as 0x01C200 = 115200, and 00 00 25 80 with trailing bytes still gives 9600. Out-of-range replies
// leave everything unchanged and report no change bits. A subnegotiation that is cut short by
// another IAC command, or that exceeds MaxSubnegotiation bytes, is discarded whole.
const DecodeCase decodeCases[] = {
    {.name = "PlainDataWithCrNulAndCrLf", .in = QByteArray("ab\r\n\r", 5) + X({0, 'c'}),
     .data = QByteArray("ab\r\n\r", 5) + X({0, 'c'})},
    {.name = "DoubledIacIsOneDataByte", .in = X({'a', IAC, IAC, 'b', IAC, IAC, IAC, IAC}),
     .data = X({'a', IAC, 'b', IAC, IAC})},
    {.name = "OtherCommandsAreDropped",
     .in = X({'a', IAC, NOP, 'b', IAC, GA, 'c', IAC, AYT, 'd', IAC, DM, IAC, BRK, 'e', IAC, 'A', 'f'}),
     .data = "abcdef"},
    {.name = "SeWithoutSbIsDropped", .in = X({'a', IAC, SE, 'b'}), .data = "ab"},
    {.name = "ComPortAgreed", .in = X({'a', IAC, DO, COM, 'b'}), .data = "ab", .changes = P::ComPortAnswer,
     .comPort = TComPortState::Agreed, .local = {COM}},
    {.name = "ComPortRefused", .in = X({IAC, DONT, COM}), .changes = P::ComPortAnswer,
     .comPort = TComPortState::Refused},
    {.name = "ComPortWithdrawnIsAcknowledged", .in = X({IAC, DO, COM, IAC, DONT, COM}), .answers = X({IAC, WONT, COM}),
     .changes = P::ComPortAnswer, .comPort = TComPortState::Refused},
    {.name = "RepeatedAgreementIsNotAnswered", .in = X({IAC, DO, COM, IAC, DO, COM, IAC, WILL, BINARY, IAC, WILL, BINARY}),
     .changes = P::ComPortAnswer, .comPort = TComPortState::Agreed, .local = {COM}, .remote = {BINARY}},
    {.name = "AgreementsToOurRequestsAreNotAnswered",
     .in = X({IAC, DO, COM, IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, SGA, IAC, WILL, SGA}),
     .changes = P::ComPortAnswer, .comPort = TComPortState::Agreed, .local = {BINARY, SGA, COM},
     .remote = {BINARY, SGA}},
    {.name = "RefusalsOfOurRequestsAreNotAnswered",
     .in = X({IAC, WONT, BINARY, IAC, DONT, BINARY, IAC, WONT, SGA, IAC, DONT, SGA})},
    {.name = "UnknownOptionsAreRefused", .in = X({IAC, WILL, ECHO, IAC, DO, ECHO, IAC, WILL, TTYPE, IAC, DO, NAWS}),
     .answers = X({IAC, DONT, ECHO, IAC, WONT, ECHO, IAC, DONT, TTYPE, IAC, WONT, NAWS})},
    {.name = "UnknownOptionsTurnedOffNeedNoAnswer", .in = X({IAC, WONT, ECHO, IAC, DONT, TTYPE})},
    {.name = "ServerComPortIsAccepted", .in = X({IAC, WILL, COM}), .answers = X({IAC, DO, COM}), .remote = {COM}},
    {.name = "RefusedOptionOfferedLaterIsAccepted", .in = X({IAC, WONT, BINARY, IAC, WILL, BINARY}),
     .answers = X({IAC, DO, BINARY}), .remote = {BINARY}},
    {.name = "OptionTurnedOffIsAcknowledged", .in = X({IAC, WILL, SGA, IAC, WONT, SGA}), .answers = X({IAC, DONT, SGA})},
    {.name = "PyserialServerGreetingAndAnswers",
     .in = X({IAC, WILL, ECHO, IAC, WILL, SGA, IAC, DO, BINARY, IAC, WILL, COM, IAC, DO, COM, IAC, WILL, BINARY, IAC,
              DO, SGA}),
     .answers = X({IAC, DONT, ECHO, IAC, DO, COM}), .changes = P::ComPortAnswer, .comPort = TComPortState::Agreed,
     .local = {BINARY, SGA, COM}, .remote = {BINARY, SGA, COM}},
    {.name = "BaudRate", .in = "x" + Sb(101, {0x00, 0x01, 0xC2, 0x00}) + "y", .data = "xy", .changes = P::BaudRate,
     .confirmed = {.baudRate = 115200}},
    {.name = "BaudRateWithDoubledIac", .in = Sb(101, {0x00, 0x00, IAC, IAC, IAC, IAC}), .changes = P::BaudRate,
     .confirmed = {.baudRate = 65535}},
    {.name = "BaudRateWithTrailingBytes", .in = Sb(101, {0x00, 0x00, 0x25, 0x80, 0, 0, 0, 0}), .changes = P::BaudRate,
     .confirmed = {.baudRate = 9600}},
    {.name = "DataSizeParityStopSize", .in = Sb(102, {7}) + Sb(103, {3}) + Sb(104, {3}),
     .changes = P::DataSize | P::Parity | P::StopSize,
     .confirmed = {.dataSize = 7, .parity = TParity::Even, .stopSize = TStopSize::OnePointFive}},
    {.name = "LastReplyOfAKindWins", .in = Sb(103, {2}) + Sb(103, {5}) + Sb(104, {2}),
     .changes = P::Parity | P::StopSize, .confirmed = {.parity = TParity::Space, .stopSize = TStopSize::Two}},
    {.name = "ControlReplies", .in = Sb(105, {3}) + Sb(105, {9}) + Sb(105, {11}), .changes = P::Control,
     .confirmed = {.flow = TFlowControl::Hardware, .dtr = false, .rts = true}},
    {.name = "LineAndModemState", .in = Sb(106, {0x60}) + Sb(107, {IAC, IAC}),
     .changes = P::LineState | P::ModemState, .confirmed = {.lineState = 0x60, .modemState = 0xFF}},
    {.name = "Suspend", .in = Sb(108, {}) + "d", .data = "d", .changes = P::Suspend, .suspended = true},
    {.name = "SuspendThenResume", .in = Sb(108, {}) + Sb(109, {}), .changes = P::Suspend},
    {.name = "SuspendWithClientCode", .in = Sb(8, {}), .changes = P::Suspend, .suspended = true},
    {.name = "RepliesOutOfRangeAreIgnored",
     .in = Sb(101, {0, 0, 1}) + Sb(101, {0, 0, 0, 0}) + Sb(102, {4}) + Sb(102, {9}) + Sb(103, {0}) + Sb(103, {6}) +
           Sb(104, {0}) + Sb(104, {4}) + Sb(105, {5}) + Sb(106, {}) + Sb(107, {}) + Sb(110, {IAC, IAC}) +
           Sb(112, {1}) + Sb(100, {'s', 'i', 'g'}) + "z",
     .data = "z"},
    {.name = "OtherOptionsSubnegotiationIsDropped",
     .in = X({IAC, SB, TTYPE, 101, 0, 1, 0xC2, 0, 'x', IAC, SE}) + "q", .data = "q"},
    {.name = "EmptySubnegotiationIsDropped", .in = X({IAC, SB, IAC, SE, 'q'}), .data = "q"},
    {.name = "UnterminatedSubnegotiationGivesWayToACommand",
     .in = X({IAC, SB, COM, 101, 0, 1, 0xC2, IAC, DO, COM, 'z'}), .data = "z", .changes = P::ComPortAnswer,
     .comPort = TComPortState::Agreed, .local = {COM}},
    {.name = "SbInsideSubnegotiationStartsANewOne", .in = X({IAC, SB, COM, 101, 0, 1}) + Sb(102, {6}),
     .changes = P::DataSize, .confirmed = {.dataSize = 6}},
    {.name = "OverlongSubnegotiationIsDropped",
     .in = X({IAC, SB, COM, 101, 0, 1, 0xC2, 0}) + QByteArray(P::MaxSubnegotiation, 'x') + X({IAC, SE, 'z'}),
     .data = "z"},
};

// Collects the output of every Decode call for one input, however that input was split.
struct Outcome {
    QByteArray data, answers;
    unsigned changes = 0;
};

// Each test reads its table row through GetParam and decodes with the fixture's own protocol
// object.
class Decoding : public ::testing::TestWithParam<DecodeCase> {
protected:
    void SetUp() override
    {
        // The opening bytes are thrown away here; the Encoding table checks them.
        QByteArray opening;
        // Start is needed before decoding; it moves ComPort from NotAsked to Pending.
        proto.Start(opening);
    }
    // Feeds the case's input in pieces ending at `cuts` and at the end.
    Outcome Feed(const std::vector<qsizetype>& cuts)
    {
        const QByteArray& in = GetParam().in;
        Outcome o;
        qsizetype from = 0;
        // Decodes in[from, to) and moves `from` on, so consecutive calls cover the input without
        // gaps or overlap.
        auto piece = [&](qsizetype to) {
            // The change bits are ORed across pieces; the union must equal the bits returned by a
            // single call on the whole input.
            o.changes |= proto.Decode(in.constData() + from, to - from, o.data, o.answers);
            from = to;
        };
        // The cuts must be ascending and no larger than in.size().
        for (qsizetype c : cuts)
            piece(c);
        // Always ends with the remainder. If the last cut equals the size, this is an empty Decode
        // call, which must change nothing.
        piece(in.size());
        return o;
    }
    // Compares every observable result, including protocol state after the last piece, not just
    // the bytes returned.
    void Check(const Outcome& o)
    {
        const DecodeCase& c = GetParam();
        EXPECT_EQ(o.data, c.data);
        EXPECT_EQ(o.answers, c.answers);
        EXPECT_EQ(o.changes, c.changes);
        EXPECT_EQ(proto.Confirmed(), c.confirmed);
        EXPECT_EQ(proto.ComPort(), c.comPort);
        EXPECT_EQ(proto.Suspended(), c.suspended);
        EXPECT_EQ(EnabledOptions(proto, true), c.local);
        EXPECT_EQ(EnabledOptions(proto, false), c.remote);
    }
    TComPortProtocol proto;
};

// Uses the QByteArray overload of Decode in one call, as the baseline for the split tests.
TEST_P(Decoding, Whole)
{
    Outcome o;
    o.changes = proto.Decode(GetParam().in, o.data, o.answers);
    Check(o);
}

TEST_P(Decoding, SplitAtEveryPosition)
{
    // Cuts at 0 and at the full size would each leave one piece that is the whole input, so only
    // inner positions are tried.
    for (qsizetype cut = 1; cut < GetParam().in.size(); ++cut) {
        SCOPED_TRACE(testing::Message() << "cut at " << cut);
        // Calling SetUp again restarts the same protocol object. This relies on Start discarding
        // everything from the previous pass.
        SetUp();
        Check(Feed({cut}));
        // Stops at the first failing cut, so one parser fault does not print a failure for every
        // position.
        if (HasFailure())
            return;
    }
}

// One byte per call forces the parser to carry its state between the halves of every IAC pair and
// through every subnegotiation.
TEST_P(Decoding, ByteByByte)
{
    std::vector<qsizetype> cuts;
    for (qsizetype i = 1; i < GetParam().in.size(); ++i)
        cuts.push_back(i);
    Check(Feed(cuts));
}

// The case name becomes the test name, so names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Table, Decoding, ::testing::ValuesIn(decodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ComPortData, EveryByteValueCrossesEncodeAndDecodeSplitAnywhere)
{
    // The size check below implies AllBytes(3) contains exactly three 0xFF bytes. Together with
    // the nine added ones, that makes 12 doubled bytes on the wire.
    const QByteArray plain = test::AllBytes(3) + QByteArray(9, char(IAC)) + "end";
    const QByteArray wire = TComPortProtocol::EncodeData(plain);
    EXPECT_EQ(wire.size(), plain.size() + 3 + 9);
    // The pointer overload appends after existing contents; "head" checks that it does not replace
    // them.
    QByteArray appended("head");
    TComPortProtocol::EncodeData(plain.constData(), plain.size(), appended);
    EXPECT_EQ(appended, "head" + wire);

    // Includes cuts at 0 and at the full size, so an empty piece is decoded on each side.
    for (qsizetype cut = 0; cut <= wire.size(); ++cut) {
        TComPortProtocol proto;
        QByteArray opening, data, answers;
        proto.Start(opening);
        proto.Decode(wire.constData(), cut, data, answers);
        proto.Decode(wire.constData() + cut, wire.size() - cut, data, answers);
        ASSERT_EQ(data, plain) << "cut at " << cut;
        // Plain data must never cause a negotiation answer.
        ASSERT_TRUE(answers.isEmpty());
    }
}

TEST(ComPortData, WhatALostConnectionLeftIsEveryByteNotWhollySent)
{
    // Whole blocks one after another, cut anywhere: what is left decodes to
    // the bytes whose encoding did not go out whole, a 0xFF sent in half
    // among them.
    const QByteArray plain = QByteArray("a") + char(IAC) + "b" + QByteArray(3, char(IAC)) + "c";
    // Two blocks back to back, so a cut at the boundary between them is also covered.
    const QByteArray wire = TComPortProtocol::EncodeData(plain) + TComPortProtocol::EncodeData(plain);
    for (qsizetype sent = 0; sent <= wire.size(); ++sent) {
        // For plain "a" FF "b" FF FF FF "c", each block encodes to 11 bytes. With sent = 2, 'a'
        // went out whole but only half of the first doubled FF did, so the left part must begin
        // with that FF.
        const QByteArray left = TComPortProtocol::UnsentData(wire, sent);
        QByteArray whole;  // the bytes whose encoding went out whole
        // Finds the longest prefix whose encoding fits in `sent` bytes. Encoded size grows with n,
        // so the last match is the longest.
        for (qsizetype n = 0; n <= plain.size() * 2; ++n)
            if (TComPortProtocol::EncodeData((plain + plain).left(n)).size() <= sent)
                whole = (plain + plain).left(n);
        // The whole prefix and the unsent remainder together must rebuild the original data
        // exactly, with nothing lost or repeated.
        ASSERT_EQ(whole + left, plain + plain) << "sent " << sent;
    }
}

TEST(ComPortData, PlainDataIsSharedNotCopied)
{
    // Replacing every IAC leaves nothing to double or undouble.
    const QByteArray plain = test::RandomBytes(4096).replace(char(IAC), 'x');
    // Equal data pointers show that the result shares the input's buffer instead of holding a
    // copy.
    EXPECT_EQ(TComPortProtocol::EncodeData(plain).constData(), plain.constData());
    TComPortProtocol proto;
    QByteArray opening, data, answers;
    proto.Start(opening);
    proto.Decode(plain, data, answers);
    EXPECT_EQ(data.constData(), plain.constData());
}

// `build` appends one or more commands to the buffer it is given; `expected` is what it should
// append.
struct EncodeCase {
    const char* name;
    std::function<void(QByteArray&)> build;
    QByteArray expected;
};
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class Encoding : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Encoding, GivesTheBytes)
{
    // The leading "x" must survive, which proves every encoder appends.
    QByteArray out("x");  // appended, never replaced
    GetParam().build(out);
    EXPECT_EQ(out, "x" + GetParam().expected);
}

// A fresh protocol opens by offering COM and both offering and requesting BINARY and SGA.
// BaudWithIacDoubled shows the encoding: 0xFF00FF is sent as four big-endian bytes 00 FF 00 FF,
// and each FF is doubled.
INSTANTIATE_TEST_SUITE_P(
    Table, Encoding,
    ::testing::Values(
        EncodeCase{"Opening", [](QByteArray& o) { TComPortProtocol().Start(o); },
                   X({IAC, WILL, COM, IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, SGA})},
        EncodeCase{"Data", [](QByteArray& o) { TComPortProtocol::EncodeData("a\xff" "b\xff\xff", 5, o); },
                   X({'a', IAC, IAC, 'b', IAC, IAC, IAC, IAC})},
        EncodeCase{"Baud115200", [](QByteArray& o) { TComPortProtocol::SetBaudRate(115200, o); },
                   Sb(1, {0x00, 0x01, 0xC2, 0x00})},
        EncodeCase{"BaudWithIacDoubled", [](QByteArray& o) { TComPortProtocol::SetBaudRate(0xFF00FF, o); },
                   Sb(1, {0x00, IAC, IAC, 0x00, IAC, IAC})},
        EncodeCase{"DataSize5", [](QByteArray& o) { TComPortProtocol::SetDataSize(5, o); }, Sb(2, {5})},
        EncodeCase{"DataSize8", [](QByteArray& o) { TComPortProtocol::SetDataSize(8, o); }, Sb(2, {8})},
        EncodeCase{"ParityEveryKind",
                   [](QByteArray& o) {
                       // Parity kinds are sent as values 1 to 5 in the order listed.
                       for (TParity p : {TParity::None, TParity::Odd, TParity::Even, TParity::Mark, TParity::Space})
                           TComPortProtocol::SetParity(p, o);
                   },
                   Sb(3, {1}) + Sb(3, {2}) + Sb(3, {3}) + Sb(3, {4}) + Sb(3, {5})},
        EncodeCase{"StopSizeEveryKind",
                   [](QByteArray& o) {
                       // The order One, Two, OnePointFive maps to values 1, 2, 3.
                       for (TStopSize s : {TStopSize::One, TStopSize::Two, TStopSize::OnePointFive})
                           TComPortProtocol::SetStopSize(s, o);
                   },
                   Sb(4, {1}) + Sb(4, {2}) + Sb(4, {3})},
        EncodeCase{"FlowControlEveryKind",
                   [](QByteArray& o) {
                       // None, XonXoff and Hardware map to control values 1, 2, 3.
                       for (TFlowControl f : {TFlowControl::None, TFlowControl::XonXoff, TFlowControl::Hardware})
                           TComPortProtocol::SetFlowControl(f, o);
                   },
                   Sb(5, {1}) + Sb(5, {2}) + Sb(5, {3})},
        EncodeCase{"DtrAndRts",
                   [](QByteArray& o) {
                       // DTR on and off are control values 8 and 9; RTS on and off are 11 and 12.
                       TComPortProtocol::SetDtr(true, o);
                       TComPortProtocol::SetDtr(false, o);
                       TComPortProtocol::SetRts(true, o);
                       TComPortProtocol::SetRts(false, o);
                   },
                   Sb(5, {8}) + Sb(5, {9}) + Sb(5, {11}) + Sb(5, {12})},
        EncodeCase{"PurgeEveryKind",
                   [](QByteArray& o) {
                       // Purges use their own command code, 12, with values 1 to 3.
                       for (TPurge p : {TPurge::Receive, TPurge::Transmit, TPurge::Both})
                           TComPortProtocol::PurgeData(p, o);
                   },
                   Sb(12, {1}) + Sb(12, {2}) + Sb(12, {3})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ComPortCommands, ValuesOutOfRangeThrowAndAppendNothing)
{
    // Each entry passes one invalid value. The encoders must check their values before appending
    // anything, since the output buffer has to stay empty after the throw.
    const std::function<void(QByteArray&)> bad[] = {
        [](QByteArray& o) { TComPortProtocol::SetBaudRate(0, o); },
        [](QByteArray& o) { TComPortProtocol::SetDataSize(4, o); },
        [](QByteArray& o) { TComPortProtocol::SetDataSize(9, o); },
        [](QByteArray& o) { TComPortProtocol::SetParity(TParity::Unknown, o); },
        [](QByteArray& o) { TComPortProtocol::SetParity(TParity(6), o); },
        [](QByteArray& o) { TComPortProtocol::SetStopSize(TStopSize::Unknown, o); },
        [](QByteArray& o) { TComPortProtocol::SetFlowControl(TFlowControl::Unknown, o); },
        [](QByteArray& o) { TComPortProtocol::PurgeData(TPurge(0), o); },
        [](QByteArray& o) {
            // Start's opening is cleared, so only what SendSettings appends is checked.
            TComPortProtocol p;
            p.Start(o);
            o.clear();
            // A stop size with no defined value must be rejected by SendSettings just as
            // SetStopSize rejects it.
            p.SendSettings({.stopSize = TStopSize(4)}, o);
        },
    };
    for (size_t i = 0; i < std::size(bad); ++i) {
        QByteArray out;
        // A loop index is printed, since std::function entries have no names.
        EXPECT_THROW(bad[i](out), std::invalid_argument) << "case " << i;
        EXPECT_TRUE(out.isEmpty()) << "case " << i;
    }
}

// SendSettings remembers what it has sent since the last Start and sends only the fields that
// differ from it.
TEST(ComPortCommands, SendSettingsSendsEverythingFirstThenOnlyWhatChanged)
{
    TComPortProtocol proto;
    QByteArray out;
    proto.Start(out);
    out.clear();

    // The remaining fields keep their TLineSettings defaults: the expected bytes show one stop
    // bit, no flow control, DTR on and RTS on.
    TLineSettings s{.baudRate = 9600, .dataSize = 7, .parity = TParity::Even};
    // A data size of 3 is outside the 5 to 8 range the encoder accepts.
    EXPECT_THROW(proto.SendSettings({.dataSize = 3}, out), std::invalid_argument);
    proto.SendSettings(s, out);  // a refused call records nothing: still everything
    EXPECT_EQ(out, Sb(1, {0, 0, 0x25, 0x80}) + Sb(2, {7}) + Sb(3, {3}) + Sb(4, {1}) + Sb(5, {1}) + Sb(5, {8}) +
                       Sb(5, {11}));

    out.clear();
    // The same settings again produce no bytes.
    proto.SendSettings(s, out);
    EXPECT_TRUE(out.isEmpty());

    s.baudRate = 115200;
    s.stopSize = TStopSize::Two;
    proto.SendSettings(s, out);
    // Only the baud rate (0x01C200 = 115200) and the two stop bits changed.
    EXPECT_EQ(out, Sb(1, {0, 1, 0xC2, 0}) + Sb(4, {2}));

    // The server drives RTS under hardware flow control; leaving it, ours is set again.
    out.clear();
    s.flow = TFlowControl::Hardware;
    s.rts = false;
    // Under hardware flow control only the flow command is sent; the changed RTS value is held
    // back.
    proto.SendSettings(s, out);
    EXPECT_EQ(out, Sb(5, {3}));
    out.clear();
    s.flow = TFlowControl::XonXoff;
    proto.SendSettings(s, out);
    // The flow command goes first, then the RTS value (off, 12) that was held back.
    EXPECT_EQ(out, Sb(5, {2}) + Sb(5, {12}));

    out.clear();
    s.dtr = false;
    proto.SendSettings(s, out);
    // DTR off is value 9.
    EXPECT_EQ(out, Sb(5, {9}));

    // A new connection starts from nothing sent.
    proto.Start(out);
    out.clear();
    // After a restart, every field is sent again with the current values.
    proto.SendSettings(s, out);
    EXPECT_EQ(out, Sb(1, {0, 1, 0xC2, 0}) + Sb(2, {7}) + Sb(3, {3}) + Sb(4, {2}) + Sb(5, {2}) + Sb(5, {9}) +
                       Sb(5, {12}));
}

TEST(ComPortConnection, StartForgetsTheLastConnection)
{
    TComPortProtocol proto;
    // Before the first Start, nothing has been asked yet.
    EXPECT_EQ(proto.ComPort(), TComPortState::NotAsked);
    QByteArray out, data, answers;
    proto.Start(out);
    EXPECT_EQ(proto.ComPort(), TComPortState::Pending);
    // Agreed, suspended, a reply kept, and cut off inside a subnegotiation.
    proto.Decode(X({IAC, DO, COM}) + Sb(108, {}) + Sb(101, {0, 0, 0x4B, 0}) + X({IAC, SB, COM, 101, 0}), data,
                 answers);
    ASSERT_EQ(proto.ComPort(), TComPortState::Agreed);
    ASSERT_TRUE(proto.Suspended());
    // 00 00 4B 00 read big-endian is 0x4B00 = 19200.
    ASSERT_EQ(proto.Confirmed().baudRate, 19200u);

    out.clear();
    proto.Start(out);
    EXPECT_EQ(proto.ComPort(), TComPortState::Pending);
    EXPECT_FALSE(proto.Suspended());
    // Every kept reply is cleared, not only the state flags.
    EXPECT_EQ(proto.Confirmed(), TComPortConfirmed{});
    // Options agreed on the last connection are off again.
    EXPECT_FALSE(proto.LocalEnabled(COM));
    data.clear();
    proto.Decode(QByteArray("abc"), data, answers);
    EXPECT_EQ(data, "abc");
}

}  // namespace
