#include "platform/WindowSystem.h"

#include <cstdlib>
#include <cstring>
#include <wayland-client.h>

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
    if (WaylandCompositorDrawsTitleBars() != false)
        return false;
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    return true;
}
