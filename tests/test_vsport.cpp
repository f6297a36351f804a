// The virtual serial port control against real clients: open(2) on the
// link, pyserial in a python3 process, socat pty pairs, and another copy of
// this test binary acting as a second running program.
#include "port/VSPortLib_TLB.h"
#include "support/Peers.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <utility>

namespace {

using test::PtyClient;

// Converts a path or value to the local 8-bit file name encoding, as POSIX calls such as symlink,
// chmod and stat and the environment take it.
QByteArray Enc(const QString& s) { return QFile::encodeName(s); }

// CPU time this process used while a sleeping event loop ran for ms: a
// notifier that fires for a state nobody handles shows as a busy loop.
// (test::Pump polls, so it cannot show that.)
qint64 CpuMsWhilePumping(int ms)
{
    // CLOCK_PROCESS_CPUTIME_ID counts the CPU time of every thread of this process, so the port's
    // own work inside the loop is counted too.
    timespec a {}, b {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
    // The loop blocks in its poll until the single-shot timer quits it, so any CPU time spent
    // meanwhile comes from notifiers and handlers that woke it.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
    // The nanosecond difference may be negative: from 1.9 s to 2.1 s gives 1000 + (100000000 -
    // 900000000) / 1000000 = 1000 - 800 = 200 ms.
    return (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
}

// A terminal of this test's own, as another program's shell holds one:
// the master and the slave, in the settings a new pty has (canonical, echo).
class Terminal {
public:
    // The slave is opened only when posix_openpt, grantpt, unlockpt and ptsname_r all succeed;
    // O_NOCTTY keeps either side from becoming the test's controlling terminal.
    Terminal()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[64];
        // The chain stops at the first failure, leaving name_ empty and slave_ at -1, which IsOpen
        // then reports as false.
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0 && ::ptsname_r(master_, name, sizeof name) == 0) {
            name_ = QString::fromLocal8Bit(name);
            slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        }
    }
    // Closes the slave before the master; descriptors still at -1 are skipped.
    ~Terminal()
    {
        for (int fd : {slave_, master_})
            if (fd >= 0)
                ::close(fd);
    }
    // The object owns two descriptors, so a copy would close them a second time.
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    bool IsOpen() const { return slave_ >= 0; }
    const QString& Name() const { return name_; }
    // The number at the end of the slave path, e.g. "/dev/pts/12" gives 12; an empty name gives 0.
    int Number() const { return name_.section(QLatin1Char('/'), -1).toInt(); }
    int Slave() const { return slave_; }

private:
    // -1 marks a descriptor that was never opened.
    int master_ = -1, slave_ = -1;
    QString name_;
};

// The first interpreter able to import pyserial: the absolute path first, then python3 found
// through PATH.
QString PythonWithSerial()
{
    // QProcess::execute returns the exit code, or a negative value when the interpreter cannot
    // start or crashes, so only a successful import counts.
    for (const QString& py : {QStringLiteral("/usr/bin/python3"), QStringLiteral("python3")})
        if (QProcess::execute(py, {QStringLiteral("-c"), QStringLiteral("import serial")}) == 0)
            return py;
    // An empty string means no usable interpreter; callers turn that into a failed assertion.
    return {};
}

}  // namespace

// Each test gets a fresh runtime directory, one port with recording handlers, and any helper
// processes it started, which TearDown ends.
class VSPort : public ::testing::Test {
public:
    // XDG_RUNTIME_DIR is pointed at the temporary directory before the port exists, so the port
    // directory and its links stay inside this test's directory.
    void SetUp() override
    {
        ASSERT_TRUE(runtime.isValid());
        qputenv("XDG_RUNTIME_DIR", Enc(runtime.path()));
        port = std::make_unique<TVSPortAx>();
        // Every open and close event is appended in order; tests compare the whole sequence
        // against the sessions they expect.
        port->OnOpenClose = [this](TObject*, WordBool opened) { opens.push_back(opened); };
        // rxAnnounced sums the counts the port announces, and maxHeld keeps the largest HeldCount
        // seen at any announcement, for checking the read bound.
        port->OnRxChar = [this](TObject*, std::int32_t n) {
            rxAnnounced += n;
            maxHeld = std::max(maxHeld, port->HeldCount());
        };
        // Counts OnTxDrained events; the large write test expects exactly one.
        port->OnTxDrained = [this](TObject*) { ++drained; };
    }

    // The port goes first, so its link is removed before the helpers are asked to end.
    void TearDown() override
    {
        port.reset();
        // Closing stdin ends a "hold" helper's read loop; one that has not finished within 10 s is
        // killed.
        for (auto& h : helpers) {
            h->closeWriteChannel();
            if (!h->waitForFinished(10000))
                h->kill();
        }
    }

    // The directory the port's links are created in, as the port derives it from the environment.
    QString Dir() const { return TVSPortAx::PortDirectory(); }

    // A scratch path outside the port directory, its directory made.
    QString Scratch(const QString& leaf) const
    {
        // The scratch directory is under the runtime directory; mkpath also succeeds when it
        // already exists.
        const QString dir = runtime.path() + QStringLiteral("/scratch");
        EXPECT_TRUE(QDir().mkpath(dir));
        return dir + QLatin1Char('/') + leaf;
    }

    // A link of another program's at a scratch path.
    QString ForeignLink(const char* target, const QString& leaf) const
    {
        // The link is made directly with symlink, not by the port, so the port has no record of
        // it.
        const QString link = Scratch(leaf);
        EXPECT_EQ(::symlink(target, Enc(link).constData()), 0);
        return link;
    }

    // Everything the application wrote, until n bytes came or ms passed.
    QByteArray Collect(qsizetype n, int ms = 20000) { return test::CollectFrom(*port, n, ms); }

