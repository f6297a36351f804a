#include "bridge/LinkPolicy.h"

#include <algorithm>

namespace {

const QString NetConnecting = QStringLiteral("Network: Connecting...");
const QString NetConnected = QStringLiteral("Network: Connected");
const QString NetError = QStringLiteral("Network: Connection Error");

}  // namespace

QString LinkLifeName(TLinkLife life)
{
    switch (life) {
    case TLinkLife::NoLink:
        return QStringLiteral("no link");
    case TLinkLife::Held:
        return QStringLiteral("held");
    case TLinkLife::Attempting:
        return QStringLiteral("attempting");
    case TLinkLife::Retrying:
        return QStringLiteral("retrying");
    case TLinkLife::RetryWait:
        return QStringLiteral("waiting to retry");
    case TLinkLife::Agreeing:
        return QStringLiteral("agreeing");
    case TLinkLife::Carrying:
        return QStringLiteral("carrying");
    case TLinkLife::Suspended:
        return QStringLiteral("suspended");
    }
    return {};
}

void TLinkPolicy::Start(TLinkTimer t, std::uint32_t ms)
{
    running_[int(t)] = true;
    Emit(TLinkAction::Timer(TLinkAction::StartTimer, t, ms));
}

void TLinkPolicy::Stop(TLinkTimer t)
{
    if (!running_[int(t)])
        return;
    running_[int(t)] = false;
    Emit(TLinkAction::Timer(TLinkAction::StopTimer, t));
}

// The one way into a state, and the only place that starts and stops the
// attempt, retry and agreement timers.
void TLinkPolicy::Enter(TLinkLife next, qint64 now, const char* cause)
{
    const TLinkLife was = life_;
    life_ = next;
    if (next != was)
        transitions_.push_back({now, was, next, cause});
    // Entering the state it is in changes no countdown; an attempt that
    // ended in no link, or did not start, leaves its countdown running.
    if (!IsConnecting(next))
        waiting_ = false;
    if (IsConnecting(next)) {
        if (!running_[int(TLinkTimer::Attempt)] && !waiting_)
            Start(TLinkTimer::Attempt, AttemptTimeoutMs);
    } else if (next != TLinkLife::NoLink && next != TLinkLife::Held) {
        Stop(TLinkTimer::Attempt);
    }
    if (next != TLinkLife::RetryWait)
        Stop(TLinkTimer::Retry);
    else if (was != TLinkLife::RetryWait)
        Start(TLinkTimer::Retry, retryPauseMs_);
    if (next != TLinkLife::Agreeing)
        Stop(TLinkTimer::Agreement);
    else if (was != TLinkLife::Agreeing)
        Start(TLinkTimer::Agreement, AgreementMs);
    if (!IsConnection(next))
        Stop(TLinkTimer::Probation);
}

void TLinkPolicy::Connect(qint64 now)
{
    StartAttempt(now, false);
}

void TLinkPolicy::StartAttempt(qint64 now, bool retry)
{
    // An automatic retry was made possible by an attempt that opened: its
    // timeout counts from here, so that one that cannot open is retried too.
    Enter(retry ? TLinkLife::Retrying : TLinkLife::Held, now, retry ? "retry" : "connect");
    Emit(TLinkAction::Of(TLinkAction::Open));
}

void TLinkPolicy::Connecting(qint64 now, bool waiting)
{
    // An automatic retry leaves the balloon of the attempt before it up:
    // the trouble it told of is not over yet.
    const bool retry = life_ == TLinkLife::Retrying;
    waiting_ = waiting;
    if (waiting)
        Stop(TLinkTimer::Attempt);
    if (!retry) {
        troubleShown_ = false;
        Enter(TLinkLife::Attempting, now, "connecting");
    }
    Text(NetConnecting);
    if (!retry)
        Emit(TLinkAction::Flag(TLinkAction::Balloon, false));
}

