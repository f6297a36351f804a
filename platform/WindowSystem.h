#pragma once
#include <chrono>
#include <optional>

// Where Qt would make the program a Wayland client of a compositor that
// leaves title bars to its clients (GNOME's, Weston's), and an X server is
// at hand there (Xwayland), the program is made an X client instead: the
// window manager then draws the title bar with the buttons the window asks
// for, where Qt's own Wayland title bar has a maximize button on every
// window. The X server counts as at hand only when it takes the program as
// a client (XServerAnswers); a DISPLAY left behind by one that is gone
// leaves the program a Wayland client. A platform the user chose
// (QT_QPA_PLATFORM, -platform) stands.
// Runs before the application object exists; true when it chose, and the
// caller then takes the choice back (QT_QPA_PLATFORM) once that object is
// made, so that programs started from here choose their own.
bool ChooseWindowSystem(int argc, char** argv);

// Whether the Wayland compositor that WAYLAND_DISPLAY names (wayland-0
// when unset) offers to draw its clients' title bars; nullopt when none
// answers there.
std::optional<bool> WaylandCompositorDrawsTitleBars();

// Whether the X server that DISPLAY names takes the program as a client:
// the connection is made and set up as Qt's would be (authorization
// included), then closed. False when DISPLAY is unset, nobody is there, the
// server refuses, or no answer comes within `bound` (a remote host that
// does not answer, a server that accepts and then hangs): the asking is done
// in a child process, which is then killed. Call it while the process is
// one thread (the child runs libxcb after fork).
bool XServerAnswers(std::chrono::milliseconds bound);
