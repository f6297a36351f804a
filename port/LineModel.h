#pragma once
// The port's modem-control lines, break and frame as a serial driver keeps
// them, with no I/O: what each request and each event does to them, what
// reading them back gives, and what a change calls for toward the device.
//
// Lines:
//  - DTR and RTS are ours: set by Modify (TIOCMSET/TIOCMBIS/TIOCMBIC), raised
//    by Opened() unless the speed is B0, dropped by LastClosed() when HUPCL
//    is set and by a speed of B0; leaving B0 raises DTR, and RTS unless
//    CRTSCTS (as Linux's serial core does).
//  - CTS, DSR, DCD and RI are the device's. In the RFC 2217 mode they are
//    what the server's NOTIFY-MODEMSTATE said last; until it has said
//    anything on a connection CTS, DSR and DCD read as on and RI as off,
//    which is also what they always read in raw mode, so that nothing
//    waits for them for ever.
//  - Counts() are TIOCGICOUNT's: changes of CTS, DSR and DCD, trailing
//    edges of RI, and the breaks and errors NOTIFY-LINESTATE reported.
//  - Wait/Unwait are TIOCMIWAIT's: a waiter wakes (ModemState returns its
//    key) once a counter its mask names has moved since it began waiting.
//  - Frame: what a program's tcsetattr asked for (CSIZE, PARENB, PARODD,
//    CMSPAR), kept until the last close; the settings dialog's data bits
//    and parity otherwise.
//
// Each change returns an Action: the RFC 2217 commands it calls for (none
// in raw mode) and the monitor rows that tell it, both to be placed in the
// stream toward the device where the change happened (LineControl.h). The
// state itself changes at once, so a read-back after a request sees it.
// No call fails; bits a call does not know are ignored.

#include "bridge/ComPortProtocol.h"
#include "port/LineProtocol.h"

#include <QByteArray>
#include <QStringList>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

class LineModel {
public:
    enum class Mode { Raw, Rfc2217 };

    struct Action {
        QByteArray commands;  // RFC 2217 commands, in order
        QStringList events;   // monitor rows ("DTR off", "Break 250 ms")
        int holdMs = 0;       // a break: nothing else goes to the device for this long after `commands`...
        QByteArray after;     // ...and then these (its end)
        bool Empty() const { return commands.isEmpty() && events.isEmpty() && after.isEmpty(); }
        void Add(const Action& a);
    };

    // TIOCM_* and c_cflag values as Linux has them.
    static constexpr unsigned Dtr = 0x002, Rts = 0x004, Cts = 0x020, Dcd = 0x040, Ri = 0x080, Dsr = 0x100;
    static constexpr unsigned CSize = 0x30, Cs5 = 0x00, Cs6 = 0x10, Cs7 = 0x20, Cs8 = 0x30;
    static constexpr unsigned ParEnb = 0x100, ParOdd = 0x200, CmSpar = 0x40000000;
    static constexpr unsigned FrameBits = CSize | ParEnb | ParOdd | CmSpar;

    // `dataBits` (5..8) and `parity` are the dialog's: the frame of programs
    // that set none.
    explicit LineModel(Mode mode = Mode::Raw, int dataBits = 8, TParity parity = TParity::None);
    Mode GetMode() const { return mode_; }

    // ---- Requests of a program ----
    unsigned Modem() const;  // TIOCMGET
    // Op::Set, Op::Bis or Op::Bic with TIOCM bits; only DTR and RTS are kept.
    Action Modify(lines::Op op, unsigned bits);
    // A break of `ms` milliseconds (tcsendbreak): holdMs and `after` end it.
    Action Break(int ms);
    // TIOCSBRK (on) and TIOCCBRK (off).
    Action BreakCondition(bool on);
    unsigned Frame() const;  // the frame in effect, as c_cflag bits
    Action SetFrame(unsigned cflag);
    lines::Counts Counts() const { return counts_; }
    // TIOCMIWAIT's mask is TIOCM_RNG, _DSR, _CD and _CTS bits.
    void Wait(std::uint64_t key, unsigned mask);
    void Unwait(std::uint64_t key);
    std::size_t Waiters() const { return waiters_.size(); }

    // ---- Events of the port ----
    Action Opened();  // the first application opened it
    Action LastClosed(bool hupcl);
    // The application set a speed (b0: B0, the modem hang-up speed).
    Action Speed(bool b0, bool crtscts);

    // ---- The server (RFC 2217 mode) ----
    // The server agreed to the COM-port option: its reports start afresh.
    // Returns what to send after the line settings: the report masks, and
    // break on while a break condition is set.
    QByteArray Agreed();
    // Puts DTR, RTS, data size and parity into what SendSettings sends.
    void Fill(TLineSettings& settings) const;
    struct Notice {
        QStringList events;                // rows for the monitor
        std::vector<std::uint64_t> woken;  // waiters to answer
    };
    Notice ModemState(std::uint8_t state);
    Notice LineState(std::uint8_t state);

private:
    struct Waiter {
        unsigned mask;
        lines::Counts at;
    };
    unsigned Inputs() const;
    Action SetOutputs(bool dtr, bool rts);
    std::vector<std::uint64_t> Woken();
    static QString FrameText(unsigned cflag);

    Mode mode_;
    unsigned defaultFrame_;
    std::optional<unsigned> frame_;  // a program's
    bool dtr_ = false, rts_ = false;
    bool b0_ = false;
    bool break_ = false;
    std::optional<std::uint8_t> reported_;  // NOTIFY-MODEMSTATE on this connection
    lines::Counts counts_;
    std::map<std::uint64_t, Waiter> waiters_;
};