    // Another copy of this program: this binary re-run as HelperProcess.Run,
    // which creates the port `name` and holds it ("hold") or dies at once
    // without cleaning up ("crash"). Returns the helper's slave path.
    QString StartHelper(const char* mode, const QString& name)
    {
        // The helper inherits the system environment plus its mode, the port name, and this test's
        // runtime directory, so both copies share one port directory.
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TOLVANE_VSPORT_HELPER"), QString::fromLatin1(mode));
        env.insert(QStringLiteral("TOLVANE_VSPORT_NAME"), name);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        p->setProcessEnvironment(env);
        // The filter makes the re-run binary execute HelperProcess.Run alone.
        p->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=HelperProcess.Run")});
        QString out;
        // Matches the line the helper prints once CreatePort has succeeded; the capture is the
        // slave path.
        static const QRegularExpression ready(QStringLiteral("ready (\\S+)\n"));
        QRegularExpressionMatch m;
        // Output is accumulated because it can arrive in pieces; polling stops at the ready line
        // or when the helper has exited, e.g. with code 3 after a failed CreatePort.
        test::WaitUntil([&] {
            out += QString::fromLocal8Bit(p->readAllStandardOutput());
            m = ready.match(out);
            return m.hasMatch() || p->state() == QProcess::NotRunning;
        }, 20000);
        // A crashing helper is waited for, so its link is already stale when the test goes on.
        if (std::string(mode) == "crash")
            p->waitForFinished(10000);
        // Kept so that TearDown can close its stdin and wait for it.
        helpers.push_back(std::move(p));
        // Without a ready line within 20 s the result is empty, which callers assert against.
        return m.hasMatch() ? m.captured(1) : QString();
    }

    // An application that opens `slave` unprivileged (so that the lock
    // applies to others: root opens the slave whatever the lock), locks it
    // with TIOCEXCL, and closes it once its stdin closes. Blocks until the
    // lock is set, without running the loop; false when it failed.
    static bool StartLocker(QProcess& locker, const QString& slave)
    {
        // The slave is made world-readable and writable so that the unprivileged uid the script
        // drops to can open it.
        EXPECT_EQ(::chmod(Enc(slave).constData(), 0666), 0);
        // When run as root the script switches gid and uid to test::UnprivilegedUid before
        // opening, sets TIOCEXCL, reports "locked", and keeps the descriptor until stdin reaches
        // end of file.
        locker.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral(R"(
import fcntl, os, sys, termios
if os.geteuid() == 0:
    os.setgid(%1)
    os.setuid(%1)
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
fcntl.ioctl(fd, termios.TIOCEXCL)
print("locked", flush=True)
sys.stdin.read()
os.close(fd)
)").arg(test::UnprivilegedUid), slave});
        // Waits until a whole line is buffered; waitForReadyRead returns false on timeout or exit,
        // which ends the loop.
        while (!locker.canReadLine() && locker.waitForReadyRead(20000)) {
        }
        // A Python error or an early exit leaves no "locked" line, so the result is false.
        return locker.readLine() == "locked\n";
    }

    // Whether an unprivileged application can open `slave` now.
    static bool OthersMayOpen(const QString& slave)
    {
        // The open is attempted while `user` is in scope; the client's descriptor closes as the
        // function returns.
        test::AsUnprivileged user;
        return PtyClient(slave).IsOpen();
    }

    // A fresh temporary directory per test, removed when the fixture is destroyed.
    QTemporaryDir runtime;
    std::unique_ptr<TVSPortAx> port;
    // WTrue for each open the port reports, WFalse for each close, in order.
    std::vector<WordBool> opens;
    qint64 rxAnnounced = 0;
    qint64 maxHeld = 0;
    int drained = 0;
    std::vector<std::unique_ptr<QProcess>> helpers;
};

// Runs only as the helper process of StartHelper.
TEST(HelperProcess, Run)
{
    // Only StartHelper sets this variable, so in an ordinary run the test is reported as skipped.
    const QByteArray mode = qgetenv("TOLVANE_VSPORT_HELPER");
    if (mode.isEmpty())
        GTEST_SKIP() << "the second program copy for the VSPort tests";
    TVSPortAx port;
    // Exits with code 3 and without ready output when the port cannot be created, which
    // StartHelper sees as an exit without a match.
    if (!port.CreatePort(QString::fromLocal8Bit(qgetenv("TOLVANE_VSPORT_NAME"))))
        std::_Exit(3);
    // stdout is a pipe here and fully buffered, so the line is flushed for the parent to see at
    // once.
    std::printf("ready %s\n", qPrintable(port.SlavePath()));
    std::fflush(stdout);
    // _Exit skips the port's destructor, so the link is left behind for the stale-link cases.
    if (mode == "crash")
        std::_Exit(0);
    char c;
    // Holds the port until stdin reaches end of file or fails; returning then runs the destructor,
    // which removes the link.
    while (::read(0, &c, 1) > 0) {
    }
}

// One name case: how to build the situation, and whether CreatePort is expected to succeed there.
struct NameCase {
    const char* label;
    QString (*prepare)(VSPort&);  // makes the situation, returns the name
    // The expected result of CreatePort for the prepared name.
    bool created;
};

// Makes gtest print the label instead of the struct's raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class VSPortName : public VSPort, public ::testing::WithParamInterface<NameCase> {};

// Checks CreatePort's result, the link it makes and its removal for accepted names, and for
// refused names that nothing at the path changed.
TEST_P(VSPortName, CreatesOnlyWhereItMay)
{
    const NameCase& c = GetParam();
    const QString name = c.prepare(*this);
    const QString path = TVSPortAx::PortPath(name);
    // The target and size before the call, compared afterwards so that a refused call is seen to
    // have left the path alone; -1 stands for no file.
    QFileInfo before(path);
    const QString targetBefore = before.isSymLink() ? before.symLinkTarget() : QString();
    const qint64 sizeBefore = before.exists() ? before.size() : -1;

    EXPECT_EQ(port->CreatePort(name), c.created ? WTrue : WFalse);
    if (c.created) {
        EXPECT_EQ(port->PortExists(), WTrue);
        EXPECT_EQ(port->CurrentPath(), path);
        EXPECT_TRUE(port->SlavePath().startsWith(QStringLiteral("/dev/pts/")));
        // The link points straight at the slave it reports.
        EXPECT_EQ(QFileInfo(path).symLinkTarget(), port->SlavePath());
        // Opening through the link must reach a terminal device.
        EXPECT_TRUE(::isatty(PtyClient(path).Fd()));
        EXPECT_EQ(port->DeletePort(), WTrue);
        EXPECT_FALSE(QFileInfo(path).isSymLink()) << "DeletePort removes the link";
    } else {
        EXPECT_EQ(port->PortExists(), WFalse);
        EXPECT_EQ(port->CurrentPath(), QString());
        // Names the port will not map to a path, such as relative ones, give an empty path,
        // leaving nothing to compare.
        if (!path.isEmpty()) {
            QFileInfo after(path);
            EXPECT_EQ(after.isSymLink() ? after.symLinkTarget() : QString(), targetBefore) << "left as it was";
            EXPECT_EQ(after.exists() ? after.size() : -1, sizeBefore);
        }
    }
}