void TLinkPolicy::ConnectIssued(qint64)
{
    waiting_ = false;
    if (IsConnecting(life_) && !running_[int(TLinkTimer::Attempt)])
        Start(TLinkTimer::Attempt, AttemptTimeoutMs);
}

void TLinkPolicy::Connected(qint64 now)
{
    if (!IsConnecting(life_))
        return;
    if (settings_.telnet) {
        // The data waits for the server's agreement (the attempt lasts
        // until then); the negotiation is no answer of the device's.
        Enter(TLinkLife::Agreeing, now, "connected");
        Emit(TLinkAction::Of(TLinkAction::Handshake));
        return;
    }
    Ready(now, false);
}

// Data may flow from here. What the bridge does for an action may raise
// an event inside it (a send that fails closes the link), so the words come
// first and what moves bytes last: an event raised then finds this state
// settled, and nothing after it undoes what it did.
void TLinkPolicy::Ready(qint64 now, bool agreed)
{
    Enter(suspended_ ? TLinkLife::Suspended : TLinkLife::Carrying, now, agreed ? "agreed" : "connected");
    troubleShown_ = false;
    Text(NetConnected);
    Emit(TLinkAction::Flag(TLinkAction::Balloon, false));
    if (agreed)
        Emit(TLinkAction::Of(TLinkAction::Agreed));
    // After a brief connection, a device that accepts and closes at once
    // is handed nothing it would throw away: the data waits until this one
    // has lasted.
    if (onProbation_) {
        TLinkAction hold = TLinkAction::Flag(TLinkAction::Hold, true);
        hold.ms = BriefConnectionMs;
        Emit(hold);
        Start(TLinkTimer::Probation, BriefConnectionMs);
    }
    Emit(TLinkAction::Of(TLinkAction::Ready));
}

void TLinkPolicy::Agreed(qint64 now)
{
    // From here the device serves: a connection that ends soon after is
    // brief, and after a brief one the data waits.
    if (life_ == TLinkLife::Agreeing)
        Ready(now, true);
}

void TLinkPolicy::Refused(qint64 now)
{
    // Carried on as raw bytes, our commands would reach the device.
    if (life_ == TLinkLife::Agreeing)
        GiveUp(now, {});
}

void TLinkPolicy::Suspend(qint64 now, bool suspended, const TLinkFacts&)
{
    suspended_ = suspended;
    if (suspended && life_ == TLinkLife::Carrying)
        Enter(TLinkLife::Suspended, now, "suspended");
    else if (!suspended && life_ == TLinkLife::Suspended) {
        Enter(TLinkLife::Carrying, now, "resumed");
        Emit(TLinkAction::Of(TLinkAction::Ready));
    }
}

void TLinkPolicy::Ended(qint64 now, const TLinkEnd& end, const TLinkFacts& facts)
{
    Text(QStringLiteral("Network: Not Connected"));
    suspended_ = false;
    if (!IsConnection(life_))
        return;  // an attempt was closed: whoever closed it goes on
    if (!CloseFoundByLink(end.why)) {
        Enter(TLinkLife::NoLink, now, "closed");  // whoever closed it goes on from here
        return;
    }
    // A device that answered and then closed has served its session. One
    // that ended before its handshake did was turned away too.
    const TConnectionFacts& c = end.connection;
    const bool brief = c.connected
                       && (c.handshaking
                           || ((end.why == TCloseReason::Reset || !c.receivedAny) && c.servedMs >= 0
                               && c.servedMs < BriefConnectionMs));
    if (brief) {
        onProbation_ = true;
        // A device that ends every connection at once would get the next
        // one as fast as the loop turns: while an application holds the
        // port, what it writes next waits for the pause too.
        ScheduleRetry(now, facts, facts.portInUse);
        return;
    }
    retryPauseMs_ = RetryFirstPauseMs;
    Enter(TLinkLife::NoLink, now, "ended by the device");
    // Data the relay held back in the port while the link was busy, or
    // still queued in the link, would otherwise wait for an announcement
    // that a blocked application cannot make.
    if (facts.dataWaiting)
        StartAttempt(now, false);
}

