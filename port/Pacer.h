#pragma once
// Strict baud rate pacing for one direction of the port: a token bucket
// that fills at the line's byte rate and holds at most about 20 ms of data,
// so a burst after a pause moves no faster than a UART would deliver it.
// Never fails; a rate of 0 or less means "unpaced".

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <functional>

class Pacer {
public:
    // onReady runs from the event loop (with `context` as the receiver) once
    // an Allowance() of 0 has passed and bytes may move again.
    Pacer(QObject* context, std::function<void()> onReady);

    // How many bytes may move now, at most `most`, at `rate` bytes per
    // second. When less than one byte may move, arms the wake-up and gives 0.
    qint64 Allowance(double rate, qint64 most);
    // Takes n bytes that moved out of the bucket (nothing while unpaced).
    void Spend(qint64 n)
    {
        if (paced_)
            tokens_ -= double(n);
    }
    // Starts over with one byte allowed and no wake-up pending.
    void Reset();
    // A wake-up is pending: the direction waits for it.
    bool Waiting() const { return timer_.isActive(); }

private:
    double tokens_ = 1;
    bool paced_ = false;  // the last Allowance() had a rate
    qint64 lastNs_ = 0;
    QElapsedTimer clock_;
    QTimer timer_;
};
