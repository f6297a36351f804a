// Whether the X server that DISPLAY names takes the program as a client,
// against real X servers (Xvfb) and real sockets where nobody answers.
#include "platform/WindowSystem.h"
#include "support/Peers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr auto kBound = 500ms;

// An Xvfb of the test's own; with an authority file it takes only clients
// that bring its cookie.
class Xvfb {
public:
    explicit Xvfb(const std::string& auth = {})
    {
        int number[2];
        if (pipe(number) != 0)
            return;
        const std::string fd = std::to_string(number[1]);
        std::vector<const char*> args{"Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp"};
        if (!auth.empty()) {
            args.push_back("-auth");
            args.push_back(auth.c_str());
        }
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(number[0]);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execvp("Xvfb", const_cast<char* const*>(args.data()));
            _exit(127);
        }
        close(number[1]);
        char buf[16] = {};
        const ssize_t n = read(number[0], buf, sizeof buf - 1);
        close(number[0]);
        if (n > 0)
            name_ = ":" + std::to_string(std::atoi(buf));
    }
    ~Xvfb()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    // Empty when it did not start.
    const std::string& Name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// A display number held by its lock file, as X servers hold theirs, so
// that no X server starts there meanwhile; nothing listens on it unless
// the test puts something at Socket().
class ReservedDisplay {
public:
    ReservedDisplay()
    {
        mkdir("/tmp/.X11-unix", 01777);
        for (int n = 400; n < 500; ++n) {
            const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            if (access(socket.c_str(), F_OK) == 0)
                continue;
            const int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
            if (fd < 0)
                continue;
            char pid[16];
            const int len = std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(getpid()));
            (void)!write(fd, pid, len);
            close(fd);
            lock_ = lock;
            socket_ = socket;
            name_ = ":" + std::to_string(n);
            return;
        }
    }
    ~ReservedDisplay()
    {
        if (listener_ >= 0)
            close(listener_);
        if (!lock_.empty()) {
            unlink(socket_.c_str());
            unlink(lock_.c_str());
        }
    }
    ReservedDisplay(const ReservedDisplay&) = delete;
    ReservedDisplay& operator=(const ReservedDisplay&) = delete;
    // Empty when no number was free.
    const std::string& Name() const { return name_; }

    // A socket file that listens and never accepts (a server that hangs),
    // or, with stale, that nobody listens on any more (a server that died).
    bool PutSocket(bool stale)
    {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_.c_str());
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 8) != 0)
            return false;
        if (stale) {
            close(listener_);
            listener_ = -1;
        }
        return true;
    }

private:
    std::string lock_, socket_, name_;
    int listener_ = -1;
};

// An authority file with one cookie, in the format X servers read.
std::string CookieFile(const std::string& path)
{
    auto field = [](const std::string& s) {
        return std::string{char(s.size() >> 8), char(s.size() & 0xff)} + s;
    };
    const std::string cookie(16, '\x5a');
    const std::string entry = std::string{'\x01', '\x00'} + field("x") + field("0") + field("MIT-MAGIC-COOKIE-1")
                              + field(cookie);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return {};
    std::fwrite(entry.data(), 1, entry.size(), f);
    std::fclose(f);
    return path;
}

class XServerAnswersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        // No cookie of the user's is offered to the servers here.
        setenv("XAUTHORITY", "/nonexistent/.Xauthority", 1);
    }
    void TearDown() override
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    // Asks with DISPLAY set to display (unset when empty); false, and
    // within the bound give or take a loaded machine, unless a server
    // took the program.
    bool Ask(const std::string& display)
    {
        if (display.empty())
            unsetenv("DISPLAY");
        else
            setenv("DISPLAY", display.c_str(), 1);
        const auto start = std::chrono::steady_clock::now();
        const bool answered = XServerAnswers(kBound);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kBound + 10s) << display;
        return answered;
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(XServerAnswersTest, ALiveServerTakesTheProgram)
{
    Xvfb x;
    ASSERT_FALSE(x.Name().empty()) << "Xvfb did not start";
    EXPECT_TRUE(Ask(x.Name()));
    // A second time as well: the first asking left nothing behind.
    EXPECT_TRUE(Ask(x.Name()));
}

TEST_F(XServerAnswersTest, NotWhereNoServerTakesIt)
{
    char dir[] = "/tmp/tolvane-xauth-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string auth = CookieFile(std::string(dir) + "/cookie");
    ASSERT_FALSE(auth.empty());

    struct Case {
        const char* what;
        std::function<std::string(std::vector<std::shared_ptr<void>>&)> display;
    };
    const Case cases[] = {
        {"DISPLAY unset", [](auto&) { return std::string(); }},
        {"no server at the number", [](auto& keep) {
             auto d = std::make_shared<ReservedDisplay>();
             keep.push_back(d);
             return d->Name().empty() ? std::string("!") : d->Name();
         }},
        {"a socket left by a server that is gone", [](auto& keep) {
             auto d = std::make_shared<ReservedDisplay>();
             keep.push_back(d);
             return !d->Name().empty() && d->PutSocket(true) ? d->Name() : std::string("!");
         }},
        {"a socket nobody answers on", [](auto& keep) {
             auto d = std::make_shared<ReservedDisplay>();
             keep.push_back(d);
             return !d->Name().empty() && d->PutSocket(false) ? d->Name() : std::string("!");
         }},
        {"a TCP host that does not answer", [](auto& keep) {
             auto host = std::make_shared<test::LoopbackDevice>(0, true);
             keep.push_back(host);
             return host->Port() >= 6000 ? "127.0.0.1:" + std::to_string(host->Port() - 6000) : std::string("!");
         }},
        {"a server that turns the program away", [&auth](auto& keep) {
             auto x = std::make_shared<Xvfb>(auth);
             keep.push_back(x);
             return x->Name().empty() ? std::string("!") : x->Name();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::shared_ptr<void>> keep;
        const std::string display = c.display(keep);
        ASSERT_NE(display, "!") << "could not set up";
        EXPECT_FALSE(Ask(display));
    }
    unlink(auth.c_str());
    rmdir(dir);
}

}  // namespace
