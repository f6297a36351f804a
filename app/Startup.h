#pragma once
// The program's start-up sequence and message loop.

#include <memory>

class TForm1;
class TForm2;

struct TStartedWindows {
    std::unique_ptr<TForm1> form1;
    std::unique_ptr<TForm2> form2;
    bool showMainForm = true;
    TStartedWindows();
    TStartedWindows(TStartedWindows&&) noexcept;
    TStartedWindows& operator=(TStartedWindows&&) noexcept;
    ~TStartedWindows();
};

// Everything before the loop: the windows, the settings, the link's address
// and port, the status texts, the idle interval, "Run minimized", "Create
// port on startup" and the autostart check. Throws when a step fails (a bad
// "Port" text, a failure while creating the port); the windows made so far
// are destroyed with the exception.
TStartedWindows StartUp();

// The session's requests (platform/SessionEnd.h): the session manager's
// save request writes the connection fields; the end of the session runs
// the main window's end-of-session handler.
void InstallSessionEnd();

// The whole program. Returns the exit code: 0 after the loop, 1 when
// start-up fails (after an error box, with the same text on stderr).
int RunTolvane(int argc, char** argv);
