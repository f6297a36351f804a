/*
 * Keeps one port's modem lines, break and frame as plain state, and turns each request or event
 * into an Action of RFC 2217 commands and monitor rows. Requests and port events go through
 * SetOutputs, BreakCondition or SetFrame. These change the state first and only then describe the
 * change; in raw mode they give rows with no commands. Server reports enter through ModemState and
 * LineState, which advance the counters that Wait copies and Woken compares. Agreed forgets the
 * last modem report, so that until the server reports again Inputs reads CTS, DSR and DCD as on.
 */
#include "port/LineModel.h"

#include "port/LineCommands.h"

#include <algorithm>

namespace {

// Builds c_cflag frame bits from the dialog's choice, clamping data bits to 5..8. For 7 bits and
// even parity, (7-5)<<4 is 0x20 (Cs7), and adding ParEnb gives 0x120.
unsigned FrameOf(int dataBits, TParity parity)
{
    unsigned f = unsigned(std::clamp(dataBits, 5, 8) - 5) << 4;
    switch (parity) {
    case TParity::Odd: return f | LineModel::ParEnb | LineModel::ParOdd;
    case TParity::Even: return f | LineModel::ParEnb;
    // Mark and space set CmSpar on top of parity enable, and ParOdd picks mark, which is how
    // ParityOf reads them back.
    case TParity::Mark: return f | LineModel::ParEnb | LineModel::CmSpar | LineModel::ParOdd;
    case TParity::Space: return f | LineModel::ParEnb | LineModel::CmSpar;
    // None, and any other value, leaves parity off.
    default: return f;
    }
}

// Inverse of the CSIZE part of FrameOf: 0x120 masks to 0x20, which shifts to 2, and plus 5 gives
// 7.
int DataBitsOf(unsigned cflag) { return int((cflag & LineModel::CSize) >> 4) + 5; }

TParity ParityOf(unsigned cflag)
{
    // ParOdd and CmSpar mean nothing without ParEnb; SetFrame clears them in that case, so such
    // frames compare equal.
    if (!(cflag & LineModel::ParEnb))
        return TParity::None;
    if (cflag & LineModel::CmSpar)
        return cflag & LineModel::ParOdd ? TParity::Mark : TParity::Space;
    return cflag & LineModel::ParOdd ? TParity::Odd : TParity::Even;
}

QString OnOff(const char* line, bool on) { return QStringLiteral("%1 %2").arg(QLatin1String(line), on ? QStringLiteral("on") : QStringLiteral("off")); }

}  // namespace

// Appends a later change to this one; the hold times add up, and commands, rows and closing
// commands keep their order.
void LineModel::Action::Add(const Action& a)
{
    commands += a.commands;
    events += a.events;
    holdMs += a.holdMs;
    after += a.after;
}

LineModel::LineModel(Mode mode, int dataBits, TParity parity) : mode_(mode), defaultFrame_(FrameOf(dataBits, parity)) {}

unsigned LineModel::Inputs() const
{
    // Before the server's first report on a connection, and always in raw mode, CTS, DSR and DCD
    // read as on and RI as off.
    if (mode_ == Mode::Raw || !reported_)
        return Cts | Dsr | Dcd;
    const std::uint8_t s = *reported_;
    return (s & linecmd::Cts ? Cts : 0) | (s & linecmd::Dsr ? Dsr : 0) | (s & linecmd::Dcd ? Dcd : 0) |
           (s & linecmd::Ri ? Ri : 0);
}

unsigned LineModel::Modem() const { return (dtr_ ? Dtr : 0) | (rts_ ? Rts : 0) | Inputs(); }

// Acts only on an output that differs from its kept value, so setting a line to what it already is
// gives an empty Action; the kept value changes in raw mode too.
LineModel::Action LineModel::SetOutputs(bool dtr, bool rts)
{
    Action a;
    const bool rfc = mode_ == Mode::Rfc2217;
    if (dtr != dtr_) {
        dtr_ = dtr;
        a.events << OnOff("DTR", dtr);
        if (rfc)
            TComPortProtocol::SetDtr(dtr, a.commands);
    }
    if (rts != rts_) {
        rts_ = rts;
        a.events << OnOff("RTS", rts);
        if (rfc)
            TComPortProtocol::SetRts(rts, a.commands);
    }
    return a;
}

