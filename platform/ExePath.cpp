#include "platform/ExePath.h"

#include "platform/Files.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

QString ExecutablePath()
{
    std::vector<char> buf(4096);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0)
            return QString();
        if (static_cast<size_t>(n) < buf.size()) {
            QByteArray path(buf.data(), n);
            // A binary replaced while running (a rebuild) shows as "<path> (deleted)";
            // the path itself is what a new start would use.
            constexpr char deleted[] = " (deleted)";
            struct stat st;
            if (path.endsWith(deleted) && ::stat(path.constData(), &st) != 0)
                path.chop(sizeof deleted - 1);
            return DecodeFileName(path);
        }
        buf.resize(buf.size() * 2);
    }
}

namespace {
// At namespace scope, so that it outlives whatever runs at exit.
QString dirForTests;
}  // namespace

void SetExecutableDirForTests(const QString& dir) { dirForTests = dir; }

QString ExecutableDir()
{
    if (!dirForTests.isEmpty())
        return dirForTests;
    const QString path = ExecutablePath();
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QString();
    return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

QString SettingsFilePath()
{
    QString dir = ExecutableDir();
    if (!dir.isEmpty() && !dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    return dir + QStringLiteral("settings.ini");
}