// Plain names and absolute paths are accepted; a crashed copy's stale link may be replaced, while
// a link held by a running copy, foreign links, files, directories and malformed names are
// refused.
INSTANTIATE_TEST_SUITE_P(
    Names, VSPortName,
    ::testing::Values(
        NameCase {"PlainName", [](VSPort&) { return QStringLiteral("COM3"); }, true},
        NameCase {"AbsolutePath", [](VSPort& t) { return t.Scratch(QStringLiteral("ttyV0")); }, true},
        NameCase {"RelativePath", [](VSPort&) { return QStringLiteral("sub/COM3"); }, false},
        NameCase {"Empty", [](VSPort&) { return QString(); }, false},
        NameCase {"Dot", [](VSPort&) { return QStringLiteral("."); }, false},
        NameCase {"DotDot", [](VSPort&) { return QStringLiteral(".."); }, false},
        NameCase {"NulInside", [](VSPort&) { return QString::fromLatin1("CO\0M3", 5); }, false},
        NameCase {"Of4096Characters", [](VSPort&) { return QString(4096, QLatin1Char('x')); }, false},
        NameCase {"MissingDirectory", [](VSPort& t) { return t.Scratch(QStringLiteral("no/such/dir/COM1")); }, false},
        NameCase {"RegularFile", [](VSPort& t) {
                      // The file gets content ("keep me", 7 bytes) so that any overwrite shows as
                      // a change of size.
                      QFile f(t.Scratch(QStringLiteral("file")));
                      EXPECT_TRUE(f.open(QIODevice::WriteOnly));
                      f.write("keep me");
                      return f.fileName();
                  }, false},
        NameCase {"Directory", [](VSPort& t) {
                      // An existing directory at the name; mkpath returns early since it is there.
                      const QString dir = t.Scratch(QStringLiteral("dir"));
                      QDir().mkpath(dir);
                      return dir;
                  }, false},
        NameCase {"ForeignLink", [](VSPort& t) { return t.ForeignLink("/dev/null", QStringLiteral("foreign")); }, false},
        NameCase {"ForeignLinkToAPty", [](VSPort& t) { return t.ForeignLink("/dev/pts/0", QStringLiteral("foreignpts")); }, false},
        NameCase {"HeldByAnotherRunningCopy", [](VSPort& t) {
                      // A running helper keeps COM8 for the whole test; TearDown ends it.
                      EXPECT_FALSE(t.StartHelper("hold", QStringLiteral("COM8")).isEmpty());
                      return QStringLiteral("COM8");
                  }, false},
        NameCase {"StaleLinkOfOurs", [](VSPort& t) {
                      // The helper exits right after creating COM7, leaving its link behind.
                      EXPECT_FALSE(t.StartHelper("crash", QStringLiteral("COM7")).isEmpty());
                      return QStringLiteral("COM7");
                  }, true}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

// Paths join the port directory and the name; a name with a slash gives no path.
TEST_F(VSPort, PortDirectoryAndPaths)
{
    EXPECT_EQ(TVSPortAx::PortPath(QStringLiteral("COM3")), Dir() + QStringLiteral("/COM3"));
    EXPECT_EQ(TVSPortAx::PortPath(QStringLiteral("a/b")), QString());
    // Without XDG_RUNTIME_DIR the directory is Qt's runtime location plus "/tolvane"; the variable
    // is restored before CreatePort so the port stays inside the test's directory.
    qunsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(TVSPortAx::PortDirectory(), QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QStringLiteral("/tolvane"));
    qputenv("XDG_RUNTIME_DIR", Enc(runtime.path()));
    ASSERT_EQ(port->CreatePort(QStringLiteral("COM3")), WTrue);
    struct stat st {};
    ASSERT_EQ(::stat(Enc(Dir()).constData(), &st), 0);
    // Only the permission bits are compared: the directory must be owner-only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(VSPort, OpenCloseEventsAndFreshPortAfterLastClose)
{
    ASSERT_EQ(port->CreatePort(QStringLiteral("COM3")), WTrue);
    const QString link = port->CurrentPath();
    // A port holds one link at a time; creating or attaching a second is refused while the first
    // exists.
    EXPECT_EQ(port->CreatePort(QStringLiteral("COM4")), WFalse) << "one port at a time";
    EXPECT_EQ(port->AttachPort(link), WFalse);
    EXPECT_EQ(port->PortInUse(), WFalse);
    // WriteStr returns 0 while no application holds the port.
    EXPECT_EQ(port->WriteStr(QStringLiteral("nobody listens")), 0);

    // Raw 8N1, echo off, as an application finds it.
    {
        // The probe's open and close are the two events waited for below.
        PtyClient probe(link);
        termios t {};
        ASSERT_EQ(::tcgetattr(probe.Fd(), &t), 0);
        // Echo, canonical mode and signal characters off; eight data bits, no parity, one stop
        // bit; reads return after one byte with no timer.
        EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), 0u);
        EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), tcflag_t(CS8));
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 0);
    }
    ASSERT_TRUE(test::WaitUntil([&] { return opens.size() == 2; }));
    opens.clear();

    // Two applications that open it before the port has noticed either.
    const QString slave = port->SlavePath();
    {
        // a opens the slave directly and b goes through the link, both before the loop runs, so
        // the port sees a single open.
        PtyClient a(slave), b(link);
        ASSERT_TRUE(a.IsOpen() && b.IsOpen());
        ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WTrue; }));
        EXPECT_EQ(opens, std::vector<WordBool>{WTrue});
        a.Close();
        test::Pump(300);
        EXPECT_EQ(port->PortInUse(), WTrue) << "b still holds it";
        // All 24 characters are accepted while b holds the port; the next session must not receive
        // them.
        EXPECT_EQ(port->WriteStr(QStringLiteral("stale bytes nobody reads")), 24);
        test::Pump(200);
    }
    ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WFalse; }));
    EXPECT_EQ(opens, (std::vector<WordBool>{WTrue, WFalse}));
    // After the last close writing is refused again.
    EXPECT_EQ(port->WriteStr(QStringLiteral("while closed")), 0);

    // The same pty behind the same link, and none of the bytes sent before.
    EXPECT_EQ(port->SlavePath(), slave);
    EXPECT_EQ(QFileInfo(link).symLinkTarget(), slave);
    {
        PtyClient c(link);
        ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WTrue; }));
        // A 500 ms read timeout finds nothing of the earlier session's bytes.
        EXPECT_EQ(c.Read(1, 500), QByteArray());
    }
    ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WFalse; }));
    // Under 250 ms of CPU over one second of idle loop.
    EXPECT_LT(CpuMsWhilePumping(1000), 250) << "an idle port must not wake the loop";

    // Bytes the application wrote just before it closed still arrive.
    {
        // d writes and closes before the port reads; the bytes must arrive anyway.
        PtyClient d(link);
        ASSERT_TRUE(d.Write("last words"));
    }
    EXPECT_EQ(Collect(10), QByteArray("last words"));

    EXPECT_EQ(port->DeletePort(), WTrue);
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    EXPECT_EQ(port->PortExists(), WFalse);
    // A second DeletePort finds no port and returns WFalse.
    EXPECT_EQ(port->DeletePort(), WFalse);
    EXPECT_EQ(port->CurrentPath(), QString());

    // A second port object, destroyed without DeletePort, so that only its destructor can remove
    // the link.
    auto other = std::make_unique<TVSPortAx>();
    ASSERT_EQ(other->CreatePort(QStringLiteral("COM5")), WTrue);
    const QString otherLink = other->CurrentPath();
    EXPECT_TRUE(QFileInfo(otherLink).isSymLink());
    other.reset();
    EXPECT_FALSE(QFileInfo(otherLink).isSymLink()) << "the destructor removes the link";
}

