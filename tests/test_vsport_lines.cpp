// Line events of the virtual serial port control: what a real application
// does to the port's settings and queues (tcsetattr, tcflush on a slave it
// opened), seen through packet mode, and data that still cross unchanged.
#include "port/VSPortLib_TLB.h"
#include "support/Peers.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <stdlib.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using test::PtyClient;
using Log = std::vector<std::string>;

// Anything other than Hardware or XonXoff, None included, logs as "none", so the strings match the
// expected Log entries below.
const char* FlowName(TPortFlow f)
{
    switch (f) {
    case TPortFlow::Hardware: return "hardware";
    case TPortFlow::XonXoff: return "xonxoff";
    default: return "none";
    }
}

// Reads the current settings, lets the caller change them and writes them back with the given
// timing; false if either call fails, so steps can assert on it. With TCSAFLUSH the kernel also
// discards pending input, which is why that step expects a purge before the line event.
bool Set(int fd, const std::function<void(termios&)>& change, int when = TCSANOW)
{
    termios t {};
    if (::tcgetattr(fd, &t) != 0)
        return false;
    change(t);
    return ::tcsetattr(fd, when, &t) == 0;
}

// Sets input and output speed to the same value, so the port sees a single baud rate.
void Speed(termios& t, speed_t s)
{
    ::cfsetispeed(&t, s);
    ::cfsetospeed(&t, s);
}

// Writes everything through a blocking descriptor; the count written.
qsizetype WriteAll(int fd, const QByteArray& data)
{
    // At most 64 KiB per call. A failed call with EINTR adds nothing and retries; any other
    // failure or a zero return stops, so a result below data.size() means a short write.
    qsizetype off = 0;
    while (off < data.size()) {
        const ssize_t r = ::write(fd, data.constData() + off, std::min<qsizetype>(65536, data.size() - off));
        if (r <= 0 && errno != EINTR)
            break;
        off += std::max<ssize_t>(r, 0);
    }
    return off;
}

// True only when tcgetattr succeeds and EXTPROC is set; the tests expect it on the slave whenever
// line events are on, and set again after an application clears it.
bool HasExtproc(int fd)
{
    termios t {};
    return ::tcgetattr(fd, &t) == 0 && (t.c_lflag & EXTPROC);
}

// Bytes that must never be taken for a packet's status: every value, long
// runs of 0xFF, and each status value and their usual combinations.
QByteArray TrickyBytes()
{
    // A run of 0xFF longer than 64 KiB comes first, then for each value a run of 4097 bytes closed
    // by 'x'. These 13 runs add 53274 bytes, and 1 MiB of random bytes with seed 11 follows.
    QByteArray b = test::AllBytes(4) + QByteArray(70000, '\xff');
    for (const char s : {'\x00', '\x01', '\x02', '\x03', '\x04', '\x08', '\x10', '\x20', '\x40', '\x41', '\x50', '\x51', '\x60'})
        b += QByteArray(4097, s) + 'x';
    return b + test::RandomBytes(1 << 20, 11);
}

}  // namespace

// Fixture. Each handler turns one port event into a log string in the same form as the tests'
// expected logs.
class VSPortLines : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_TRUE(runtime.isValid());
        // Whatever the port places under the runtime directory lands in this test's own temporary
        // directory.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        port = std::make_unique<TVSPortAx>();
        port->OnOpenClose = [this](TObject*, WordBool opened) { log.push_back(opened ? "open" : "close"); };
        // Baud rate, stop bits and flow are read when the event fires, so the entry shows the
        // settings the port had learnt at that moment.
        port->OnLineSettings = [this](TObject*) {
            log.push_back("line " + std::to_string(port->Baudrate()) + " " + std::to_string(port->StopBits()) + " "
                          + FlowName(port->FlowControl()));
        };
        port->OnPurge = [this](TObject*, WordBool input, WordBool output) {
            log.push_back(std::string("purge") + (input ? " in" : "") + (output ? " out" : ""));
        };
        // The announced counts are summed to compare with the bytes collected. The largest
        // HeldCount seen at any announcement is kept to check against ReadBound.
        port->OnRxChar = [this](TObject*, std::int32_t n) {
            rxAnnounced += n;
            maxHeld = std::max(maxHeld, port->HeldCount());
        };
    }

    // Everything the application wrote, until n bytes came or ms passed.
    QByteArray Collect(qsizetype n, int ms = 30000) { return test::CollectFrom(*port, n, ms); }

    // A byte the application writes after its calls: the port reads the
    // statuses those calls left before any data behind them, so once the
    // byte is in, every event they cause has been raised.
    void Barrier(PtyClient& app)
    {
        // Write and collect must both succeed. A failed assertion here ends only this helper, so
        // callers continue after it.
        ASSERT_TRUE(app.Write("."));
        ASSERT_EQ(Collect(1), QByteArray("."));
    }

    // The log since the last call.
    Log Take() { return std::exchange(log, {}); }

    // Declared before port, so the directory is removed only after the port is destroyed.
    QTemporaryDir runtime;
    std::unique_ptr<TVSPortAx> port;
    Log log;
    qint64 rxAnnounced = 0;
    qint64 maxHeld = 0;
};

