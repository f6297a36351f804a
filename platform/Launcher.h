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