// Two applications at once, whose opens or closes come to the port before
// it reads either: the kernel then merges the two alike events into one, and
// the port must still keep one session while either holds it, carry what
// each writes and is sent, and leave the next application neither bytes nor
// a lock of theirs. "Together": before the port reads either; else the port
// reads each on its own.
struct TwoHolders {
    const char* label;
    // Both open before the port has seen a's open.
    bool opensTogether;
    // Both close before the port has seen either close.
    bool closesTogether;
    // Which one closes first; ignored when both close together.
    bool firstClosesFirst;  // when they close apart
};

void PrintTo(const TwoHolders& c, std::ostream* os) { *os << c.label; }

class VSPortTwoHolders : public VSPort, public ::testing::WithParamInterface<TwoHolders> {};

TEST_P(VSPortTwoHolders, KeepOneSessionWhileEitherHoldsThePort)
{
    const TwoHolders& c = GetParam();
    ASSERT_EQ(port->CreatePort(QStringLiteral("COM3")), WTrue);
    const QString slave = port->SlavePath();
    PtyClient a(slave);
    // Opening apart: b opens only once the port already counts a as holding.
    if (!c.opensTogether) {
        ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WTrue; }));
    }
    PtyClient b(slave);
    ASSERT_TRUE(a.IsOpen() && b.IsOpen());
    ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WTrue; }));
    // Extra time for any second open event to show; the sequence must still hold a single WTrue.
    test::Pump(100);
    EXPECT_EQ(opens, std::vector<WordBool>{WTrue});

    if (!c.closesTogether) {
        // first and other are references to a and b chosen by the case, so the same code covers
        // both orders.
        PtyClient& first = c.firstClosesFirst ? a : b;
        PtyClient& other = c.firstClosesFirst ? b : a;
        first.Close();
        test::Pump(300);
        EXPECT_EQ(port->PortInUse(), WTrue) << "one still holds it";
        EXPECT_EQ(opens, std::vector<WordBool>{WTrue});
        // The remaining holder still exchanges data in both directions.
        ASSERT_TRUE(other.Write("still here"));
        EXPECT_EQ(Collect(10), QByteArray("still here"));
        EXPECT_EQ(port->WriteStr(QStringLiteral("to you")), 6);
        EXPECT_EQ(other.Read(6), QByteArray("to you"));
        // Accepted but never read; the next session must not see these bytes.
        EXPECT_EQ(port->WriteStr(QStringLiteral("never read")), 10);
        test::Pump(100);
        // Written just before the final close, so it has to arrive after that close.
        ASSERT_TRUE(other.Write("last"));
        other.Close();
    } else {
        EXPECT_EQ(port->WriteStr(QStringLiteral("never read")), 10);
        test::Pump(100);
        ASSERT_TRUE(a.Write("last"));
        a.Close();
        b.Close();
    }
    ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WFalse; }));
    // Collect can hand back earlier bytes of the session as well, hence endsWith.
    EXPECT_TRUE(Collect(4).endsWith("last"));
    EXPECT_EQ(opens, (std::vector<WordBool>{WTrue, WFalse}));

    // The next session goes through the link.
    PtyClient next(port->CurrentPath());
    ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WTrue; }));
    EXPECT_EQ(next.Read(1, 300), QByteArray()) << "nothing of the session before";
    next.Close();
    ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WFalse; }));
    // Two sessions in all: both holders as one, then next.
    EXPECT_EQ(opens, (std::vector<WordBool>{WTrue, WFalse, WTrue, WFalse}));
    EXPECT_EQ(port->SlavePath(), slave);
    // A tighter bound, 150 ms CPU over 500 ms idle.
    EXPECT_LT(CpuMsWhilePumping(500), 150) << "an idle port must not wake the loop";
}

// The cases cover opening together with either close order, closing together, and both together.
INSTANTIATE_TEST_SUITE_P(
    Orders, VSPortTwoHolders,
    ::testing::Values(TwoHolders {"OpensTogetherFirstClosesFirst", true, false, true},
                      TwoHolders {"OpensTogetherSecondClosesFirst", true, false, false},
                      TwoHolders {"ClosesTogether", false, true, true},
                      TwoHolders {"OpensAndClosesTogether", true, true, true}),
    [](const ::testing::TestParamInfo<TwoHolders>& info) { return std::string(info.param.label); });

// Open, write 5 bytes, read their echo, close: round after round with no
// pause, by pyserial and by a plain os.open client.
class VSPortReopen : public VSPort, public ::testing::WithParamInterface<const char*> {};

