/*
 * A token bucket: Allowance() adds tokens for the elapsed monotonic time, Spend() takes them away,
 * and when less than one byte is left a single-shot timer runs onReady.
 */
#include "port/Pacer.h"

#include <algorithm>
#include <cmath>

Pacer::Pacer(QObject* context, std::function<void()> onReady)
{
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, context, [onReady = std::move(onReady)] { onReady(); });
    clock_.start();
    Reset();
}

qint64 Pacer::Allowance(double rate, qint64 most)
{
    paced_ = rate > 0;
    if (!paced_)
        return most;
    const qint64 now = clock_.nsecsElapsed();
    const double cap = std::max(1.0, rate * 0.02);
    tokens_ = std::min(cap, tokens_ + rate * double(now - lastNs_) / 1e9);
    lastNs_ = now;
    if (tokens_ >= 1)
        return std::min<qint64>(most, qint64(tokens_));
    // Wake when about 10 ms of data may move, not for every byte.
    const double target = std::max(1.0, rate * 0.01);
    // Example: rate 960 B/s and tokens_ 0.2 give a target of 9.6 and a wait of ceil(9.4 / 960 *
    // 1000) = 10 ms.
    timer_.start(std::max(1, int(std::ceil((target - tokens_) / rate * 1000))));
    return 0;
}

void Pacer::Reset()
{
    timer_.stop();
    tokens_ = 1;
    lastNs_ = clock_.nsecsElapsed();
}
