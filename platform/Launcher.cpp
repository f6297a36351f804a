#include "platform/Launcher.h"

#include "platform/ExePath.h"
#include "platform/Fd.h"
#include "platform/Files.h"

#include <QByteArrayList>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// Starts argv[0] with the given arguments as a grandchild in its own
// session: the middle process exits at once and is reaped here, so the
// program is neither our zombie nor tied to our session. Between fork and
// exec only async-signal-safe calls are made (we have threads).
void SpawnDetached(const std::vector<QByteArray>& args)
{
    std::vector<char*> argv;
    for (const QByteArray& a : args)
        argv.push_back(const_cast<char*>(a.constData()));
    argv.push_back(nullptr);

    const pid_t middle = ::fork();
    if (middle < 0)
        return;
    if (middle == 0) {
        const pid_t child = ::fork();
        if (child != 0)
            ::_exit(0);
        ::setsid();
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            ::sigaction(sig, &dfl, nullptr);  // fails harmlessly for KILL, STOP and gaps
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0)
            ::_exit(127);
        for (int fd = 0; fd < 3; ++fd)
            if (null != fd && ::dup2(null, fd) < 0)
                ::_exit(127);
        ::close_range(3, ~0u, 0);
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    int status;
    fd::RetryEintr([&] { return ::waitpid(middle, &status, 0); });
}

bool IsExecutableFile(const QByteArray& path)
{
    struct stat st;
    return ::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode)
           && ::faccessat(AT_FDCWD, path.constData(), X_OK, AT_EACCESS) == 0;
}

// A command's file on PATH (the system's default path when PATH is unset),
// as bytes: directories whose names are not UTF-8 are searched as well.
// Empty entries, the current directory of old, are skipped.
QByteArray FindOnPath(const QByteArray& name)
{
    QByteArray path = qgetenv("PATH");
    if (path.isNull()) {
        char buf[1024];
        const size_t n = ::confstr(_CS_PATH, buf, sizeof buf);
        path = n > 0 && n <= sizeof buf ? QByteArray(buf) : QByteArray("/usr/bin:/bin");
    }
    for (const QByteArray& dir : path.split(':')) {
        if (dir.isEmpty())
            continue;
        const QByteArray candidate = dir + '/' + name;
        if (IsExecutableFile(candidate))
            return candidate;
    }
    return {};
}

// Empty stays empty.
QByteArray Absolute(const QByteArray& path)
{
    if (path.isEmpty() || path.startsWith('/'))
        return path;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd))
        return {};
    return QByteArray(cwd) + '/' + path;
}

bool Exists(const QByteArray& path)
{
    struct stat st;
    return ::stat(path.constData(), &st) == 0;
}

}  // namespace

void LaunchHidden(const QString& path) { LaunchHidden(path, QString()); }

QString LinesCommand()
{
    const QString dir = ExecutableDir();
    if (dir.isEmpty())
        return {};
    const QString command = dir + QStringLiteral("/tolvane-lines");
    return IsExecutableFile(EncodeFileName(command)) ? command : QString();
}

void LaunchHidden(const QString& path, const QString& linesPort)
{
    if (path.isEmpty())
        return;
    QByteArray file = EncodeFileName(path);
    // A bare name that is no file here is looked up the way a command is.
    if (!Exists(file) && !file.contains('/'))
        file = FindOnPath(file);
    // Absolute, so that no path can pass for an option of xdg-open.
    file = Absolute(file);
    if (file.isEmpty() || !Exists(file))
        return;
    if (IsExecutableFile(file)) {
        const QString lines = linesPort.isEmpty() ? QString() : LinesCommand();
        if (lines.isEmpty())
            SpawnDetached({file});
        else
            SpawnDetached({EncodeFileName(lines), "--fallback", "--port", EncodeFileName(linesPort), "--", file});
        return;
    }
    const QByteArray opener = Absolute(FindOnPath("xdg-open"));
    if (!opener.isEmpty())
        SpawnDetached({opener, file});
}
