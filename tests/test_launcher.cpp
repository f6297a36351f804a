// Launching the configured program: executables started directly and
// detached, other files handed to xdg-open, never through a shell.
#include "platform/ExePath.h"
#include "platform/Files.h"
#include "platform/Launcher.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Must match the fd number the recorder script checks under /proc.
constexpr int LeakFd = 42;

// Records how it was started: argument count, $0, fds 0-2, whether our
// extra fd came along, and its /proc stat line.
const char* const RecorderScript = R"(#!/bin/sh
f0=$(readlink /proc/$$/fd/0); f1=$(readlink /proc/$$/fd/1); f2=$(readlink /proc/$$/fd/2)
if [ -e /proc/$$/fd/42 ]; then leak=leaked; else leak=closed; fi
st=$(cat /proc/$$/stat)
printf '%s\n' "$#" "$0" "$f0" "$f1" "$f2" "$leak" "$st" > "$LAUNCH_OUT/run.tmp"
mv "$LAUNCH_OUT/run.tmp" "$LAUNCH_OUT/run"
)";

// Records its argument count and then each argument, one per line; the temporary name and mv mean
// a reader never sees half a record.
const char* const FakeOpener = R"(#!/bin/sh
printf '%s\n' "$#" "$@" > "$LAUNCH_OUT/open.tmp"
mv "$LAUNCH_OUT/open.tmp" "$LAUNCH_OUT/open"
)";

class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        // Spaces, quotes and shell syntax in one directory name: if any launch passed it to a
        // shell, "touch pwned" could run and TearDown would find the file.
        weird = root.filePath(QStringLiteral("a dir; touch pwned $(x) `y` 'z\""));
        // As a directory of a Latin-1 system would be named.
        notUtf8 = DecodeFileName(QFile::encodeName(root.path()) + "/caf\xe9-\xff");
        ASSERT_EQ(::mkdir(EncodeFileName(notUtf8).constData(), 0755), 0);
        bin = root.filePath(QStringLiteral("bin"));
        out = root.filePath(QStringLiteral("out"));
        for (const QString& d : {weird, bin, out})
            ASSERT_TRUE(QDir().mkpath(d));
        savedPath = qgetenv("PATH");
        // Tells the scripts where to leave their records.
        qputenv("LAUNCH_OUT", QFile::encodeName(out));
        // bin goes first on PATH, so xdg-open and bare names resolve to scripts written there; the
        // old PATH is restored in TearDown.
        qputenv("PATH", QFile::encodeName(bin) + ':' + savedPath);
        savedCwd = QDir::currentPath();
        // Relative names resolve against root, and a stray "touch pwned" would land there.
        ASSERT_TRUE(QDir::setCurrent(root.path()));
    }
    void TearDown() override
    {
        QDir::setCurrent(savedCwd);
        qputenv("PATH", savedPath);
        qunsetenv("LAUNCH_OUT");
        EXPECT_EQ(Pwned(), QString());
    }
    // By its bytes: Qt's own file classes cannot name every path here.
    static void MakeFile(const QString& path, const char* content, mode_t mode)
    {
        const QByteArray name = EncodeFileName(path);
        // Created 0600 and then chmodded, so the umask cannot strip bits from the mode asked for;
        // O_CLOEXEC keeps this fd out of programs launched meanwhile.
        const int f = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(f, 0);
        const auto size = static_cast<ssize_t>(std::strlen(content));
        ASSERT_EQ(::write(f, content, size), size);
        ::close(f);
        ASSERT_EQ(::chmod(name.constData(), mode), 0);
    }
    // The record a launched script left, split into lines.
    QStringList Record(const QString& name, int ms = 15000)
    {
        const QString file = out + QLatin1Char('/') + name;
        // A record still missing after the wait gives an empty list, which the callers' size
        // checks then report.
        if (!test::WaitUntil([&] { return QFile::exists(file); }, ms))
            return {};
        QFile f(file);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        QStringList lines = DecodeFileName(f.readAll()).split(QLatin1Char('\n'));
        // Drops the empty piece after the final newline.
        lines.removeLast();
        f.close();
        // Removed so the next launch is awaited afresh under the same name.
        f.remove();
        return lines;
    }
    // Where the shell would have run "touch pwned", if it ever saw the name.
    QString Pwned() const
    {
        // root is searched through all its subdirectories, the saved working directory only at its
        // top level.
        for (const QString& top : {root.path(), savedCwd}) {
            QDirIterator it(top, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                            top == root.path() ? QDirIterator::Subdirectories : QDirIterator::NoIteratorFlags);
            while (it.hasNext()) {
                const QString f = it.next();
                if (it.fileName() == QStringLiteral("pwned"))
                    return f;
            }
        }
        return QString();
    }

    static constexpr mode_t Exec = 0755;
    static constexpr mode_t Plain = 0644;
    QTemporaryDir root;
    QString weird, notUtf8, bin, out, savedCwd;
    QByteArray savedPath;
};