TEST_P(VSPortReopen, EveryRoundGetsItsEchoIntact)
{
    // Both clients run under this interpreter, so pyserial is required for the os client as well.
    const QString py = PythonWithSerial();
    ASSERT_FALSE(py.isEmpty()) << "python3 with pyserial (python3-serial)";
    ASSERT_EQ(port->CreatePort(QStringLiteral("COM3")), WTrue);
    // The echo comes back from the event loop, as a device's answer does.
    port->OnRxChar = [this](TObject*, std::int32_t) {
        // Everything read so far is written back at once.
        QTimer::singleShot(1, port.get(), [this] { port->WriteStr(port->ReadStr()); });
    };
    constexpr int Rounds = 200;
    QProcess client;
    // The script takes the client kind, the link and the round count.
    client.start(py, {QStringLiteral(TOLVANE_SOURCE_DIR "/tests/support/reopen_client.py"), QString::fromLatin1(GetParam()),
                      port->CurrentPath(), QString::number(Rounds)});
    // Up to 240 s for the 200 rounds.
    ASSERT_TRUE(test::WaitUntil([&] { return client.state() == QProcess::NotRunning; }, 240000));
    // On failure the client's stdout and stderr are shown.
    EXPECT_EQ(client.exitCode(), 0) << client.readAllStandardOutput().constData() << client.readAllStandardError().constData();

    // 200 rounds give 400 entries alternating WTrue and WFalse.
    std::vector<WordBool> sessions;
    for (int i = 0; i < Rounds; ++i)
        sessions.insert(sessions.end(), {WTrue, WFalse});
    // Waits for at least as many events, so any extra ones also fail the comparison.
    EXPECT_TRUE(test::WaitUntil([&] { return opens.size() >= sessions.size(); }));
    EXPECT_EQ(opens, sessions) << "each round is one open and one close";
}

INSTANTIATE_TEST_SUITE_P(Clients, VSPortReopen, ::testing::Values("pyserial", "os"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_F(VSPort, LineSettingsOutliveTheApplicationThatMadeThem)
{
    ASSERT_EQ(port->CreatePort(QStringLiteral("COM3")), WTrue);
    const QString link = port->CurrentPath();
    std::vector<std::int32_t> rates;
    // The baud rate is recorded at each open, reading it as the port sees it then.
    port->OnOpenClose = [&](TObject*, WordBool opened) {
        opens.push_back(opened);
        if (FromWordBool(opened))
            rates.push_back(port->Baudrate());
    };
    // stty opens the link, sets 19200 baud, raw mode, hardware flow control and VMIN 7, then
    // closes it again.
    ASSERT_EQ(QProcess::execute(QStringLiteral("stty"), {QStringLiteral("-F"), link, QStringLiteral("19200"), QStringLiteral("raw"),
                                                         QStringLiteral("crtscts"), QStringLiteral("min"), QStringLiteral("7")}),
              0);
    // Both stty events must have arrived before the application opens.
    ASSERT_TRUE(test::WaitUntil([&] { return opens.size() == 2; })) << "stty's open and close";

    // The settings must still be there for an application opening after stty has closed.
    PtyClient app(link);
    ASSERT_TRUE(test::WaitUntil([&] { return opens.size() == 3; }));
    termios t {};
    ASSERT_EQ(::tcgetattr(app.Fd(), &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), speed_t(B19200));
    EXPECT_EQ(::cfgetispeed(&t), speed_t(B19200));
    EXPECT_TRUE(t.c_cflag & CRTSCTS);
    EXPECT_EQ(t.c_cc[VMIN], 7);
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON), 0u);
    // The rate recorded at app's open, the third event.
    EXPECT_EQ(rates.back(), 19200);
}

// An application that locked the port (TIOCEXCL) and then closed it, or
// was killed: the lock keeps others out only while it holds the port.
class VSPortLock : public VSPort, public ::testing::WithParamInterface<bool> {};

// Starts a locker, checks others are kept out, ends it by closing stdin or killing it, then checks
// the lock is gone and the pty unchanged.
TEST_P(VSPortLock, EndsWithTheApplicationThatSetIt)
{
    const bool killed = GetParam();
    ASSERT_EQ(port->CreatePort(QStringLiteral("COM3")), WTrue);
    const QString slave = port->SlavePath();
    QProcess locker;
    // stderr is printed when the locker did not report "locked".
    ASSERT_TRUE(StartLocker(locker, slave)) << locker.readAllStandardError().constData();
    ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WTrue; }));
    EXPECT_FALSE(OthersMayOpen(slave)) << "the lock holds while its application does";

    // A killed locker never runs its close; a closed one leaves through sys.stdin.read returning.
    if (killed)
        locker.kill();
    else
        locker.closeWriteChannel();
    ASSERT_TRUE(locker.waitForFinished(10000));
    ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WFalse; }));
    EXPECT_EQ(opens, (std::vector<WordBool>{WTrue, WFalse}));
    // After the locker's session ended an unprivileged open succeeds again.
    EXPECT_TRUE(OthersMayOpen(slave)) << "the lock went with its application";
    EXPECT_EQ(port->SlavePath(), slave);
}

INSTANTIATE_TEST_SUITE_P(Endings, VSPortLock, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return std::string(info.param ? "Killed" : "Closed"); });

TEST_F(VSPort, TheNextApplicationsLockIsItsOwnWhenItCameFirst)
{
    // The next application's lock is set before the port sees the previous close, and the port
    // must leave it in place.
    ASSERT_EQ(port->CreatePort(QStringLiteral("COM3")), WTrue);
    const QString slave = port->SlavePath();
    PtyClient first(slave);
    ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WTrue; }));
    // The next one opens and locks the port before the port has seen the
    // first one close.
    first.Close();
    QProcess locker;
    ASSERT_TRUE(StartLocker(locker, slave)) << locker.readAllStandardError().constData();
    // Three events: first's open, its close, and the locker's open.
    ASSERT_TRUE(test::WaitUntil([&] { return opens.size() == 3; }));
    EXPECT_EQ(opens, (std::vector<WordBool>{WTrue, WFalse, WTrue}));
    // The lock the locker set itself still holds.
    EXPECT_FALSE(OthersMayOpen(slave));
    locker.closeWriteChannel();
    ASSERT_TRUE(locker.waitForFinished(10000));
    ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WFalse; }));
    EXPECT_TRUE(OthersMayOpen(slave));
}

// With line events on as well: without a slave of its own the port then
// follows the hang-up state of a master in packet mode.
class VSPortHolders : public VSPort, public ::testing::WithParamInterface<bool> {};

