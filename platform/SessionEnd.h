#pragma once
// The user's session, as it reaches the program.
//
// - Qt's commitDataRequest (an X11 session manager asks its clients to save)
//   comes for a checkpoint as well as at log-out: it runs `save`, and the
//   program goes on. It runs each time it comes.
// - The end of the session runs `end` and then ends the program, always:
//   SIGTERM and SIGHUP (what logind sends at log-out) and SIGINT (Ctrl+C in
//   a terminal), delivered through a self-pipe and a QSocketNotifier (a
//   signal that comes before the event loop runs is handled once it does);
//   and, after CatchExit(), the loss of the display, which Qt answers by
//   calling exit() from inside the event loop: an exit() while the
//   application object lives and no end was asked for runs `end` there, and
//   the process then ends with exit code 0. `end` runs once, however many of
//   these come.
//
// Both run on the main thread. Neither shows a box (nobody may be there to
// answer it, and the session manager waits): an exception that escapes
// either is written to stderr; after `end` the program ends all the same.
// Install() once, after QApplication and the application object exist.

#include <functional>

namespace SessionEnd {

struct THandlers {
    std::function<void()> save;
    std::function<void()> end;
};

// A later call only replaces the handlers. When the self-pipe cannot be made
// (out of fds) the signals keep their default action and stderr says why.
void Install(THandlers handlers);
// Makes an exit() an end of the session, from now on. Call it once
// start-up is done: `end` may use nothing made after this call, as such
// things may already be destroyed when exit() comes to the hook.
void CatchExit();

// Test hook: whether `end` has run.
bool HasEnded();
// Test hook: forget that it ran and drop the handlers (signals stay caught).
void Reset();

}  // namespace SessionEnd
