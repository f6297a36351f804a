#pragma once
// What the in-process benchmarks (bench/*.cpp) share: the thread's CPU
// clock and the data they move.

#include <QByteArray>
#include <random>
#include <time.h>

namespace bench {

constexpr qint64 MiB = 1 << 20;

// CPU time of the calling thread, in ms.
inline double ThreadCpuMs()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// n pseudo-random bytes, the same for the same seed.
inline QByteArray Random(qint64 n, unsigned seed = 7)
{
    std::mt19937 gen(seed);
    QByteArray out(n, Qt::Uninitialized);
    for (qint64 i = 0; i < n; ++i)
        out[i] = char(gen() & 0xff);
    return out;
}

}  // namespace bench
