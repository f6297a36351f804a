#pragma once
// What the link does, decided without I/O and without timers of its own:
// events come in with the facts the decision needs and the time, actions
// go out (open, close, start or stop a timer, show or hide the balloon,
// the status text, hold or send data). The bridge (bridge/Bridge.h) carries
// the actions out and feeds back what happened; tests feed it a fake clock.
//
// Each method first settles the policy's own state, then appends its
// actions, words before what moves bytes: an event that carrying one of
// them out raises inside the bridge's call (a close raises the disconnect
// event, a failed send closes the link) is a call of its own here, finds
// the state settled, and no action after it undoes what it did. Every
// change of TLinkLife is recorded as (from, to, cause).
//
// The timers, by what they time:
//   Attempt    7 s for an attempt to connect (from when its connect is
//              issued: waiting for the connection before it to drain is no
//              failure of the device); entering an attempt while it
//              counts leaves its countdown alone, and an attempt that was
//              closed or did not start leaves it counting, so that one
//              begun again before it ticks (an application that opens the
//              port again and again) is given up in time all the same.
//   Retry      the pause before an automatic retry, while data waits for
//              the device: 2 s, doubling to 16 s.
//   Agreement  5 s for a device server of the RFC 2217 mode to agree.
//   Probation  1 s: after a brief connection (the device ended it within
//              1 s of its making, or of its handshake, with a reset or
//              before it sent anything, or before its handshake was
//              done), the next one holds the application's data until it
//              has lasted that long.
//   Idle       the idle close ("Disconnect after"); the bridge runs it only
//              while a connection may go idle, restarts it with the
//              traffic, and its tick comes here.

#include "bridge/ScktComp.h"

#include <QString>
#include <cstdint>
#include <vector>

// The link's life. "event -> STATE" beside each state names what leaves it.
enum class TLinkLife : std::uint8_t {
    // No connection and no attempt.
    //   Connect -> Held (Attempting at the connecting event)
    NoLink,
    // An attempt was asked for and has not started (a port field that is
    // not a number, no address): the relay holds the port's data.
    //   Connect -> Held; Connecting -> Attempting; Disconnect -> NoLink
    Held,
    // A connect is under way, or failed and waits out the attempt timer.
    //   Connected: raw -> Carrying, RFC 2217 -> Agreeing;
    //   Attempt tick -> give up: RetryWait (data waits) or NoLink;
    //   Disconnect -> NoLink
    Attempting,
    // An automatic retry: as Attempting, and a refusal gives up at once.
    Retrying,
    // The pause before the next retry. Data waits in the port.
    //   Retry tick -> Retrying, or NoLink when nothing waits any more;
    //   Connect -> Held; Disconnect -> NoLink
    RetryWait,
    // Connected in the RFC 2217 mode; the server's agreement to the
    // COM-port option is awaited. Port data waits.
    //   Agreed -> Carrying; Refused or Agreement tick -> give up;
    //   the device ended it -> RetryWait (brief) or NoLink; Disconnect -> NoLink
    Agreeing,
    // Connected; data flows both ways.
    //   Suspend -> Suspended; Idle tick -> (closed) NoLink;
    //   the device ended it -> RetryWait (brief), Attempting (data waits)
    //   or NoLink; Disconnect -> NoLink
    Carrying,
    // Connected; the server asked us to stop sending. Data waits in the
    // port; what the device sends still flows.
    //   Resume -> Carrying; otherwise as Carrying
    Suspended,
};

QString LinkLifeName(TLinkLife life);

// The states of an attempt: the relay holds the port's data (ConnectPending).
constexpr bool IsAttempt(TLinkLife s)
{
    return s == TLinkLife::Held || s == TLinkLife::Attempting || s == TLinkLife::Retrying
           || s == TLinkLife::RetryWait || s == TLinkLife::Agreeing;
}
// The states with a connection up.
constexpr bool IsConnection(TLinkLife s)
{
    return s == TLinkLife::Agreeing || s == TLinkLife::Carrying || s == TLinkLife::Suspended;
}
// The states in which a connect is under way.
constexpr bool IsConnecting(TLinkLife s)
{
    return s == TLinkLife::Attempting || s == TLinkLife::Retrying;
}

enum class TLinkTimer : std::uint8_t { Attempt, Retry, Agreement, Probation, Idle };

// What the policy needs to know of the world at an event.
struct TLinkFacts {
    bool portInUse = false;    // an application holds the port
    bool dataWaiting = false;  // bytes an application wrote wait for the device
    bool busy = false;         // bytes are on their way either way on the connection
};

// How a connection or attempt ended (the disconnect event).
struct TLinkEnd {
    TCloseReason why = TCloseReason::None;
    TConnectionFacts connection;
};

struct TLinkAction {
    enum Kind : std::uint8_t {
        Open,         // start an attempt to the target
        Close,        // close the connection or attempt for `why`; `ms`: its drain's probation
        StartTimer,   // `timer` for `ms`, a full new interval
        StopTimer,    // `timer`
        Balloon,      // show (`on`) or hide the "Connection Error" balloon
        NetText,      // the network panel says `text`
        Handshake,    // connected in the RFC 2217 mode: begin the negotiation
        Agreed,       // the server agreed: the line settings go, the handshake is done
        Ready,        // data may flow: send what the port and the link hold
        Hold,         // the connection holds (`on`, for `ms`) or releases its data
        GaveUp,       // for the monitor: the attempt was given up
        RetryIn,      // for the monitor: the next attempt in `ms`
    };
    Kind kind = Open;
    TLinkTimer timer = TLinkTimer::Attempt;
    std::uint32_t ms = 0;
    TCloseReason why = TCloseReason::None;
    bool on = false;
    QString text;
    bool operator==(const TLinkAction&) const = default;

