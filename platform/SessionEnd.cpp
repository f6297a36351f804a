#include "platform/SessionEnd.h"

#include "platform/Application.h"
#include "platform/Fd.h"

#include <QGuiApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace SessionEnd {

namespace {

// All at namespace scope: the exit hook may run after function-local
// statics made later are gone, never before these.
bool installed = false;
int pipeFds[2] = {-1, -1};
THandlers handlers;
bool ending = false;
bool ended = false;

void OnSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a wake-up; losing this one changes nothing.
    fd::RetryEintr([&] { return ::write(pipeFds[1], &byte, 1); });
    errno = saved;
}

// Runs a copy: the handler may Reset() or replace its own slot.
void RunReporting(const std::function<void()>& h)
{
    const std::function<void()> copy = h;
    try {
        copy();
    } catch (const std::exception& e) {
        TApplication::Report(e);
    } catch (...) {
        TApplication::Report(std::runtime_error("Unknown error"));
    }
}

void Save()
{
    if (ending || ended || !handlers.save)
        return;
    RunReporting(handlers.save);
}

void End()
{
    if (ending || ended || !handlers.end)
        return;
    ending = true;
    RunReporting(handlers.end);
    ending = false;
    ended = true;
    if (Application)
        Application->Terminate();
}

// exit() while the program runs: Qt's answer to a lost display.
void OnExit()
{
    if (!Application || Application->Terminated() || ended || !handlers.end)
        return;
    End();
    std::fflush(nullptr);
    std::_Exit(0);
}

void Drain()
{
    char buf[64];
    // Until "not now": empty; an end of file cannot happen while we hold the write end.
    while (fd::Read(pipeFds[0], buf, sizeof buf).kind == fd::IoResult::Done) {
    }
}

}  // namespace

void Install(THandlers h)
{
    handlers = std::move(h);
    if (installed)
        return;
    installed = true;
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, qApp, [] { Save(); });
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
        End();
    });

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // SIGINT: Ctrl+C in the terminal the program was started from.
    for (int sig : {SIGTERM, SIGHUP, SIGINT})
        ::sigaction(sig, &sa, nullptr);
}

void CatchExit()
{
    static bool caught = false;  // trivial: nothing to destroy
    if (!caught)
        std::atexit(OnExit);
    caught = true;
}

bool HasEnded() { return ended; }

void Reset()
{
    ended = false;
    handlers = {};
}

}  // namespace SessionEnd
