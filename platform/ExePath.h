#pragma once
#include <QString>

// The running executable's full path, links resolved (/proc/self/exe) and
// decoded as platform/Files.h decodes file names; empty when the system
// cannot tell (no /proc).
QString ExecutablePath();
// Its directory; settings.ini lives there.
QString ExecutableDir();
// ExecutableDir() + "/settings.ini".
QString SettingsFilePath();

// Tests run the windows in-process: this points ExecutableDir() at their
// scratch directory instead (an empty dir restores the real one).
void SetExecutableDirForTests(const QString& dir);