// One application action and the exact events, in order, that must follow it before the next
// barrier.
struct Step {
    const char* label;
    std::function<bool(int fd)> apply;  // what the application does
    Log events;                         // what the port raises for it
};

TEST_F(VSPortLines, EachChangeAndFlushOfAnApplicationIsRaisedOnce)
{
    // Line events are enabled before the port is created, so the slave is in packet mode from the
    // first open.
    ASSERT_EQ(port->SetLineEvents(WTrue), WTrue);
    ASSERT_EQ(port->CreatePort(QStringLiteral("COM3")), WTrue);
    EXPECT_EQ(port->StopBits(), 1);
    EXPECT_EQ(port->FlowControl(), TPortFlow::None);
    PtyClient app(port->CurrentPath());
    ASSERT_TRUE(app.IsOpen());
    ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WTrue; }));
    // EXTPROC on the slave shows packet mode is in effect before any step runs.
    EXPECT_TRUE(HasExtproc(app.Fd()));
    // The first barrier guarantees the open event is logged, and Take clears it so each step
    // compares only its own events.
    Barrier(app);
    EXPECT_EQ(Take(), Log {"open"});

    // The first step writes settings the slave already has and expects nothing, so an unchanged
    // tcsetattr raises no event. The EXTPROC step fails unless the flag was really cleared. With
    // both flow kinds set, hardware wins. Two quick changes yield one event carrying only the last
    // speed.
    const Step steps[] = {
        {"raw 9600 as it opens, nothing new", [](int fd) { return Set(fd, [](termios& t) { ::cfmakeraw(&t); Speed(t, B9600); }); }, {}},
        {"115200 with two stop bits", [](int fd) { return Set(fd, [](termios& t) { Speed(t, B115200); t.c_cflag |= CSTOPB; }); },
         {"line 115200 2 none"}},
        {"hardware flow control", [](int fd) { return Set(fd, [](termios& t) { t.c_cflag |= CRTSCTS; }); }, {"line 115200 2 hardware"}},
        {"XON/XOFF instead", [](int fd) { return Set(fd, [](termios& t) { t.c_cflag &= ~CRTSCTS; t.c_iflag |= IXON | IXOFF; }); },
         {"line 115200 2 xonxoff"}},
        {"flush input", [](int fd) { return ::tcflush(fd, TCIFLUSH) == 0; }, {"purge in"}},
        {"flush output", [](int fd) { return ::tcflush(fd, TCOFLUSH) == 0; }, {"purge out"}},
        {"flush both", [](int fd) { return ::tcflush(fd, TCIOFLUSH) == 0; }, {"purge in out"}},
        {"a new speed set with TCSAFLUSH", [](int fd) { return Set(fd, [](termios& t) { Speed(t, B57600); }, TCSAFLUSH); },
         {"purge in", "line 57600 2 xonxoff"}},
        {"a change that also clears EXTPROC",
         [](int fd) { return Set(fd, [](termios& t) { t.c_lflag &= ~EXTPROC; Speed(t, B38400); }) && !HasExtproc(fd); },
         {"line 38400 2 xonxoff"}},
        {"a later change", [](int fd) { return Set(fd, [](termios& t) { t.c_cflag &= ~CSTOPB; t.c_iflag &= ~(IXON | IXOFF); Speed(t, B19200); }); },
         {"line 19200 1 none"}},
        {"IXOFF alone", [](int fd) { return Set(fd, [](termios& t) { t.c_iflag |= IXOFF; }); }, {"line 19200 1 xonxoff"}},
        {"CRTSCTS with IXON and IXOFF", [](int fd) { return Set(fd, [](termios& t) { t.c_iflag |= IXON; t.c_cflag |= CRTSCTS; }); },
         {"line 19200 1 hardware"}},
        {"two changes before the port reads", [](int fd) {
             return Set(fd, [](termios& t) { Speed(t, B4800); }) && Set(fd, [](termios& t) { Speed(t, B2400); });
         }, {"line 2400 1 hardware"}},
    };
    // ASSERT stops at the first failing step. SCOPED_TRACE names that step in any message.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        ASSERT_TRUE(step.apply(app.Fd()));
        Barrier(app);
        EXPECT_EQ(Take(), step.events);
        // Checked after every step: the port must set EXTPROC again even after an application
        // cleared it.
        EXPECT_TRUE(HasExtproc(app.Fd())) << "EXTPROC is back";
    }
    EXPECT_TRUE(test::MessageBoxes().empty());
}

