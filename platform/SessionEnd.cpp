#include "platform/SessionEnd.h"

#include "platform/Application.h"
#include "platform/Fd.h"

#include <QGuiApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace SessionEnd {

namespace {

int pipeFds[2] = {-1, -1};
std::function<void()> handler;
bool ran = false;

void OnSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a wake-up; losing this one changes nothing.
    fd::RetryEintr([&] { return ::write(pipeFds[1], &byte, 1); });
    errno = saved;
}

void Run()
{
    if (ran || !handler)
        return;
    ran = true;
    // A copy: the handler may Reset() or outlive its own slot.
    const std::function<void()> h = handler;
    if (Application)
        Application->Guard(h);
    else
        h();
}

void Drain()
{
    char buf[64];
    // Until "not now": empty; an end of file cannot happen while we hold the write end.
    while (fd::Read(pipeFds[0], buf, sizeof buf).kind == fd::IoResult::Done) {
    }
}

}  // namespace

void Install(std::function<void()> h)
{
    handler = std::move(h);
    if (pipeFds[0] >= 0)
        return;
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Without the pipe the signals keep their default action: the
        // program still ends at log-out, only without its closing steps.
        std::fprintf(stderr, "tolvane: pipe2: %s\n", std::strerror(errno));
        pipeFds[0] = pipeFds[1] = -1;
        return;
    }
    auto* notifier = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        Drain();
        Run();
    });
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, qApp, [] { Run(); });

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
}

bool HasRun() { return ran; }

void Reset()
{
    ran = false;
    handler = nullptr;
}

}  // namespace SessionEnd
