#pragma once
// A repeating timer with the classic component semantics the handlers rely on:
// - setting Enabled to a new value stops the timer and, when true, starts a
//   full new interval; setting the value it already has changes nothing;
// - setting Interval to a new value restarts a running countdown with it;
//   the same value changes nothing;
// - Interval is an unsigned 32-bit count of milliseconds; 0 never fires;
//   a tick never comes before its interval is over (it may come late when
//   the loop is busy).
// A new timer is enabled with 1000 ms and counts from its construction.
// Ticks arrive from the event loop and run OnTimer through the handler guard;
// a tick whose OnTimer throws is shown and the timer keeps ticking.

#include "platform/Types.h"

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>

class TTimer : public QObject {
    Q_OBJECT
public:
    explicit TTimer(QObject* owner = nullptr);

    bool Enabled() const { return enabled_; }
    void SetEnabled(bool value);
    // Disable, then enable: whatever the state, a full new interval runs from now.
    void Restart()
    {
        SetEnabled(false);
        SetEnabled(true);
    }
    std::uint32_t Interval() const { return interval_; }
    void SetInterval(std::uint32_t ms);
    // True while a countdown is actually running (enabled, interval > 0).
    bool IsCounting() const { return timer_.isActive(); }
    // Milliseconds until the next tick of the current stretch; -1 when not counting.
    int RemainingTime() const { return timer_.remainingTime(); }

    std::function<void(TObject* Sender)> OnTimer;

    // Longest stretch handed to QTimer at once (it takes an int); longer
    // intervals run as a chain of such stretches. Tests lower it.
    static std::uint32_t ChunkLimitMs;

private:
    void Update();
    void StartChunk();
    void Elapsed();

    QTimer timer_;
    bool enabled_ = true;
    std::uint32_t interval_ = 1000;
    std::uint64_t remaining_ = 0;  // what is left of an interval above INT_MAX
};
