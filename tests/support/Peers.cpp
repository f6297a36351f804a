/*
 * Implements the test peers on raw POSIX calls. LoopbackDevice works in the test's thread: a 5 ms
 * QTimer and every accessor or wait call Poll. Poll accepts pending connections, sends what
 * SendAsync queued, performs a pending shutdown and drains the socket into received_.
 * DeviceProcess forks a child that serves its listener with blocking calls. The child reports
 * through a pipe of 'A' and 'C' bytes and a memfd of received data, which Poll reads back by
 * offset. PtyClient opens a path as a serial application would and reads and writes without
 * blocking.
 */
#include "support/Peers.h"

#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace test {

namespace {

sockaddr_in LoopbackAddress(std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// SO_REUSEADDR lets a fixed port be bound again while earlier connections sit in TIME_WAIT. Port 0
// lets the kernel choose, and getsockname reports the real port through bound. On a bind or listen
// failure the result is -1 and bound is left untouched.
int MakeListener(std::uint16_t port, int backlog, std::uint16_t* bound)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = LoopbackAddress(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *bound = ntohs(a.sin_port);
    return fd;
}

}  // namespace

LoopbackDevice::LoopbackDevice(std::uint16_t port, bool blackhole)
{
    // A blackhole listener gets a backlog of 0, so the three connections below are enough to fill
    // its queue.
    listen_ = MakeListener(port, blackhole ? 0 : 8, &port_);
    if (blackhole) {
        // Fill the accept queue; once full the kernel drops further SYNs.
        for (int i = 0; i < 3; ++i) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            const sockaddr_in a = LoopbackAddress(port_);
            ::connect(c, reinterpret_cast<const sockaddr*>(&a), sizeof a);
            fillers_.push_back(c);
        }
        // Gives the fillers' handshakes time to complete and occupy the queue before the
        // constructor returns.
        usleep(100 * 1000);
    } else {
        Open();
    }
    // The timer only starts in Open, so a blackhole device does no polling until Open is called.
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
}