LineModel::Action LineModel::Modify(lines::Op op, unsigned bits)
{
    const bool dtr = bits & Dtr, rts = bits & Rts;
    switch (op) {
    case lines::Op::Set: return SetOutputs(dtr, rts);
    // Bis only raises the named outputs and Bic only lowers them; bits other than DTR and RTS have
    // no effect.
    case lines::Op::Bis: return SetOutputs(dtr_ || dtr, rts_ || rts);
    case lines::Op::Bic: return SetOutputs(dtr_ && !dtr, rts_ && !rts);
    // Any other op changes nothing.
    default: return {};
    }
}

LineModel::Action LineModel::Break(int ms)
{
    Action a;
    // A negative length counts as zero.
    ms = std::max(ms, 0);
    a.events << QStringLiteral("Break %1 ms").arg(ms);
    // The break is bracketed: on now, then holdMs of silence toward the device, then off from
    // `after`.
    if (mode_ == Mode::Rfc2217) {
        linecmd::SetBreak(true, a.commands);
        a.holdMs = ms;
        linecmd::SetBreak(false, a.after);
    }
    // A timed break clears any break condition without a row, so Agreed will not turn break on
    // again afterwards.
    break_ = false;
    return a;
}

LineModel::Action LineModel::BreakCondition(bool on)
{
    Action a;
    // Setting the condition it already has gives an empty Action.
    if (on == break_)
        return a;
    break_ = on;
    a.events << OnOff("Break", on);
    if (mode_ == Mode::Rfc2217)
        linecmd::SetBreak(on, a.commands);
    return a;
}

unsigned LineModel::Frame() const { return frame_.value_or(defaultFrame_); }

QString LineModel::FrameText(unsigned cflag)
{
    static const char* const names[] = {"unknown", "none", "odd", "even", "mark", "space"};
    return QStringLiteral("Data bits %1, parity %2").arg(DataBitsOf(cflag)).arg(QLatin1String(names[int(ParityOf(cflag))]));
}

LineModel::Action LineModel::SetFrame(unsigned cflag)
{
    // Keeps only the frame bits and clears ParOdd and CmSpar when parity is off: 0x230 becomes
    // 0x30, which equals plain 8 bits.
    cflag &= FrameBits;
    if (!(cflag & ParEnb))
        cflag &= ~(ParOdd | CmSpar);
    const unsigned was = Frame();
    // Stored before the comparison, so Frame() returns the program's frame even when nothing
    // changed.
    frame_ = cflag;
    Action a;
    if (cflag == was)
        return a;
    a.events << FrameText(cflag);
    if (mode_ == Mode::Rfc2217) {
        // Only the parts that changed are sent: a change of parity alone sends no data-size
        // command.
        if (DataBitsOf(cflag) != DataBitsOf(was))
            TComPortProtocol::SetDataSize(DataBitsOf(cflag), a.commands);
        if (ParityOf(cflag) != ParityOf(was))
            TComPortProtocol::SetParity(ParityOf(cflag), a.commands);
    }
    return a;
}

// The waiter keeps a copy of the counters as they are now, so only later changes wake it; a second
// Wait with the same key replaces the first.
void LineModel::Wait(std::uint64_t key, unsigned mask) { waiters_[key] = {mask, counts_}; }

void LineModel::Unwait(std::uint64_t key) { waiters_.erase(key); }

// While the speed is B0 the outputs stay down until Speed leaves it.
LineModel::Action LineModel::Opened() { return b0_ ? Action{} : SetOutputs(true, true); }

LineModel::Action LineModel::LastClosed(bool hupcl)
{
    // Without HUPCL, DTR and RTS stay as the program left them; a break condition is cleared
    // either way.
    Action a = hupcl ? SetOutputs(false, false) : Action{};
    a.Add(BreakCondition(false));
    // The next program starts from the dialog's frame, as one run without
    // the command always does.
    a.Add(SetFrame(defaultFrame_));
    // Reset after SetFrame has stored the default, so Frame() falls back to defaultFrame_ itself.
    frame_.reset();
    return a;
}

LineModel::Action LineModel::Speed(bool b0, bool crtscts)
{
    Action a;
    // Only a change of B0 state acts. Entering B0 drops both outputs. Leaving it raises DTR, and
    // also RTS unless CRTSCTS is set; with CRTSCTS, RTS keeps its value.
    if (b0 && !b0_)
        a = SetOutputs(false, false);
    else if (!b0 && b0_)
        a = SetOutputs(true, rts_ || !crtscts);
    b0_ = b0;
    return a;
}