TEST_P(VSPortHolders, AreStillKnownAfterTheKernelDroppedEvents)
{
    // The same checks run with line events off and on.
    ASSERT_EQ(port->SetLineEvents(ToWordBool(GetParam())), WTrue);
    ASSERT_EQ(port->CreatePort(QStringLiteral("COM3")), WTrue);
    const QString slave = port->SlavePath();
    // More opens and closes than the kernel queues for the port before it
    // reads them: what comes after them is lost.
    QFile limit(QStringLiteral("/proc/sys/fs/inotify/max_queued_events"));
    ASSERT_TRUE(limit.open(QIODevice::ReadOnly));
    const int queued = limit.readAll().trimmed().toInt();
    ASSERT_GT(queued, 0);
    auto flood = [&] {
        // Each brief client opens and closes, two events; queued / 2 + 1 clients exceed the limit,
        // e.g. 16384 gives 8193 clients and 16386 events.
        for (int i = 0; i <= queued / 2; ++i)
            PtyClient brief(slave);
    };

    PtyClient a(slave);
    ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WTrue; }));
    // a's close comes after the flood, where its event is lost; the port must still notice it.
    flood();
    a.Close();
    ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WFalse; })) << "a close that was lost";
    EXPECT_EQ(opens, (std::vector<WordBool>{WTrue, WFalse}));

    // This time b's open follows a flood and is lost.
    flood();
    int lineEvents = 0;
    // Counts line-settings events from here on.
    port->OnLineSettings = [&](TObject*) { ++lineEvents; };
    PtyClient b(slave);
    ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WTrue; })) << "an open that was lost";
    // A baud change while b holds the port; the count is checked after data has come through.
    ASSERT_TRUE(b.SetBaud(57600));
    ASSERT_TRUE(b.Write("after"));
    EXPECT_EQ(Collect(5), QByteArray("after"));
    // With line events on, the change must produce exactly one event; with them off, none.
    EXPECT_EQ(lineEvents, GetParam() ? 1 : 0) << "a change while the port holds no slave of its own";
    // Extra time to show that no false close is reported.
    test::Pump(300);
    EXPECT_EQ(port->PortInUse(), WTrue);
    b.Close();
    ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WFalse; }));

    // As before: two holders at once, no stale bytes, the same pty.
    {
        // Two holders at once, then a fresh holder, as in the tests without flooding.
        PtyClient c(slave), d(slave);
        ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WTrue; }));
        c.Close();
        test::Pump(300);
        EXPECT_EQ(port->PortInUse(), WTrue);
        EXPECT_EQ(port->WriteStr(QStringLiteral("stale")), 5);
        test::Pump(200);
    }
    ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WFalse; }));
    {
        PtyClient e(slave);
        ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WTrue; }));
        EXPECT_EQ(e.Read(1, 500), QByteArray());
    }
    ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WFalse; }));
    // Four sessions: a, b, c together with d, and e.
    EXPECT_EQ(opens, (std::vector<WordBool>{WTrue, WFalse, WTrue, WFalse, WTrue, WFalse, WTrue, WFalse}));
    EXPECT_EQ(port->SlavePath(), slave);
}

INSTANTIATE_TEST_SUITE_P(LineEvents, VSPortHolders, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return std::string(info.param ? "On" : "Off"); });

TEST_F(VSPort, PyserialBaudRatesAndEveryByteValueBothWays)
{
    const QString py = PythonWithSerial();
    ASSERT_FALSE(py.isEmpty()) << "python3 with pyserial (python3-serial)";
    ASSERT_EQ(port->CreatePort(QStringLiteral("COM3")), WTrue);
    // Every byte value, first sent by the client, then sent back by the port.
    const QByteArray all = test::AllBytes();

    QProcess client;
    // Characters beyond Latin-1 become '?', wherever they stand.
    QString beyond = QString::fromLatin1("0123456789abcdefghijklmnopqrstuvwxyzABCD");
    QByteArray beyondSent = beyond.toLatin1();
    // Positions 0, 5, 31 and 39 get non-Latin-1 characters, which the port must send as '?', at
    // the start, in the middle and at the end.
    for (const auto& [at, c] : {std::pair {0, 0x20ac}, {5, 0x100}, {31, 0xffff}, {39, 0x1ff}}) {
        beyond[at] = QChar(c);
        beyondSent[at] = '?';
    }
    // 256 characters of the byte values plus the 40 of beyond: 296 in all, the count passed to the
    // script.
    const QString text = QString::fromLatin1(all) + beyond;
    // The script takes the link, the rate and the number of bytes it should expect back.
    client.start(py, {QStringLiteral(TOLVANE_SOURCE_DIR "/tests/support/serial_client.py"), port->CurrentPath(),
                      QStringLiteral("57600"), QString::number(text.size())});
    EXPECT_EQ(Collect(256), all);
    // The RxChar counts sum to the 256 bytes received.
    EXPECT_EQ(rxAnnounced, 256);
    // The rate pyserial set is visible to the port.
    EXPECT_EQ(port->Baudrate(), 57600);
    ASSERT_EQ(port->PortInUse(), WTrue);
    EXPECT_EQ(port->WriteStr(text), text.size());
    ASSERT_TRUE(test::WaitUntil([&] { return client.state() == QProcess::NotRunning; }, 30000));
    EXPECT_EQ(client.exitCode(), 0) << client.readAllStandardError().constData();
    // The script prints what it received in hex; '?' stands wherever a character could not be
    // sent.
    EXPECT_EQ(QByteArray::fromHex(client.readAllStandardOutput().trimmed()), all + beyondSent);
    // pyserial's session is one open and one close.
    ASSERT_TRUE(test::WaitUntil([&] { return opens == std::vector<WordBool>{WTrue, WFalse}; }));

    PtyClient c(port->CurrentPath());
    // Each change of speed by an application shows in Baudrate.
    for (const int bps : {115200, 9600, 300}) {
        ASSERT_TRUE(c.SetBaud(bps));
        EXPECT_EQ(port->Baudrate(), bps);
    }
}

TEST_F(VSPort, ApplicationWriterBlocksWhileNobodyReads)
{
    ASSERT_EQ(port->CreatePort(QStringLiteral("COM3")), WTrue);
    // A blocking client, so a full pty makes write() wait instead of failing.
    PtyClient c(port->CurrentPath(), true);  // blocking, as a plain application writes
    ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WTrue; }));
    // 4 MiB of random data, written in 64 KiB pieces from a thread.
    const QByteArray data = test::RandomBytes(4 << 20, 3);
    std::atomic<qint64> written {0};
    std::thread writer([&] {
        qsizetype off = 0;
        while (off < data.size()) {
            const ssize_t r = ::write(c.Fd(), data.constData() + off, std::min<qsizetype>(65536, data.size() - off));
            // An interrupted write is retried; an error or a zero result ends the writer.
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            off += r;
            // Progress is published for the main thread to watch.
            written = off;
        }
    });

    // Waits until the port holds more than ReadBound unread bytes.
    EXPECT_TRUE(test::WaitUntil([&] { return port->HeldCount() > TVSPortAx::ReadBound; }, 30000));
    test::Pump(500);
    // After 500 ms more the writer's progress is taken; it must not move while nothing is read.
    const qint64 stalled = written;
    EXPECT_LT(CpuMsWhilePumping(1000), 250) << "no busy loop while the bound holds reading off";
    EXPECT_EQ(written, stalled) << "the writer waits for ReadStr";
    EXPECT_LT(stalled, data.size());

    // ReadStr calls inside Collect free room, and the writer goes on until all 4 MiB are in.
    const QByteArray got = Collect(data.size(), 60000);
    if (got.size() < data.size())
        port->DeletePort();  // frees a writer stuck on a fault
    writer.join();
    EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size();
    EXPECT_EQ(rxAnnounced, data.size());
    // The port may read one 64 KiB piece past the bound, no more.
    EXPECT_LE(maxHeld, TVSPortAx::ReadBound + (64 << 10)) << "at most one read past the bound";
}