void TLinkPolicy::ConnectFailed(qint64 now, const TLinkFacts& facts)
{
    // A device that refused an automatic retry has answered: waiting out
    // the timeout would only put off the next one.
    if (life_ == TLinkLife::Retrying)
        GiveUp(now, facts);
}

void TLinkPolicy::Tick(TLinkTimer timer, qint64 now, const TLinkFacts& facts)
{
    running_[int(timer)] = timer == TLinkTimer::Idle;  // the idle timer repeats; the others tick once
    switch (timer) {
    case TLinkTimer::Attempt:
        if (IsConnecting(life_))
            GiveUp(now, facts);
        break;
    case TLinkTimer::Retry:
        if (life_ != TLinkLife::RetryWait)
            break;
        if (facts.dataWaiting) {
            StartAttempt(now, true);
        } else {
            EndRetries(now);
            Enter(TLinkLife::NoLink, now, "nothing waits");
        }
        break;
    case TLinkTimer::Agreement:
        if (life_ == TLinkLife::Agreeing)
            GiveUp(now, facts);
        break;
    case TLinkTimer::Probation:
        // This one has lasted: the device serves again.
        onProbation_ = false;
        if (IsConnection(life_))
            Emit(TLinkAction::Flag(TLinkAction::Hold, false));
        break;
    case TLinkTimer::Idle:
        // Waiting for the server's agreement or its resume counts as busy.
        if (settings_.idleDisconnect && life_ == TLinkLife::Carrying && !facts.busy) {
            TLinkAction close = TLinkAction::Closing(TCloseReason::Idle);
            close.ms = running_[int(TLinkTimer::Probation)] ? BriefConnectionMs : 0;
            Emit(close);
        }
        break;
    }
}

void TLinkPolicy::GiveUp(qint64 now, const TLinkFacts& facts)
{
    Emit(TLinkAction::Of(TLinkAction::GaveUp));
    // One balloon tells of the trouble; the retries that follow add none.
    if (!troubleShown_) {
        Emit(TLinkAction::Flag(TLinkAction::Balloon, true));
        troubleShown_ = true;
    }
    // A given-up attempt leaves the data for the next one.
    Disconnect(now, TCloseReason::Timeout);
    Text(NetError);
    ScheduleRetry(now, facts, false);
}

// The pause before the next attempt, when data waits for the device (or
// `pause` asks for it all the same).
void TLinkPolicy::ScheduleRetry(qint64 now, const TLinkFacts& facts, bool pause)
{
    if (!pause && !facts.dataWaiting) {
        EndRetries(now);
        Enter(TLinkLife::NoLink, now, "nothing waits");
        return;
    }
    Enter(TLinkLife::RetryWait, now, "retry later");
    Emit(TLinkAction::RetryAfter(retryPauseMs_));
    retryPauseMs_ = std::min(retryPauseMs_ * 2, RetryLongestPauseMs);
}

void TLinkPolicy::EndRetries(qint64 now)
{
    retryPauseMs_ = RetryFirstPauseMs;
    if (life_ == TLinkLife::RetryWait)
        Enter(TLinkLife::NoLink, now, "retries ended");
}

void TLinkPolicy::Disconnect(qint64 now, TCloseReason why)
{
    if (why != TCloseReason::Timeout)
        EndRetries(now);
    // With the port gone, no attempt will come back to the countdown.
    if (why == TCloseReason::Deleted)
        Stop(TLinkTimer::Attempt);
    Enter(TLinkLife::NoLink, now, why == TCloseReason::Timeout ? "given up" : "disconnected");
    // A connection that drains after a brief one is on probation too.
    TLinkAction close = TLinkAction::Closing(why);
    close.ms = onProbation_ ? BriefConnectionMs : 0;
    Emit(close);
}
