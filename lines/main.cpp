// tolvane-lines [--port NAME|PATH] [--fallback] -- PROGRAM [ARGS...]
//
// Runs PROGRAM so that the modem-control, break and frame calls it makes on
// a Tolvane port act as they would on a serial port (see README, "Modem
// lines"): those ioctls are trapped by a seccomp filter and answered by
// this process with Tolvane's help; every other call goes to the kernel.
// Exits with the program's status (or dies of its signal), passes on the
// signals it is sent, and fails with 125 before the program starts when it
// cannot serve the port (126/127: the program cannot be run / not found).

#include "lines/Child.h"
#include "lines/Filter.h"
#include "lines/PortClient.h"
#include "lines/Supervisor.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

const char Usage[] =
    "usage: tolvane-lines [--port NAME|PATH] [--fallback] -- PROGRAM [ARGS...]\n"
    "Runs PROGRAM with the modem lines (DTR, RTS, CTS, DSR, DCD, RI), break,\n"
    "data size and parity of a running Tolvane's port.\n"
    "  --port NAME|PATH  the port (a name in Tolvane's port directory, or a path);\n"
    "                    without it, the only port there is\n"
    "  --fallback        run PROGRAM as it is when the port cannot be served\n";

[[noreturn]] void Fail(const std::string& why, int code = 125)
{
    std::fprintf(stderr, "tolvane-lines: %s\n", why.c_str());
    std::exit(code);
}

[[noreturn]] void RunDirectly(char* const* argv, const sigset_t& mask, const std::string& why)
{
    std::fprintf(stderr, "tolvane-lines: %s; running %s without the port's lines\n", why.c_str(), argv[0]);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    ::execvp(argv[0], argv);
    Fail(std::string("cannot run ") + argv[0] + ": " + std::strerror(errno), errno == ENOENT ? 127 : 126);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string port;
    bool fallback = false;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--help" || a == "-h") {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (a == "--fallback") {
            fallback = true;
        } else if (a == "--port" && i + 1 < argc) {
            port = argv[++i];
            if (port.empty())
                Fail("--port needs a name or a path");
        } else if (a.rfind("--port=", 0) == 0) {
            port = a.substr(7);
        } else if (a.size() > 1 && a[0] == '-') {
            std::fputs(Usage, stderr);
            Fail("unknown option " + a, 2);
        } else {
            break;
        }
    }
    if (i >= argc) {
        std::fputs(Usage, stderr);
        return 2;
    }
    char* const* program = argv + i;

    // Ours before anything starts: SIGCHLD and what the program is to get.
    sigset_t mine, before;
    sigemptyset(&mine);
    for (int sig : {SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGWINCH, SIGALRM})
        sigaddset(&mine, sig);
    ::sigprocmask(SIG_BLOCK, &mine, &before);

    if (!filter::Available()) {
        const std::string why = "this kernel has no seccomp user notification";
        if (fallback)
            RunDirectly(program, before, why);
        Fail(why);
    }
    PortClient client;
    if (std::string why = client.Connect(port); !why.empty()) {
        if (fallback)
            RunDirectly(program, before, why);
        Fail(why);
    }
    const int sigfd = ::signalfd(-1, &mine, SFD_NONBLOCK | SFD_CLOEXEC);
    if (sigfd < 0)
        Fail(std::string("signalfd: ") + std::strerror(errno));

    const child::Started started = child::Start(program, before);
    if (started.execError)
        Fail(std::string("cannot run ") + program[0] + ": " + std::strerror(started.execError),
             started.execError == ENOENT ? 127 : 126);
    if (started.pid < 0) {
        const std::string why = std::string("cannot install the filter: ") + std::strerror(started.filterError);
        client.Close();
        if (fallback)
            RunDirectly(program, before, why);
        Fail(why);
    }

    Supervisor supervisor(client, started.listener, started.pid);
    const int status = supervisor.Run(sigfd);
    if (supervisor.Others()) {
        // Children of the program still run under the filter: serve them
        // from the background, and give the caller the program's status now.
        if (::fork() == 0) {
            ::setsid();
            const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            for (int fd = 0; fd < 3; ++fd)
                ::dup2(null, fd);
            ::close(sigfd);
            supervisor.ServeRest();
            ::_exit(0);
        }
    }
    child::ExitLike(status);
}