TEST_F(LauncherTest, ExecutableRunsDirectlyDetachedOnDevNull)
{
    const QString script = weird + QStringLiteral("/run me.sh");
    MakeFile(script, RecorderScript, Exec);
    const QString oddScript = notUtf8 + QStringLiteral("/run.sh");
    MakeFile(oddScript, RecorderScript, Exec);
    MakeFile(bin + QStringLiteral("/tolvane-test-tool"), RecorderScript, Exec);
    MakeFile(bin + QStringLiteral("/xdg-open"), FakeOpener, Exec);
    // An fd without close-on-exec must not reach the program.
    const int leak = ::dup2(::open("/dev/null", O_RDONLY), LeakFd);
    ASSERT_EQ(leak, LeakFd);

    const struct {
        const char* name;
        QString given, started;
    } cases[] = {
        {"absolute path", script, script},
        {"relative path", QDir(root.path()).relativeFilePath(script), script},
        {"bare name found on PATH", QStringLiteral("tolvane-test-tool"), bin + QStringLiteral("/tolvane-test-tool")},
        {"directory whose name is not UTF-8", oddScript, oddScript},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchHidden(c.given);
        const QStringList r = Record(QStringLiteral("run"));
        ASSERT_EQ(r.size(), 7) << r.join(QLatin1Char('|')).toStdString();
        EXPECT_EQ(r[0], QStringLiteral("0"));  // no arguments
        // $0 is the absolute path in every row, so relative and bare names are resolved before the
        // program starts.
        EXPECT_EQ(r[1], c.started);
        EXPECT_EQ(r[2], QStringLiteral("/dev/null"));
        EXPECT_EQ(r[3], QStringLiteral("/dev/null"));
        EXPECT_EQ(r[4], QStringLiteral("/dev/null"));
        EXPECT_EQ(r[5], QStringLiteral("closed"));
        // pid (comm) state ppid pgrp session ...
        const QString& stat = r[6];
        // comm may itself hold spaces or parentheses, so fields are counted from after the last
        // ')'; +2 skips ") ", leaving state, ppid, pgrp and session.
        const QStringList after = stat.mid(stat.lastIndexOf(QLatin1Char(')')) + 2).split(QLatin1Char(' '));
        ASSERT_GE(after.size(), 4);
        const int pid = stat.left(stat.indexOf(QLatin1Char(' '))).toInt();
        // Another parent means the program was handed off rather than kept as this process's
        // child.
        EXPECT_NE(after[1].toInt(), ::getpid()) << "still our child";
        // Session id equal to pid: the program leads a new session.
        EXPECT_EQ(after[3].toInt(), pid) << "not in a session of its own";
        EXPECT_FALSE(QFile::exists(out + QStringLiteral("/open")));
        // The middle process was reaped and the program is not ours to reap.
        int status;
        // With WNOHANG a child still running gives 0 and an unreaped one its pid; -1 with ECHILD
        // means none remain.
        EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
    ::close(LeakFd);
}

TEST_F(LauncherTest, OtherFilesGoToXdgOpenAsOneAbsolutePath)
{
    MakeFile(bin + QStringLiteral("/xdg-open"), FakeOpener, Exec);
    const QString doc = weird + QStringLiteral("/read me.txt");
    // Given relatively, it must reach xdg-open as an absolute path, which cannot be read as the -n
    // option.
    const QString dash = root.filePath(QStringLiteral("-n.txt"));
    MakeFile(doc, "text", Plain);
    MakeFile(dash, "text", Plain);
    const struct {
        const char* name;
        QString given, opened;
    } cases[] = {
        {"document", doc, doc},
        {"a name that looks like an option", QStringLiteral("-n.txt"), dash},
        {"directory", weird, weird},
        {"directory whose name is not UTF-8", notUtf8, notUtf8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchHidden(c.given);
        // "1" first: exactly one argument, however many spaces the path holds.
        EXPECT_EQ(Record(QStringLiteral("open")), (QStringList{QStringLiteral("1"), c.opened}));
    }
}

TEST_F(LauncherTest, NothingHappensWhenThereIsNothingToStart)
{
    MakeFile(bin + QStringLiteral("/xdg-open"), FakeOpener, Exec);
    LaunchHidden(QString());
    LaunchHidden(root.filePath(QStringLiteral("missing")));
    // An empty name, a missing path and a name not on PATH: none of them should leave a record.
    LaunchHidden(QStringLiteral("no-such-tool-anywhere"));
    // Without xdg-open a document is left alone.
    ASSERT_TRUE(QFile::remove(bin + QStringLiteral("/xdg-open")));
    // PATH is only bin now, so no other xdg-open can be found; TearDown restores it.
    qputenv("PATH", QFile::encodeName(bin));
    MakeFile(root.filePath(QStringLiteral("doc.txt")), "text", Plain);
    LaunchHidden(root.filePath(QStringLiteral("doc.txt")));
    // Half a second for any stray launch to write before the directory is checked.
    test::Pump(500);
    EXPECT_EQ(QDir(out).entryList(QDir::Files), QStringList());
}

TEST_F(LauncherTest, ThroughTheLinesCommandWhenItIsBesideTheProgram)
{
    const QString script = weird + QStringLiteral("/run me.sh");
    MakeFile(script, RecorderScript, Exec);
    MakeFile(bin + QStringLiteral("/xdg-open"), FakeOpener, Exec);
    const QString port = weird + QStringLiteral("/COM 3");
    // A stand-in for the command: records its arguments, then runs the program.
    const QString home = root.filePath(QStringLiteral("home"));
    ASSERT_TRUE(QDir().mkpath(home));
    // Writes its arguments to "lines", drops the first four (--fallback, --port, the port, --) and
    // runs what remains, so "run" still appears.
    MakeFile(home + QStringLiteral("/tolvane-lines"),
             "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$LAUNCH_OUT/lines\"\nshift 4\nexec \"$@\"\n", Exec);
    // Points the executable directory at home, where tolvane-lines now sits.
    SetExecutableDirForTests(home);
    LaunchHidden(script, port);
    EXPECT_EQ(Record(QStringLiteral("lines")),
              (QStringList{QStringLiteral("--fallback"), QStringLiteral("--port"), port, QStringLiteral("--"), script}));
    EXPECT_EQ(Record(QStringLiteral("run")).value(1), script);
    // A document is opened as it is, and without a port the program starts directly.
    const QString doc = root.filePath(QStringLiteral("doc.txt"));
    MakeFile(doc, "text", Plain);
    LaunchHidden(doc, port);
    EXPECT_EQ(Record(QStringLiteral("open")), (QStringList{QStringLiteral("1"), doc}));
    LaunchHidden(script, QString());
    EXPECT_EQ(Record(QStringLiteral("run")).value(1), script);
    // Without the command beside the program: directly.
    SetExecutableDirForTests(root.filePath(QStringLiteral("nowhere")));
    LaunchHidden(script, port);
    EXPECT_EQ(Record(QStringLiteral("run")).value(1), script);
    test::Pump(200);
    // No "lines" record: the command was not used.
    EXPECT_FALSE(QFile::exists(out + QStringLiteral("/lines")));
    // Every check since the override is an EXPECT, so this reset is reached even when one of them
    // fails.
    SetExecutableDirForTests(QString());
}

}  // namespace