TEST_F(VSPort, LargeWriteReachesSlowReaderComplete)
{
    ASSERT_EQ(port->CreatePort(QStringLiteral("COM3")), WTrue);
    PtyClient c(port->CurrentPath());
    ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WTrue; }));
    const QByteArray data = test::RandomBytes(7 << 20, 5);
    QByteArray got;
    // Reads at most 8 KiB per pass, a slow reader; only positive results are kept.
    auto readSome = [&] {
        char buf[8192];
        const ssize_t r = ::read(c.Fd(), buf, sizeof buf);  // a little at each pass
        if (r > 0)
            got.append(buf, r);
    };
    // The first write fills the pty at once and queues the rest; once the
    // pty has taken some of the queue, the second write fills the room that
    // left at the front of the queue's ring and the third makes the queue
    // grow around it: the bytes must still arrive in the order written.
    const qsizetype first = 3 << 20, second = 1000, third = data.size() - first - second;
    EXPECT_EQ(port->WriteBytes(data.constData(), first), first);
    // How much of the first write was queued for lack of room in the pty.
    const qint64 queued = port->OutQueued();
    ASSERT_TRUE(test::WaitUntil([&] {
        readSome();
        // Waits until over 2000 bytes of the queue are gone, so the room freed at the front is
        // larger than the second write.
        return port->OutQueued() < queued - 2 * second;
    }));
    EXPECT_EQ(port->WriteBytes(data.constData() + first, second), second);
    // fromLatin1 maps each byte to one character, so WriteStr sends the bytes unchanged.
    EXPECT_EQ(port->WriteStr(QString::fromLatin1(data.mid(first + second))), third);
    // More than 1 MiB must still be queued, so the third write grew the queue.
    EXPECT_GT(port->OutQueued(), 1 << 20);

    test::WaitUntil([&] {
        readSome();
        return got.size() >= data.size();
    }, 120000);
    EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size();
    EXPECT_EQ(port->OutQueued(), 0);
    // One drained event, when the whole queue has gone.
    EXPECT_EQ(drained, 1);
}

TEST_F(VSPort, StrictBaudratePacesBothWaysAndSurvivesReopen)
{
    ASSERT_EQ(port->CreatePort(QStringLiteral("COM3")), WTrue);
    ASSERT_EQ(port->SetStrictBaudrate(WTrue), WTrue);
    // Two sessions, showing the pacing survives a close and reopen.
    for (int session = 0; session < 2; ++session) {
        SCOPED_TRACE(session);
        PtyClient c(port->CurrentPath());
        // 8N1 is 10 bits per byte, so 9600 bps is 960 bytes per second.
        ASSERT_TRUE(c.SetBaud(9600));  // 8N1: 960 bytes per second
        ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WTrue; }));
        const QByteArray data = test::RandomBytes(480, 9);

        QElapsedTimer t;
        t.start();
        ASSERT_TRUE(c.Write(data));
        EXPECT_EQ(Collect(data.size()), data);
        // 480 bytes at 960 per second take 500 ms; 450 ms leaves some margin.
        EXPECT_GE(t.elapsed(), 450);

        t.restart();
        EXPECT_EQ(port->WriteStr(QString::fromLatin1(data)), data.size());
        EXPECT_EQ(c.Read(data.size()), data);
        // Paced the same way from the port to the application.
        EXPECT_GE(t.elapsed(), 450);
        c.Close();
        ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WFalse; }));
    }
}

