#pragma once
// The client side of the Telnet COM-port option (RFC 2217) as a pure codec:
// bytes in, bytes out, no I/O, no timers, no event loop. One object serves
// one connection at a time.
//
// Principles of operation:
//  1. Start() begins a connection: it forgets everything of the last one and
//     appends the opening negotiation (IAC WILL COM-PORT-OPTION, WILL and DO
//     BINARY, WILL and DO SUPPRESS-GO-AHEAD) to the caller's outgoing bytes.
//  2. Toward the server, data go through EncodeData (0xFF doubled) and
//     commands through the builders (SetBaudRate ... PurgeData,
//     SendSettings). Each call appends whole Telnet units, so the caller may
//     queue them in any order in one outgoing stream.
//  3. Everything received from the server goes through Decode. It appends
//     the device's data to one buffer and our answers to the server's option
//     negotiation to another, which the caller sends on like any command.
//     Commands and subnegotiations are consumed whole, never passed on as
//     data, however the input is split: the parser (bridge/TelnetParser.h)
//     keeps its place between calls.
//  4. Option negotiation follows RFC 1143 without its queues: per option
//     and side the state is No, WantYes or Yes (we never ask to disable).
//     We ask for COM-PORT-OPTION, BINARY and SUPPRESS-GO-AHEAD on our side
//     and for BINARY and SUPPRESS-GO-AHEAD on the server's; the server's
//     COM-PORT-OPTION is agreed to when offered; every other option is
//     refused. A reply that confirms a state is never answered, so two
//     sides cannot loop.
//  5. ComPort() says whether the server agreed to COM-PORT-OPTION; waiting
//     for that, with a timeout, is the caller's. The server's replies to our
//     commands and its notifications are advisory: they update Confirmed()
//     and nothing here waits for them.
//  6. FLOWCONTROL-SUSPEND from the server sets Suspended() until
//     FLOWCONTROL-RESUME: the caller sends nothing meanwhile and keeps
//     reading. Both the server's codes (108, 109) and the client's (8, 9),
//     which some servers send instead, are taken.
//  7. Data are byte-transparent both ways whether or not the server agreed
//     to BINARY: no CR NUL or CR LF rule is applied or undone, only IAC is
//     doubled and undoubled. The server carries serial bytes, and dropping a
//     NUL after CR would corrupt them.
//  8. Malformed input is consumed by the parser's rules, never passed on as
//     data; commands such as NOP carry nothing here, and subnegotiations of
//     other options, longer than MaxSubnegotiation, or carrying a value
//     outside the protocol's range are dropped.
// Plain data cost little more than a copy: runs without 0xFF are appended
// in one piece, and a QByteArray without 0xFF is shared instead of copied.
// Failures: the builders throw std::invalid_argument for a value outside
// the protocol's range, before appending anything. Decode never fails.

#include "bridge/TelnetParser.h"

#include <QByteArray>
#include <QtGlobal>
#include <array>
#include <functional>
#include <cstdint>
#include <optional>
#include <vector>

// Values as the protocol numbers them; 0 is "not known".
enum class TParity : std::uint8_t { Unknown = 0, None = 1, Odd = 2, Even = 3, Mark = 4, Space = 5 };
enum class TStopSize : std::uint8_t { Unknown = 0, One = 1, Two = 2, OnePointFive = 3 };
enum class TFlowControl : std::uint8_t { Unknown = 0, None = 1, XonXoff = 2, Hardware = 3 };
// Buffers at the server: Receive holds what came from the device, Transmit
// what goes to it.
enum class TPurge : std::uint8_t { Receive = 1, Transmit = 2, Both = 3 };

// What the serial side should run at.
struct TLineSettings {
    quint32 baudRate = 9600;  // > 0
    int dataSize = 8;         // 5..8
    TParity parity = TParity::None;
    TStopSize stopSize = TStopSize::One;
    TFlowControl flow = TFlowControl::None;
    bool dtr = true;
    bool rts = true;
    bool operator==(const TLineSettings&) const = default;
};

// What the server has reported since Start(); each field keeps the last
// valid value received.
struct TComPortConfirmed {
    quint32 baudRate = 0;  // 0: none reported
    int dataSize = 0;      // 0: none reported
    TParity parity = TParity::Unknown;
    TStopSize stopSize = TStopSize::Unknown;
    TFlowControl flow = TFlowControl::Unknown;
    std::optional<bool> dtr{}, rts{};
    std::optional<std::uint8_t> lineState{}, modemState{};  // NOTIFY-LINESTATE / -MODEMSTATE bits
    bool operator==(const TComPortConfirmed&) const = default;
};

enum class TComPortState {
    NotAsked,  // before the first Start()
    Pending,   // asked, no answer yet
    Agreed,    // DO COM-PORT-OPTION received
    Refused,   // DONT received (or the server withdrew its agreement)
};