// An input flush by the application also empties the port's own queue toward it. That queue is 2
// MiB of random bytes with seed 6, more than 1 MiB of which stays queued because nothing reads it.
// The drain event fires once, and later writes arrive with nothing stale before them.
TEST_F(VSPortLines, AnInputFlushAlsoDropsWhatWaitsForTheApplication)
{
    ASSERT_EQ(port->SetLineEvents(WTrue), WTrue);
    ASSERT_EQ(port->CreatePort(QStringLiteral("COM3")), WTrue);
    int drained = 0;
    port->OnTxDrained = [&](TObject*) { ++drained; };
    PtyClient app(port->CurrentPath());
    ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WTrue; }));
    const QByteArray stale = test::RandomBytes(2 << 20, 6);
    EXPECT_EQ(port->WriteStr(QString::fromLatin1(stale)), stale.size());
    ASSERT_GT(port->OutQueued(), 1 << 20) << "the application reads nothing";

    ASSERT_EQ(::tcflush(app.Fd(), TCIFLUSH), 0);
    Barrier(app);
    EXPECT_EQ(Take(), (Log {"open", "purge in"}));
    EXPECT_EQ(port->OutQueued(), 0);
    EXPECT_EQ(drained, 1);
    EXPECT_EQ(port->WriteStr(QStringLiteral("fresh")), 5);
    EXPECT_EQ(app.Read(5), QByteArray("fresh"));
    // Waiting 300 ms for one more byte must yield nothing.
    EXPECT_EQ(app.Read(1, 300), QByteArray()) << "nothing stale behind it";
}

// While the port does not read (the application's bytes wait for a link),
// the flush is learnt only once it reads again: the device's bytes that
// came after the flush are still the application's.
TEST_F(VSPortLines, AnInputFlushLearntLateKeepsWhatCameAfterIt)
{
    ASSERT_EQ(port->SetLineEvents(WTrue), WTrue);
    ASSERT_EQ(port->CreatePort(QStringLiteral("COM3")), WTrue);
    PtyClient app(port->CurrentPath());
    ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WTrue; }));
    const QByteArray stale = test::RandomBytes(1 << 20, 7);
    EXPECT_EQ(port->WriteBytes(stale.constData(), stale.size()), stale.size());
    ASSERT_GT(port->OutQueued(), 0);
    // The application writes 4096 bytes past ReadBound. The wait below confirms the port holds
    // more than the bound, and the pump gives it time to stop reading.
    ASSERT_TRUE(app.Write(QByteArray(TVSPortAx::ReadBound + 4096, 'w')));
    ASSERT_TRUE(test::WaitUntil([&] { return port->HeldCount() > TVSPortAx::ReadBound; }));
    test::Pump(50);  // the port has stopped reading

    ASSERT_EQ(::tcflush(app.Fd(), TCIFLUSH), 0);
    const QByteArray fresh = test::RandomBytes(100000, 8);
    // Written after the flush, so these bytes must survive it.
    EXPECT_EQ(port->WriteBytes(fresh.constData(), fresh.size()), fresh.size());
    Take();
    // Taking the held data lets the port read again; only then is the flush learnt and the purge
    // raised.
    port->ReadBytes();
    ASSERT_TRUE(test::WaitUntil([&] { return !log.empty(); }));
    EXPECT_EQ(Take(), (Log {"purge in"}));
    // What the pty took of the stale bytes after the flush, as bytes on
    // their way, may come first; then every fresh one.
    QByteArray got;
    // Accumulates until the last 4096 fresh bytes end the stream. Anything before the fresh block
    // must be under 64 KiB and a contiguous piece of the stale data.
    ASSERT_TRUE(test::WaitUntil([&] {
        got += app.ReadAvailable();
        return got.size() >= fresh.size() && got.endsWith(fresh.right(4096));
    }));
    const QByteArray before = got.left(got.size() - fresh.size());
    EXPECT_EQ(got.mid(before.size()), fresh);
    EXPECT_LT(before.size(), 64 << 10) << "the stale bytes the port held were dropped";
    EXPECT_TRUE(stale.contains(before));
}