QByteArray LineModel::Agreed()
{
    // A new connection's reports start over.
    reported_.reset();
    QByteArray out;
    if (mode_ != Mode::Rfc2217)
        return out;
    // Asks for every modem-state bit and for the four line-state conditions that LineState counts.
    linecmd::SetModemStateMask(0xff, out);
    linecmd::SetLineStateMask(linecmd::Overrun | linecmd::ParityError | linecmd::FramingError | linecmd::BreakDetect, out);
    // A break condition that was set before the agreement is sent now.
    if (break_)
        linecmd::SetBreak(true, out);
    return out;
}

void LineModel::Fill(TLineSettings& settings) const
{
    settings.dtr = dtr_;
    settings.rts = rts_;
    settings.dataSize = DataBitsOf(Frame());
    settings.parity = ParityOf(Frame());
}

std::vector<std::uint64_t> LineModel::Woken()
{
    std::vector<std::uint64_t> woken;
    // Erasing while iterating takes the next iterator from erase. A waiter wakes once any counter
    // its mask names differs from its copy, and it is removed so it is answered only once.
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        const unsigned m = it->second.mask;
        const lines::Counts& at = it->second.at;
        if (((m & Cts) && at.cts != counts_.cts) || ((m & Dsr) && at.dsr != counts_.dsr) ||
            ((m & Dcd) && at.dcd != counts_.dcd) || ((m & Ri) && at.rng != counts_.rng)) {
            woken.push_back(it->first);
            it = waiters_.erase(it);
        } else {
            ++it;
        }
    }
    return woken;
}

LineModel::Notice LineModel::ModemState(std::uint8_t state)
{
    Notice n;
    if (mode_ != Mode::Rfc2217)
        return n;
    // Reading inputs before and after storing the report makes the first report's change from the
    // assumed on state count and show.
    const unsigned before = Inputs();
    reported_ = state;
    const unsigned now = Inputs();
    const unsigned changed = before ^ now;
    // A delta bit with no change of state: the line went and came back.
    auto count = [&](std::int32_t& c, unsigned line, std::uint8_t delta) {
        // A seen change counts once. A delta bit with the same level on both sides counts two: CTS
        // on, then on again with DeltaCts, adds 2.
        if (changed & line)
            ++c;
        else if (state & delta)
            c += 2;
    };
    count(counts_.cts, Cts, linecmd::DeltaCts);
    count(counts_.dsr, Dsr, linecmd::DeltaDsr);
    count(counts_.dcd, Dcd, linecmd::DeltaDcd);
    // RI counts trailing edges only: the server's trailing-edge bit, or on before and off now.
    if ((state & linecmd::TrailingRi) || ((before & Ri) && !(now & Ri)))
        ++counts_.rng;
    static const struct {
        unsigned line;
        const char* name;
    } names[] = {{Cts, "CTS"}, {Dsr, "DSR"}, {Dcd, "DCD"}, {Ri, "RI"}};
    for (const auto& l : names)
        if (changed & l.line)
            n.events << OnOff(l.name, now & l.line);
    // Waiters are checked after every counter has moved, so one report wakes each matching waiter
    // once.
    n.woken = Woken();
    return n;
}

LineModel::Notice LineModel::LineState(std::uint8_t state)
{
    Notice n;
    if (mode_ != Mode::Rfc2217)
        return n;
    static const struct {
        std::uint8_t bit;
        std::int32_t lines::Counts::*count;
        const char* row;
    } kinds[] = {
        {linecmd::BreakDetect, &lines::Counts::brk, "Break received"},
        {linecmd::FramingError, &lines::Counts::frame, "Framing error"},
        {linecmd::ParityError, &lines::Counts::parity, "Parity error"},
        {linecmd::Overrun, &lines::Counts::overrun, "Overrun"},
    };
    // Each reported condition bumps its TIOCGICOUNT counter and adds a row; these counters wake no
    // waiter.
    for (const auto& k : kinds)
        if (state & k.bit) {
            ++(counts_.*k.count);
            n.events << QLatin1String(k.row);
        }
    return n;
}
