#pragma once
// The network link's life as the main window leads it. TForm1::EnterLink is
// the one way into a state, and the only place that starts or stops Timer2
// (the attempt timeout; its own tick stops it too), Timer3 (the pause
// before a retry) and Timer4 (the server's agreement) and sets
// ConnectPending: 100 in the attempt states (Held, Attempting, Retrying,
// RetryWait, Agreeing), 0 in the others. The
// link object (TClientSocket) has its own, lower state; this one says what
// the program is doing with it.
//
// "event -> STATE" beside each state names what leaves it.

#include <cstdint>

enum class TLinkLife : std::uint8_t {
    // No connection and no attempt. Timers off.
    //   ConnectNetwork -> Held (at once), Attempting (at the connecting event)
    NoLink,
    // An attempt was asked for and did not start (a port field that is not a
    // number, no address): the relay holds the port's data, nothing runs.
    //   ConnectNetwork -> Held, Attempting; DisconnectNetwork -> NoLink
    Held,
    // A connect is under way, or failed and waits out Timer2.
    //   connect, raw -> Carrying; connect, RFC 2217 -> Agreeing;
    //   Timer2 -> give up: RetryWait (data waits) or NoLink;
    //   DisconnectNetwork -> NoLink
    Attempting,
    // An automatic retry (Timer3 started it): as Attempting, and a refusal
    // gives up at once instead of waiting out Timer2.
    //   as Attempting; refused -> give up
    Retrying,
    // The pause before the next retry (Timer3). Data waits in the port.
    //   Timer3 -> Retrying, or NoLink when nothing waits any more;
    //   ConnectNetwork -> Held, Attempting; DisconnectNetwork -> NoLink
    RetryWait,
    // Connected in the RFC 2217 mode; the server's agreement to the COM-port
    // option is awaited (Timer4). Port data waits.
    //   agreed -> Carrying; refused or Timer4 -> give up;
    //   the device ended it -> RetryWait (brief) or NoLink;
    //   DisconnectNetwork -> NoLink
    Agreeing,
    // Connected; data flows both ways.
    //   suspend -> Suspended; idle tick -> NoLink;
    //   the device ended it -> RetryWait (brief), Attempting (data waits)
    //   or NoLink; DisconnectNetwork -> NoLink
    Carrying,
    // Connected; the server asked us to stop sending (RFC 2217). Data waits
    // in the port; what the device sends still flows.
    //   resume -> Carrying; otherwise as Carrying
    Suspended,
};

// The states in which ConnectPending is set: the relay holds port data.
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

// The states in which Timer2 counts. It may go on counting into NoLink or
// Held, from an attempt that ended there: an attempt begun again before
// its tick keeps that countdown.
constexpr bool IsConnecting(TLinkLife s)
{
    return s == TLinkLife::Attempting || s == TLinkLife::Retrying;
}
