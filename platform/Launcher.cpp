#include "platform/Launcher.h"

#include "platform/Fd.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>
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

}  // namespace

void LaunchHidden(const QString& path)
{
    if (path.isEmpty())
        return;
    QFileInfo info(path);
    // A bare name that is no file here is looked up the way a command is.
    if (!info.exists() && !path.contains(QLatin1Char('/'))) {
        const QString found = QStandardPaths::findExecutable(path);
        if (found.isEmpty())
            return;
        info = QFileInfo(found);
    }
    if (!info.exists())
        return;
    // Absolute, so that no path can pass for an option of xdg-open.
    const QByteArray file = QFile::encodeName(info.absoluteFilePath());
    if (IsExecutableFile(file)) {
        SpawnDetached({file});
        return;
    }
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (!opener.isEmpty())
        SpawnDetached({QFile::encodeName(opener), file});
}
