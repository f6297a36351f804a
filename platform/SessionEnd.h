#pragma once
// The end of the user's session: SIGTERM and SIGHUP (what logind sends at
// log-out), delivered through a self-pipe and a QSocketNotifier, and Qt's
// commitDataRequest from an X11 session manager. Each reaches the handler on
// the main thread, through the handler guard, and the handler runs once
// however many of them arrive. Install() once, after QApplication exists.

#include <functional>

namespace SessionEnd {

// A later call only replaces the handler. When the self-pipe cannot be made
// (out of fds) the signals keep their default action and stderr says why.
void Install(std::function<void()> handler);
// Test hook: whether the handler has run.
bool HasRun();
// Test hook: forget that it ran and drop the handler (signals stay caught).
void Reset();

}  // namespace SessionEnd
