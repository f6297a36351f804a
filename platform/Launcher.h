#pragma once
#include <QString>

// Starts the configured program after the port is created, as the "open"
// verb with a hidden window would: an executable regular file is started
// directly (no shell, no arguments, detached, stdin/stdout/stderr on
// /dev/null); any other path is handed to xdg-open as its one argument.
// The path is encoded as platform/Files.h encodes file names, and a bare
// name is looked up on PATH.
// Nothing is reported: a launch that fails is silent.
void LaunchHidden(const QString& path);

// The same, but an executable is started through tolvane-lines beside the
// running program (`tolvane-lines --fallback --port linesPort -- FILE`), so
// that it has the modem lines of that port (a link path); the command runs
// it directly where it cannot serve the port (no seccomp user notification,
// no lines socket). Without the command beside the program, or with an
// empty `linesPort`, the same as LaunchHidden(path). Documents still go to
// xdg-open as they are: the program that opens them may already be running.
void LaunchHidden(const QString& path, const QString& linesPort);

// The tolvane-lines beside the running program; empty when it is not there.
QString LinesCommand();