    static TLinkAction Of(Kind k)
    {
        TLinkAction a;
        a.kind = k;
        return a;
    }
    static TLinkAction Timer(Kind k, TLinkTimer t, std::uint32_t ms = 0)
    {
        TLinkAction a = Of(k);
        a.timer = t;
        a.ms = ms;
        return a;
    }
    static TLinkAction Flag(Kind k, bool on)
    {
        TLinkAction a = Of(k);
        a.on = on;
        return a;
    }
    static TLinkAction Closing(TCloseReason why)
    {
        TLinkAction a = Of(Close);
        a.why = why;
        return a;
    }
    static TLinkAction Words(const QString& text)
    {
        TLinkAction a = Of(NetText);
        a.text = text;
        return a;
    }
    static TLinkAction RetryAfter(std::uint32_t ms)
    {
        TLinkAction a = Of(RetryIn);
        a.ms = ms;
        return a;
    }
};

struct TLinkSettings {
    bool telnet = false;          // the RFC 2217 mode
    bool idleDisconnect = false;  // "Disconnect after"
};

struct TLinkTransition {
    qint64 at;  // ms, the clock the events came with
    TLinkLife from, to;
    const char* cause;
};

class TLinkPolicy {
public:
    static constexpr std::uint32_t AttemptTimeoutMs = 7000;
    static constexpr std::uint32_t RetryFirstPauseMs = 2000;
    static constexpr std::uint32_t RetryLongestPauseMs = 16000;
    static constexpr std::uint32_t AgreementMs = 5000;
    static constexpr std::uint32_t BriefConnectionMs = 1000;

    explicit TLinkPolicy(TLinkSettings settings = TLinkSettings()) : settings_(settings) {}

    // ConnectNetwork: an attempt to the target (the relay's data, an
    // application's open, the port's creation, data left waiting).
    void Connect(qint64 now);
    // The link raised its connecting event. `waiting`: its connect waits
    // until the connection before it has ended (it drains); the attempt's
    // time counts from ConnectIssued then.
    void Connecting(qint64 now, bool waiting = false);
    void ConnectIssued(qint64 now);
    // The connect completed.
    void Connected(qint64 now);
    // The RFC 2217 server agreed to the COM-port option, or refused it.
    void Agreed(qint64 now);
    void Refused(qint64 now);
    // The server asked to stop sending, or to go on.
    void Suspend(qint64 now, bool suspended, const TLinkFacts& facts);
    // The disconnect event: the connection or attempt has ended.
    void Ended(qint64 now, const TLinkEnd& end, const TLinkFacts& facts);
    // A connect failed (the error event of a connect).
    void ConnectFailed(qint64 now, const TLinkFacts& facts);
    void Tick(TLinkTimer timer, qint64 now, const TLinkFacts& facts);
    // DisconnectNetwork: the session with the device ends (`why`), or,
    // with Timeout, an attempt is given up and its data kept.
    void Disconnect(qint64 now, TCloseReason why);

    TLinkLife Life() const { return life_; }
    // ConnectPending: 100 while an attempt is under way, else 0.
    std::int32_t ConnectPending() const { return IsAttempt(life_) ? 100 : 0; }
    // Port data may go to the device now.
    bool DeviceTakesData() const { return life_ == TLinkLife::Carrying; }
    // The connection waits for the server: its agreement, or its resume.
    bool WaitsForServer() const { return life_ == TLinkLife::Agreeing || life_ == TLinkLife::Suspended; }
    bool TimerRunning(TLinkTimer t) const { return running_[int(t)]; }

    // The actions of the events since the last call, in order.
    std::vector<TLinkAction> TakeActions() { return std::exchange(actions_, {}); }
    // Every change of life so far.
    const std::vector<TLinkTransition>& Transitions() const { return transitions_; }

private:
    void Enter(TLinkLife next, qint64 now, const char* cause);
    void Start(TLinkTimer t, std::uint32_t ms);
    void Stop(TLinkTimer t);
    void Emit(TLinkAction a) { actions_.push_back(std::move(a)); }
    void Text(const QString& text) { Emit(TLinkAction::Words(text)); }
    void StartAttempt(qint64 now, bool retry);
    void GiveUp(qint64 now, const TLinkFacts& facts);
    void ScheduleRetry(qint64 now, const TLinkFacts& facts, bool pause);
    void EndRetries(qint64 now);
    void Ready(qint64 now, bool agreed);

    TLinkSettings settings_;
    TLinkLife life_ = TLinkLife::NoLink;
    bool running_[5] = {};
    // The balloon of this run of attempts is up: the retries that follow add none.
    bool troubleShown_ = false;
    std::uint32_t retryPauseMs_ = RetryFirstPauseMs;
    // The last connection was brief: the next one is on probation.
    bool onProbation_ = false;
    // The server has asked to stop sending (it may ask before it agrees).
    bool suspended_ = false;
    // The attempt's connect waits for the connection before it to end.
    bool waiting_ = false;
    std::vector<TLinkAction> actions_;
    std::vector<TLinkTransition> transitions_;
};