TEST_F(VSPortLines, SessionsSeeOnlyTheirApplicationsCalls)
{
    ASSERT_EQ(port->SetLineEvents(WTrue), WTrue);
    ASSERT_EQ(port->CreatePort(QStringLiteral("COM3")), WTrue);
    const QString link = port->CurrentPath();

    // An application that opens, sets and closes before the port has read.
    ASSERT_EQ(QProcess::execute(QStringLiteral("stty"), {QStringLiteral("-F"), link, QStringLiteral("4800"), QStringLiteral("cstopb"),
                                                         QStringLiteral("crtscts")}),
              0);
    ASSERT_TRUE(test::WaitUntil([&] { return log.size() >= 3; }));
    EXPECT_EQ(Take(), (Log {"open", "line 4800 2 hardware", "close"}));

    // The port's own flush at the end of a session is no application's.
    for (int session = 0; session < 2; ++session) {
        SCOPED_TRACE(session);
        PtyClient app(link);
        ASSERT_TRUE(app.IsOpen());
        EXPECT_TRUE(HasExtproc(app.Fd()));
        termios t {};
        ASSERT_EQ(::tcgetattr(app.Fd(), &t), 0);
        EXPECT_EQ(::cfgetospeed(&t), speed_t(B4800)) << "the settings outlive the application that made them";
        Barrier(app);
        app.Close();
        ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WFalse; }));
        EXPECT_EQ(Take(), (Log {"open", "close"}));
    }
}

// The data path in packet mode, and after the mode is turned on during a
// session or off again: every byte crosses both ways, nothing is added.
enum class Mode { On, OnWhileOpen, OffAgain };

// gtest uses ModeName through PrintTo and the instantiation's name generator.
const char* ModeName(Mode m) { return m == Mode::On ? "On" : m == Mode::OnWhileOpen ? "OnWhileOpen" : "OffAgain"; }
void PrintTo(Mode m, std::ostream* os) { *os << ModeName(m); }

class VSPortLinesData : public VSPortLines, public ::testing::WithParamInterface<Mode> {};

TEST_P(VSPortLinesData, EveryByteCrossesBothWays)
{
    const Mode mode = GetParam();
    ASSERT_EQ(port->SetLineEvents(ToWordBool(mode != Mode::OnWhileOpen)), WTrue);
    ASSERT_EQ(port->CreatePort(QStringLiteral("COM3")), WTrue);
    PtyClient app(port->CurrentPath());
    ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WTrue; }));
    ASSERT_TRUE(app.Write("early"));
    EXPECT_EQ(Collect(5), QByteArray("early"));
    if (mode != Mode::On) {
        ASSERT_EQ(port->SetLineEvents(ToWordBool(mode == Mode::OnWhileOpen)), WTrue);
    }
    // EXTPROC follows whatever setting is in force now.
    EXPECT_EQ(HasExtproc(app.Fd()), mode != Mode::OffAgain);

    const QByteArray data = TrickyBytes();
    rxAnnounced = 0;
    // A blocking writer on its own thread, since the write stalls whenever the pty is full and
    // only the main thread's Collect drains it.
    std::thread writer([&] {
        PtyClient blocking(port->SlavePath(), true);
        WriteAll(blocking.Fd(), data);
    });
    const QByteArray got = Collect(data.size(), 60000);
    // A short collect deletes the port so the stuck writer returns and join cannot hang.
    if (got.size() < data.size())
        port->DeletePort();  // frees a writer stuck on a fault
    writer.join();
    EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size();
    // The announced counts must add up to exactly the bytes sent, with no status byte counted as
    // data.
    EXPECT_EQ(rxAnnounced, data.size());

    // Latin-1 maps each byte 0–255 to one character, so the same bytes go back unchanged.
    EXPECT_EQ(port->WriteStr(QString::fromLatin1(data)), data.size());
    const QByteArray back = app.Read(data.size(), 60000);
    EXPECT_TRUE(back == data) << "got " << back.size() << " of " << data.size();

    ASSERT_TRUE(Set(app.Fd(), [](termios& t) { Speed(t, B230400); }));
    Barrier(app);
    // With line events off again, the speed change raises nothing.
    const Log expected = mode == Mode::OffAgain ? Log {"open"} : Log {"open", "line 230400 1 none"};
    EXPECT_EQ(Take(), expected);
}