class TComPortProtocol {
public:
    // Bits of what Decode() saw in one call.
    enum Change : unsigned {
        ComPortAnswer = 1 << 0,  // ComPort() changed
        BaudRate = 1 << 1,       // a valid reply of this kind arrived (same value or not)
        DataSize = 1 << 2,
        Parity = 1 << 3,
        StopSize = 1 << 4,
        Control = 1 << 5,
        LineState = 1 << 6,
        ModemState = 1 << 7,
        Suspend = 1 << 8,  // FLOWCONTROL-SUSPEND or -RESUME arrived
    };

    static constexpr int MaxSubnegotiation = TTelnetParser::MaxSubnegotiation;

    TComPortProtocol();

    // Begins a connection, before its first Decode: resets every state
    // (parser, options, Confirmed(), Suspended(), the settings SendSettings()
    // last sent) and appends the opening negotiation to `out`. ComPort() is
    // Pending afterwards.
    void Start(QByteArray& out);

    // Parses bytes received from the server: appends their data to `data`
    // and our answers to the server's negotiation to `answers`. Returns the
    // Change bits of what arrived. An incomplete command at the end is kept
    // and completed by the next call.
    unsigned Decode(const char* in, qsizetype size, QByteArray& data, QByteArray& answers);
    // The same; with no command under way, `data` empty and no 0xFF in
    // `in`, `data` becomes a shared copy of `in`.
    unsigned Decode(const QByteArray& in, QByteArray& data, QByteArray& answers);

    TComPortState ComPort() const;
    // Whether an option is on, on our side (WILL agreed by DO) or the
    // server's (WILL agreed by our DO).
    bool LocalEnabled(std::uint8_t option) const { return local_[option] == Yes; }
    bool RemoteEnabled(std::uint8_t option) const { return remote_[option] == Yes; }
    const TComPortConfirmed& Confirmed() const { return confirmed_; }
    // The server asked us to stop sending (FLOWCONTROL-SUSPEND) and has not
    // resumed yet.
    bool Suspended() const { return suspended_; }

    // Appends the commands that bring the server from what was last sent on
    // this connection to `wanted`: after Start() every setting, later only
    // those that changed. Order: speed, data size, parity, stop size, flow
    // control, DTR, RTS. RTS is left to the server while `wanted.flow` is
    // Hardware and sent again when leaving it. Throws std::invalid_argument
    // (nothing appended, nothing recorded) when a value is out of range.
    void SendSettings(const TLineSettings& wanted, QByteArray& out);

    // Appends `size` bytes with every 0xFF doubled.
    static void EncodeData(const char* in, qsizetype size, QByteArray& out);
    // `in` with every 0xFF doubled; without 0xFF, `in` itself (shared).
    static QByteArray EncodeData(const QByteArray& in);
    // The data still to be sent of what EncodeData gave (whole blocks, one
    // after another), once its first `sent` bytes went out on a connection
    // that is gone: undoubled, and a 0xFF whose doubling went out only in
    // half counts as not sent.
    static QByteArray UnsentData(const QByteArray& encoded, qsizetype sent);

    // Splits bytes made of whole Telnet units (as the builders here append
    // them) into one unit each.
    static std::vector<QByteArray> Units(const QByteArray& commands);
    // For one unit: a kind shared by the commands that a later one makes
    // moot (the same setting; a purge of the same buffers), else 0. A
    // waiting command may be replaced by a later one of its kind.
    static int SupersedeKind(const QByteArray& unit);

    // Single commands, appended to `out`; 0xFF in a value is doubled.
    static void SetBaudRate(quint32 baud, QByteArray& out);  // baud > 0
    static void SetDataSize(int bits, QByteArray& out);      // 5..8
    static void SetParity(TParity parity, QByteArray& out);  // not Unknown
    static void SetStopSize(TStopSize size, QByteArray& out);
    static void SetFlowControl(TFlowControl flow, QByteArray& out);
    static void SetDtr(bool on, QByteArray& out);
    static void SetRts(bool on, QByteArray& out);
    static void PurgeData(TPurge which, QByteArray& out);

    // Every unit received (Decode) as the parser found it, for the monitor;
    // called inside Decode, before the unit is acted on.
    std::function<void(const TTelnetUnit&)> OnUnit;
    // Each unit of bytes made of whole Telnet units (ours, as the builders
    // here append them), with its bytes, in order.
    static void ForEachUnit(const QByteArray& commands,
                            const std::function<void(const TTelnetUnit&, const QByteArray&)>& unit);

private:
    enum Q : std::uint8_t { No, WantYes, Yes };

    void Negotiate(std::uint8_t verb, std::uint8_t option, QByteArray& answers);
    void Subnegotiation(const TTelnetUnit& unit);

    std::array<Q, 256> local_{}, remote_{};
    bool started_ = false;
    bool suspended_ = false;
    TComPortConfirmed confirmed_;
    std::optional<TLineSettings> sent_;

    TTelnetParser parser_;
    unsigned changes_ = 0;
};
