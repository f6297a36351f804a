#include "platform/Timer.h"

#include "platform/Application.h"

#include <algorithm>
#include <climits>

std::uint32_t TTimer::ChunkLimitMs = INT_MAX;

TTimer::TTimer(QObject* owner) : QObject(owner)
{
    timer_.setSingleShot(true);
    // Qt's default coarse timers may fire 5 % early; a tick never comes before its interval is over.
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &TTimer::Elapsed);
    Update();
}

void TTimer::SetEnabled(bool value)
{
    if (value == enabled_)
        return;
    enabled_ = value;
    Update();
}

void TTimer::SetInterval(std::uint32_t ms)
{
    if (ms == interval_)
        return;
    interval_ = ms;
    Update();
}

void TTimer::Update()
{
    timer_.stop();
    if (!enabled_ || interval_ == 0)
        return;
    remaining_ = interval_;
    StartChunk();
}

// QTimer takes an int: longer intervals run as a chain of chunks.
void TTimer::StartChunk()
{
    const std::uint64_t limit = std::clamp<std::uint32_t>(ChunkLimitMs, 1, INT_MAX);
    const std::uint64_t chunk = std::min<std::uint64_t>(remaining_, limit);
    remaining_ -= chunk;
    timer_.start(static_cast<int>(chunk));
}

void TTimer::Elapsed()
{
    if (remaining_ > 0) {
        StartChunk();
        return;
    }
    // Re-arm first, so that a handler that changes Enabled or Interval
    // decides what happens next.
    remaining_ = interval_;
    StartChunk();
    if (OnTimer)
        Application->Guard([this] { OnTimer(this); });
}
