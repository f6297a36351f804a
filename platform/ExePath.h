#pragma once
#include <QString>

// The running executable's full path, links resolved (/proc/self/exe).
QString ExecutablePath();
// Its directory; settings.ini lives there.
QString ExecutableDir();
// ExecutableDir() + "/settings.ini".
QString SettingsFilePath();