void LoopbackDevice::Open()
{
    for (int c : fillers_)
        close(c);
    fillers_.clear();
    // What waits in the queue now are the fillers: drop them uncounted. The
    // program's attempt gets in with its next SYN.
    for (int c; (c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
        close(c);
    // Polling starts only now, every 5 ms from the event loop.
    timer_.start(5);
}

LoopbackDevice::~LoopbackDevice()
{
    if (client_ >= 0)
        close(client_);
    if (listen_ >= 0)
        close(listen_);
}

void LoopbackDevice::SetReceiveBuffer(int bytes)
{
    // Accepted connections inherit it from the listener.
    setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void LoopbackDevice::Poll()
{
    // While the fillers hold the queue nothing is accepted or read, so waits on a blackhole device
    // see no connection.
    if (!fillers_.empty())
        return;
    for (;;) {
        int c = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0)
            break;
        // A connection closed on accept still counts in accepted_.
        if (closeOnAccept) {
            close(c);
            ++accepted_;
            continue;
        }
        if (oneClient && client_ >= 0) {
            // The message goes out without its terminating NUL, and the turned-away connection is
            // not counted as accepted.
            static const char busy[] = "Port already in use\r\n";
            send(c, busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            close(c);
            ++turnedAway_;
            continue;
        }
        // A new connection replaces the current one, and a shutdown pending for the old connection
        // is dropped.
        if (client_ >= 0)
            close(client_);
        client_ = c;
        shutdownPending_ = false;
        ++accepted_;
    }
    if (client_ >= 0 && !out_.isEmpty()) {
        // Only what the kernel took is removed from out_; the rest waits for a later Poll.
        ssize_t n = send(client_, out_.constData(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            out_.remove(0, n);
    }
    // The FIN goes out only after out_ has emptied, so queued data always precedes it.
    if (client_ >= 0 && shutdownPending_ && out_.isEmpty()) {
        shutdown(client_, SHUT_WR);
        shutdownPending_ = false;
    }
    // A paused device leaves data in the kernel buffer, so the program's sending side fills up.
    if (client_ < 0 || paused)
        return;
    char buf[65536];
    for (;;) {
        ssize_t n = recv(client_, buf, sizeof buf, 0);
        if (n > 0) {
            received_.append(buf, n);
            continue;
        }
        // An orderly close (0) or a real error drops the client, while EAGAIN or EINTR just ends
        // this round. The bytes already received are kept.
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            close(client_);
            client_ = -1;
        }
        break;
    }
}

bool LoopbackDevice::WaitReceived(qsizetype n, int ms)
{
    // Each check calls Poll itself, so the wait makes progress between timer ticks.
    return WaitUntil([&] { Poll(); return received_.size() >= n; }, ms);
}

bool LoopbackDevice::WaitConnected(int ms)
{
    return WaitUntil([&] { Poll(); return client_ >= 0; }, ms);
}

bool LoopbackDevice::WaitDisconnected(int ms)
{
    return WaitUntil([&] { Poll(); return client_ < 0; }, ms);
}

void LoopbackDevice::CloseClient()
{
    Poll();
    if (client_ >= 0)
        close(client_);
    client_ = -1;
}

void LoopbackDevice::ResetClient()
{
    Poll();
    if (client_ < 0)
        return;
    // A linger time of zero makes close send a reset instead of a FIN and discard anything unsent.
    linger l{1, 0};
    setsockopt(client_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(client_);
    client_ = -1;
}

void LoopbackDevice::ShutdownClient()
{
    // Poll performs the shutdown once out_ is empty, now or on a later tick.
    shutdownPending_ = true;
    Poll();
}

namespace {

// The child's whole life: only system calls, then _exit.
[[noreturn]] void ServeDevice(int listener, int events, int data)
{
    // Serves one connection at a time with blocking calls. It writes 'A' after each accept and 'C'
    // only after every byte of that connection is in the memory file.
    char buf[65536];
    for (;;) {
        const int c = accept(listener, nullptr, nullptr);
        if (c < 0) {
            if (errno == EINTR)
                continue;
            _exit(1);
        }
        (void)!write(events, "A", 1);
        for (;;) {
            const ssize_t n = read(c, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            for (ssize_t off = 0; off < n;) {
                const ssize_t w = write(data, buf + off, n - off);
                if (w < 0 && errno != EINTR)
                    _exit(1);
                // A write interrupted before transferring anything adds nothing and is retried.
                off += w > 0 ? w : 0;
            }
        }
        close(c);
        (void)!write(events, "C", 1);
    }
}

}  // namespace

DeviceProcess::DeviceProcess(int receiveBuffer)
{
    const int listener = MakeListener(0, 8, &port_);
    // Set on the listener, so connections accepted later inherit it.
    if (receiveBuffer > 0)
        setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    // The child's accept and read must block; MakeListener made the socket non-blocking.
    fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) & ~O_NONBLOCK);
    int pipeFds[2];
    // If pipe2 fails, pid_ stays -1, so the destructor kills nothing.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return;
    // The memory file is shared across fork. The child appends through its own offset, while the
    // parent reads by position.
    data_ = memfd_create("device-received", MFD_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
        // Nothing of the program under test may stay open in here (its
        // sockets would outlive their close).
        int keep[] = {listener, pipeFds[1], data_};
        // Closes every descriptor from 3 up except the kept ones. For example keep {5,7,9} closes
        // 3–4, 6, 8 and then everything from 10 up.
        std::sort(std::begin(keep), std::end(keep));
        unsigned from = 3;
        for (int k : keep) {
            if (static_cast<unsigned>(k) > from)
                close_range(from, static_cast<unsigned>(k) - 1, 0);
            from = static_cast<unsigned>(k) + 1;
        }
        close_range(from, ~0U, 0);
        ServeDevice(listener, pipeFds[1], data_);
    }
    close(listener);
    close(pipeFds[1]);
    events_ = pipeFds[0];
    // Poll can then read the pipe until it is empty without blocking.
    fcntl(events_, F_SETFL, O_NONBLOCK);
}

DeviceProcess::~DeviceProcess()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        // Reaping the killed child leaves no zombie behind.
        waitpid(pid_, nullptr, 0);
    }
    if (events_ >= 0)
        close(events_);
    if (data_ >= 0)
        close(data_);
}

void DeviceProcess::Stop() { kill(pid_, SIGSTOP); }

void DeviceProcess::Continue() { kill(pid_, SIGCONT); }

void DeviceProcess::Poll()
{
    // Events first: a close is reported after the data before it was stored.
    char ev[64];
    // Because the child writes 'C' after the data, a counted close always finds its bytes in the
    // file by the next read below.
    for (ssize_t n; (n = read(events_, ev, sizeof ev)) > 0;) {
        for (ssize_t i = 0; i < n; ++i)
            (ev[i] == 'A' ? accepted_ : closed_)++;
    }
    char buf[65536];
    // Reading at offset received_.size() fetches only the bytes not yet copied.
    for (ssize_t n; (n = pread(data_, buf, sizeof buf, received_.size())) > 0;)
        received_.append(buf, n);
}

bool DeviceProcess::WaitReceived(qsizetype n, int ms)
{
    return WaitUntil([&] { return Received().size() >= n; }, ms);
}

bool DeviceProcess::WaitConnected(int ms)
{
    return WaitUntil([&] { return Connected(); }, ms);
}

bool DeviceProcess::WaitDisconnected(int ms)
{
    return WaitUntil([&] { return !Connected(); }, ms);
}

std::uint16_t RefusingPort()
{
    std::uint16_t port = 0;
    int fd = MakeListener(0, 1, &port);
    close(fd);
    // The kernel picked a free port; once the listener closes, connects to it are refused.
    return port;
}

PtyClient::~PtyClient() { Close(); }

bool PtyClient::Open(const QString& path, bool blocking)
{
    Close();
    // O_NOCTTY keeps a terminal from becoming the test's controlling terminal.
    fd_ = open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC | (blocking ? 0 : O_NONBLOCK));
    return fd_ >= 0;
}

void PtyClient::Close()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

bool PtyClient::SetBaud(int baud)
{
    termios t{};
    if (tcgetattr(fd_, &t) != 0)
        return false;
    // Raw mode with 8 data bits and no parity; the stop-bit setting is left as it was.
    cfmakeraw(&t);
    speed_t s;
    switch (baud) {
    case 300: s = B300; break;
    case 600: s = B600; break;
    case 1200: s = B1200; break;
    case 2400: s = B2400; break;
    case 4800: s = B4800; break;
    case 9600: s = B9600; break;
    case 19200: s = B19200; break;
    case 38400: s = B38400; break;
    case 57600: s = B57600; break;
    case 115200: s = B115200; break;
    case 230400: s = B230400; break;
    case 460800: s = B460800; break;
    case 921600: s = B921600; break;
    // An unlisted speed returns false before anything is applied to the port.
    default: return false;
    }
    cfsetispeed(&t, s);
    cfsetospeed(&t, s);
    return tcsetattr(fd_, TCSANOW, &t) == 0;
}

bool PtyClient::Write(const QByteArray& data, int ms)
{
    QElapsedTimer t;
    t.start();
    qsizetype off = 0;
    while (off < data.size()) {
        // Partial writes advance off. On EAGAIN or EINTR, Step runs and the write is retried until
        // ms have passed.
        ssize_t n = write(fd_, data.constData() + off, data.size() - off);
        if (n > 0)
            off += n;
        else if (errno != EAGAIN && errno != EINTR)
            return false;
        else if (t.elapsed() > ms)
            return false;
        else
            Step();
    }
    return true;
}

QByteArray PtyClient::ReadAvailable()
{
    QByteArray out;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd_, buf, sizeof buf);
        // Stops at EOF, at EAGAIN or on error. On a blocking descriptor the read waits for data
        // instead.
        if (n <= 0)
            break;
        out.append(buf, n);
    }
    return out;
}

QByteArray PtyClient::Read(qsizetype n, int ms)
{
    QByteArray out;
    // Keeps what arrived even on a timeout; the result can be longer than n.
    WaitUntil([&] { out += ReadAvailable(); return out.size() >= n; }, ms);
    return out;
}

}  // namespace test