INSTANTIATE_TEST_SUITE_P(Modes, VSPortLinesData, ::testing::Values(Mode::On, Mode::OnWhileOpen, Mode::OffAgain),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(ModeName(info.param)); });

TEST_F(VSPortLines, ACallWhileTheBoundHoldsReadingOffIsRaisedOnceTheDataIsTaken)
{
    ASSERT_EQ(port->SetLineEvents(WTrue), WTrue);
    ASSERT_EQ(port->CreatePort(QStringLiteral("COM3")), WTrue);
    // The application's descriptor is blocking, so the writer thread waits while the port holds
    // data past its bound.
    PtyClient app(port->CurrentPath(), true);
    ASSERT_TRUE(test::WaitUntil([&] { return port->PortInUse() == WTrue; }));
    const QByteArray data = test::RandomBytes(3 << 20, 4);
    qsizetype written = 0;
    std::thread writer([&] { written = WriteAll(app.Fd(), data); });
    ASSERT_TRUE(test::WaitUntil([&] { return port->HeldCount() > TVSPortAx::ReadBound; }, 30000));
    // The speed is set while reading is off. The event must arrive only once the data ahead of it
    // is taken, and only once.
    ASSERT_TRUE(Set(app.Fd(), [](termios& t) { Speed(t, B460800); }));

    const QByteArray got = Collect(data.size(), 60000);
    if (got.size() < data.size())
        port->DeletePort();
    writer.join();
    EXPECT_EQ(written, data.size());
    EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size();
    // A single read may pass ReadBound, by at most 64 KiB.
    EXPECT_LE(maxHeld, TVSPortAx::ReadBound + (64 << 10)) << "at most one read past the bound";
    ASSERT_TRUE(app.Write("."));
    EXPECT_EQ(Collect(1), QByteArray("."));
    EXPECT_EQ(Take(), (Log {"open", "line 460800 1 none"}));
}

TEST_F(VSPortLines, AnAttachedTerminalRaisesNoneAndIsReadPlain)
{
    // The test owns this pty and attaches the port to its slave; settings changed on the master
    // show in the port's values at once, with no event.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(master, 0);
    char name[64];
    ASSERT_TRUE(::grantpt(master) == 0 && ::unlockpt(master) == 0 && ::ptsname_r(master, name, sizeof name) == 0);
    ASSERT_EQ(port->SetLineEvents(WTrue), WTrue);
    ASSERT_EQ(port->AttachPort(QString::fromLocal8Bit(name)), WTrue);

    ASSERT_TRUE(Set(master, [](termios& t) { Speed(t, B115200); t.c_cflag |= CSTOPB | CRTSCTS; }));
    EXPECT_EQ(port->Baudrate(), 115200);
    EXPECT_EQ(port->StopBits(), 2);
    EXPECT_EQ(port->FlowControl(), TPortFlow::Hardware);
    ASSERT_TRUE(Set(master, [](termios& t) { t.c_cflag &= ~CRTSCTS; t.c_iflag |= IXON; }));
    EXPECT_EQ(port->FlowControl(), TPortFlow::XonXoff);

    // Seven bytes, length given explicitly because of the leading zero. Values that look like
    // packet statuses must come through plain.
    const QByteArray bytes("\x00\x40\x01\x02" "abc", 7);
    ASSERT_EQ(::write(master, bytes.constData(), bytes.size()), bytes.size());
    EXPECT_EQ(Collect(bytes.size()), bytes);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(port->DeletePort(), WTrue);
    // After DeletePort, stop bits read 0 and flow reads None.
    EXPECT_EQ(port->StopBits(), 0);
    EXPECT_EQ(port->FlowControl(), TPortFlow::None);
    ::close(master);
}