TEST_F(VSPort, AttachServesAnExistingTerminalAndRefusesOthers)
{
    const QString a = runtime.path() + QStringLiteral("/pairA"), b = runtime.path() + QStringLiteral("/pairB");
    QProcess socat;
    // socat makes two connected ptys and names them by links a and b.
    socat.start(QStringLiteral("socat"), {QStringLiteral("-d"), QStringLiteral("pty,raw,echo=0,link=") + a,
                                          QStringLiteral("pty,raw,echo=0,link=") + b});
    // Waits until socat has created both links.
    ASSERT_TRUE(test::WaitUntil([&] { return QFileInfo::exists(a) && QFileInfo::exists(b); }, 20000));

    ASSERT_EQ(port->AttachPort(a), WTrue);
    EXPECT_EQ(port->CurrentPath(), a);
    EXPECT_EQ(port->PortExists(), WTrue);
    // While attached, no port can be created.
    EXPECT_EQ(port->CreatePort(QStringLiteral("COM3")), WFalse);
    PtyClient peer(b);
    ASSERT_TRUE(peer.IsOpen());
    const QByteArray all = test::AllBytes(4);
    ASSERT_TRUE(peer.Write(all));
    EXPECT_EQ(Collect(all.size()), all);
    // Unlike a created port with no holder, an attached port sends what it is given.
    EXPECT_EQ(port->WriteStr(QString::fromLatin1(all)), all.size()) << "an attached port does not discard";
    EXPECT_EQ(peer.Read(all.size()), all);
    // An attached port reports no holder and raises no open or close events.
    EXPECT_EQ(port->PortInUse(), WFalse);
    EXPECT_TRUE(opens.empty());
    EXPECT_EQ(port->DeletePort(), WTrue);
    // DeletePort detaches without removing socat's link.
    EXPECT_TRUE(QFileInfo(a).isSymLink()) << "nothing of socat's is removed";

    // The device going away leaves a port that neither spins nor fails.
    ASSERT_EQ(port->AttachPort(a), WTrue);
    // The pty pair goes away while the port is attached.
    socat.terminate();
    socat.waitForFinished(10000);
    EXPECT_LT(CpuMsWhilePumping(1000), 250);
    EXPECT_EQ(port->PortExists(), WTrue);
    // Nothing is sent to a device that has gone, and no message box is raised.
    EXPECT_EQ(port->WriteStr(QStringLiteral("gone")), 0);
    EXPECT_TRUE(test::MessageBoxes().empty());
    EXPECT_EQ(port->DeletePort(), WTrue);

    const QString otherSlave = StartHelper("hold", QStringLiteral("COM9"));
    ASSERT_FALSE(otherSlave.isEmpty());
    QFile plain(runtime.path() + QStringLiteral("/plain"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    // Refused: a plain file, a missing path, an empty name, a name held by another running copy,
    // and that copy's slave.
    const QString refused[] = {plain.fileName(), runtime.path() + QStringLiteral("/missing"), QString(),
                               QStringLiteral("COM9"), otherSlave};
    for (const QString& name : refused) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(port->AttachPort(name), WFalse);
        EXPECT_EQ(port->PortExists(), WFalse);
    }
    // The name the helper holds cannot be created either.
    EXPECT_EQ(port->CreatePort(QStringLiteral("COM9")), WFalse);
}

TEST_F(VSPort, AttachNeverGoesThroughALinkWhoseCopyIsGone)
{
    // A copy that crashed left its link behind, and the pty number it names
    // has gone to another program's terminal since (here one of the test's).
    const QString link = TVSPortAx::PortPath(QStringLiteral("Com3"));
    std::vector<std::unique_ptr<Terminal>> terminals;
    const Terminal* theirs = nullptr;
    // Up to five tries: each helper crashes leaving its link, then the test opens terminals until
    // one gets the number the link names.
    for (int attempt = 0; attempt < 5 && !theirs; ++attempt) {
        const QString stale = StartHelper("crash", QStringLiteral("Com3"));
        ASSERT_FALSE(stale.isEmpty());
        // Frees the previous try's terminals, which may hold the numbers wanted.
        terminals.clear();
        // The kernel gives the lowest free number: a higher one means
        // another program took that number first.
        while (!theirs) {
            terminals.push_back(std::make_unique<Terminal>());
            ASSERT_TRUE(terminals.back()->IsOpen());
            if (terminals.back()->Name() == stale)
                theirs = terminals.back().get();
            else if (terminals.back()->Number() > stale.section(QLatin1Char('/'), -1).toInt())
                break;
        }
    }
    ASSERT_NE(theirs, nullptr) << "no terminal got the number the stale link names";
    // The stale link now leads to a terminal of the test's own.
    ASSERT_EQ(QFileInfo(link).symLinkTarget(), theirs->Name());

    termios before {}, after {};
    ASSERT_EQ(::tcgetattr(theirs->Slave(), &before), 0);
    // The attach is refused, and the terminal's modes are checked to be as they were, still
    // canonical.
    EXPECT_EQ(port->AttachPort(QStringLiteral("Com3")), WFalse);
    EXPECT_EQ(port->PortExists(), WFalse);
    ASSERT_EQ(::tcgetattr(theirs->Slave(), &after), 0);
    EXPECT_TRUE(after.c_lflag & ICANON) << "not switched to raw";
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);

    // Another tool's link at that name since: attached as before.
    const Terminal other;
    ASSERT_TRUE(other.IsOpen());
    ASSERT_EQ(::unlink(Enc(link).constData()), 0);
    ASSERT_EQ(::symlink(Enc(other.Name()).constData(), Enc(link).constData()), 0);
    // This attach succeeds and serves the new terminal.
    EXPECT_EQ(port->AttachPort(QStringLiteral("Com3")), WTrue);
    EXPECT_EQ(port->SlavePath(), other.Name());
}

// An open whose handler fails, and the close right behind it, read at once:
// the failure is shown and the close still comes.
TEST_F(VSPort, AFailedOpenHandlerLosesNoClose)
{
    // Boxes of earlier tests must not count here.
    test::ClearBoxes();
    ASSERT_EQ(port->CreatePort(QStringLiteral("COM3")), WTrue);
    // The open handler throws after recording the event.
    port->OnOpenClose = [this](TObject*, WordBool opened) {
        opens.push_back(opened);
        if (FromWordBool(opened))
            throw Exception("no link");
    };
    // The temporary client opens and closes at once, so the port reads the open and the close
    // together.
    PtyClient(port->CurrentPath()).Close();
    ASSERT_TRUE(test::WaitUntil([&] { return opens.size() == 2; })) << opens.size();
    EXPECT_EQ(opens, (std::vector<WordBool>{WTrue, WFalse}));
    EXPECT_EQ(port->PortInUse(), WFalse);
    // One box with the exception's text followed by a period.
    ASSERT_EQ(test::MessageBoxes().size(), 1u);
    EXPECT_EQ(test::MessageBoxes()[0].text, "no link.");
    // Boxes are cleared so later tests start without this one.
    test::ClearBoxes();
}

// A handler may delete the port from inside the event that the port raised:
// OnRxChar (false) or OnOpenClose(false) (true).
class VSPortDeletedInHandler : public VSPort, public ::testing::WithParamInterface<bool> {};

TEST_P(VSPortDeletedInHandler, LeavesNoPortAndNoBox)
{
    // true deletes from the close event, false from the received-data event.
    const bool onClose = GetParam();
    ASSERT_EQ(port->CreatePort(QStringLiteral("COM3")), WTrue);
    const QString link = port->CurrentPath();
    bool deleted = false;
    // DeletePort from inside the handler must succeed; the flag tells the test when it happened.
    auto remove = [&] {
        EXPECT_EQ(port->DeletePort(), WTrue);
        deleted = true;
    };
    port->OnRxChar = [&](TObject*, std::int32_t) {
        if (!onClose)
            remove();
    };
    port->OnOpenClose = [&](TObject*, WordBool opened) {
        if (onClose && !opened)
            remove();
    };
    {
        PtyClient c(link);
        ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WTrue; }));
        ASSERT_TRUE(c.Write("x"));
        // Deletion on data happens while c is still open; deletion on close happens only after c
        // leaves its scope.
        if (!onClose) {
            EXPECT_TRUE(test::WaitUntil([&] { return deleted; }));
        }
    }
    EXPECT_TRUE(test::WaitUntil([&] { return deleted; }));
    // Extra time for any event after the deletion to show up.
    test::Pump(200);
    EXPECT_EQ(port->PortExists(), WFalse);
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    // Deleting inside a handler must raise no message box.
    EXPECT_TRUE(test::MessageBoxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Events, VSPortDeletedInHandler, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // Names each case by the handler that deletes the port.
                             return std::string(info.param ? "OnOpenClose" : "OnRxChar");
                         });
