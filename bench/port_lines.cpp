// The port control's data path with line events off and on. An application
// thread writes to the port (a2c) or reads from it (c2a) as fast as the pty
// goes, while the control's caller takes everything at each OnRxChar or
// refills at each OnTxDrained, as the relay does. Prints medians of MiB/s,
// the control's reads with data per MiB and the event loop's CPU ms per
// MiB. Not a test; run by bench/port-lines.
#include "bench/BenchUtil.h"
#include "port/VSPortLib_TLB.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using bench::MiB;
using bench::Random;
using bench::ThreadCpuMs;

struct Figures {
    double mibPerS = 0, readsPerMiB = 0, cpuMsPerMiB = 0;
};

// Opens the port as a blocking application; waits until the control has seen it.
int OpenApplication(TVSPortAx& port)
{
    const int fd = ::open(port.SlavePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    while (fd >= 0 && !port.PortInUse())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    return fd;
}

// The port created at path with line events as asked, and the application's
// end opened on it.
int CreateAndOpen(TVSPortAx& port, const QString& path, bool lines)
{
    port.SetLineEvents(ToWordBool(lines));
    if (!port.CreatePort(path))
        std::exit(2);
    return OpenApplication(port);
}

Figures ApplicationToControl(const QString& path, bool lines, qint64 bytes, const QByteArray& chunk)
{
    TVSPortAx port;
    const int fd = CreateAndOpen(port, path, lines);
    QEventLoop loop;
    qint64 got = 0, reads = 0;
    port.OnRxChar = [&](TObject*, std::int32_t) {
        ++reads;
        got += port.ReadBytes().size();
        if (got >= bytes)
            loop.quit();
    };
    const double cpu0 = ThreadCpuMs();
    const auto t0 = Clock::now();
    std::thread writer([&] {
        for (qint64 sent = 0; sent < bytes;) {
            const ssize_t r = ::write(fd, chunk.constData(), size_t(std::min<qint64>(chunk.size(), bytes - sent)));
            if (r <= 0)
                std::exit(3);
            sent += r;
        }
    });
    loop.exec();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = ThreadCpuMs() - cpu0;
    writer.join();
    ::close(fd);
    const double mib = double(bytes) / MiB;
    return {mib / s, reads / mib, cpu / mib};
}

Figures ControlToApplication(const QString& path, bool lines, qint64 bytes, const QByteArray& chunk)
{
    TVSPortAx port;
    const int fd = CreateAndOpen(port, path, lines);
    std::atomic<bool> done {false};
    Clock::time_point end;
    std::thread reader([&] {
        std::vector<char> buf(1 << 16);
        for (qint64 got = 0; got < bytes;) {
            const ssize_t r = ::read(fd, buf.data(), buf.size());
            if (r <= 0)
                std::exit(3);
            got += r;
        }
        end = Clock::now();
        done = true;
    });
    qint64 queued = 0;
    auto refill = [&] {
        while (queued < bytes && port.OutQueued() == 0) {
            queued += port.WriteBytes(chunk.constData(), std::min<qint64>(chunk.size(), bytes - queued));
        }
    };
    port.OnTxDrained = [&](TObject*) { refill(); };
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done)
            loop.quit();
    });
    poll.start(1);
    const double cpu0 = ThreadCpuMs();
    const auto t0 = Clock::now();
    refill();
    loop.exec();
    const double cpu = ThreadCpuMs() - cpu0;
    reader.join();
    ::close(fd);
    const double mib = double(bytes) / MiB;
    return {mib / std::chrono::duration<double>(end - t0).count(), 0, cpu / mib};
}

Figures Median(std::vector<Figures> v)
{
    auto mid = [&](double Figures::*f) {
        std::sort(v.begin(), v.end(), [f](const Figures& a, const Figures& b) { return a.*f < b.*f; });
        return v[v.size() / 2].*f;
    };
    return {mid(&Figures::mibPerS), mid(&Figures::readsPerMiB), mid(&Figures::cpuMsPerMiB)};
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const qint64 bytes = (argc > 1 ? std::atoll(argv[1]) : 128) * MiB;
    const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/COMB");
    const QByteArray raw = Random(MiB);

    std::vector<Figures> a2c[2], c2a[2];
    for (int rep = 0; rep < reps; ++rep) {
        for (int k = 0; k < 2; ++k) {
            const bool lines = (rep + k) % 2;  // alternate which goes first
            a2c[lines].push_back(ApplicationToControl(path, lines, bytes, raw.left(64 << 10)));
            c2a[lines].push_back(ControlToApplication(path, lines, bytes, raw));
        }
    }
    std::printf("%llu MiB each way, median of %d\n", (unsigned long long)(bytes / MiB), reps);
    std::printf("%-22s %10s %10s %12s\n", "", "MiB/s", "reads/MiB", "loop ms/MiB");
    for (int lines = 0; lines < 2; ++lines) {
        const Figures a = Median(a2c[lines]), c = Median(c2a[lines]);
        const char* name = lines ? "on" : "off";
        std::printf("a2c line events %-6s %10.1f %10.1f %12.3f\n", name, a.mibPerS, a.readsPerMiB, a.cpuMsPerMiB);
        std::printf("c2a line events %-6s %10.1f %10s %12.3f\n", name, c.mibPerS, "", c.cpuMsPerMiB);
    }
    const Figures aOff = Median(a2c[0]), aOn = Median(a2c[1]), cOff = Median(c2a[0]), cOn = Median(c2a[1]);
    std::printf("on/off: a2c %.3f, c2a %.3f\n", aOn.mibPerS / aOff.mibPerS, cOn.mibPerS / cOff.mibPerS);
    return 0;
}
