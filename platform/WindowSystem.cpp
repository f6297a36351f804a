#include "platform/WindowSystem.h"

#include "platform/Fd.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xcb/xcb.h>

namespace {

// The two ways a compositor offers title bars of its own: the standard
// protocol, and KDE's older one that KWin still speaks.
constexpr const char* kServerDecorations[] = {
    "zxdg_decoration_manager_v1",
    "org_kde_kwin_server_decoration_manager",
};

void OnGlobal(void* data, wl_registry*, uint32_t, const char* interface, uint32_t)
{
    for (const char* name : kServerDecorations) {
        if (std::strcmp(interface, name) == 0)
            *static_cast<bool*>(data) = true;
    }
}

void OnGlobalRemove(void*, wl_registry*, uint32_t) {}

constexpr wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};

bool Set(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

// Long enough for an X server started on the first connection (GNOME's
// Xwayland on demand), short enough that a start-up held by a host that
// never answers still feels like one.
constexpr std::chrono::milliseconds kXServerBound{2000};

// Waits until `fd` can be read or `bound` has passed; false on the latter.
bool WaitReadable(int fd, std::chrono::milliseconds bound)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0)
            return true;
        if (r == 0 || errno != EINTR)
            return false;
    }
}

}  // namespace

std::optional<bool> WaylandCompositorDrawsTitleBars()
{
    wl_display* display = wl_display_connect(nullptr);
    if (!display)
        return std::nullopt;
    bool draws = false;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistryListener, &draws);
    // One round trip: the compositor announces all its globals before it
    // answers.
    const bool answered = wl_display_roundtrip(display) >= 0;
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    if (!answered)
        return std::nullopt;
    return draws;
}

bool XServerAnswers(std::chrono::milliseconds bound)
{
    if (!Set("DISPLAY"))
        return false;
    // libxcb has no time limit of its own: a connect to a silent host, or
    // the wait for the set-up reply of a server that accepted and hangs,
    // may last minutes. A child asks instead, and one that takes too long is
    // killed. The program is still one thread here, so the child may run
    // libxcb after fork.
    int answer[2];
    if (::pipe2(answer, O_CLOEXEC) != 0)
        return false;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(answer[0]);
        // libxcb prints a refusing server's reason; here that is no error,
        // the program stays a Wayland client.
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0)
            ::dup2(null, STDERR_FILENO);
        xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
        const char yes = 1;
        if (!xcb_connection_has_error(connection))
            (void)!::write(answer[1], &yes, 1);
        xcb_disconnect(connection);
        ::_exit(0);
    }
    ::close(answer[1]);
    bool answered = false;
    if (child > 0) {
        // A byte means the server took the child; end of file, that it did not.
        if (WaitReadable(answer[0], bound)) {
            char got;
            answered = fd::RetryEintr([&] { return ::read(answer[0], &got, 1); }) == 1;
        } else {
            ::kill(child, SIGKILL);
        }
        fd::RetryEintr([&] { return ::waitpid(child, nullptr, 0); });
    }
    ::close(answer[0]);
    return answered;
}

bool ChooseWindowSystem(int argc, char** argv)
{
    if (Set("QT_QPA_PLATFORM"))
        return false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return false;
    }
    // Qt itself goes to Wayland only in a Wayland session.
    const char* session = std::getenv("XDG_SESSION_TYPE");
    if (!session || std::strcmp(session, "wayland") != 0 || !Set("DISPLAY"))
        return false;
    if (WaylandCompositorDrawsTitleBars() != false || !XServerAnswers(kXServerBound))
        return false;
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    return true;
}
