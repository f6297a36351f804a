#pragma once
// Real peers for the tests, all on loopback or a pty, driven from the test's
// own thread: every wait runs the Qt event loop so the program under test
// keeps working meanwhile.

#include <QByteArray>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <vector>

namespace test {

// A device server on 127.0.0.1: accepts connections and records what arrives.
// It works from the event loop (every few ms) while the test waits. A new
// connection replaces the current one.
class LoopbackDevice {
public:
    // port 0 picks a free one. A blackhole device starts with a full accept
    // queue, so attempts stay pending until Open() lets them in.
    explicit LoopbackDevice(std::uint16_t port = 0, bool blackhole = false);
    void Open();
    ~LoopbackDevice();
    std::uint16_t Port() const { return port_; }
    // Receive buffer of the connections accepted from now on (a device
    // that takes little at a time).
    void SetReceiveBuffer(int bytes);

    // Accepts waiting connections and reads what they sent (non-blocking).
    void Poll();
    int Accepted() { Poll(); return accepted_; }
    // A connection is open and the program has not closed its side.
    bool Connected() { Poll(); return client_ >= 0; }
    // Everything received on all connections so far.
    QByteArray& Received() { Poll(); return received_; }
    // Waits (running the loop) until n bytes have arrived.
    bool WaitReceived(qsizetype n, int ms = 10000);
    bool WaitConnected(int ms = 10000);
    // Waits until the program closed its side of the connection.
    bool WaitDisconnected(int ms = 10000);
    // Queues data for the current connection; it goes out from the loop.
    void SendAsync(const QByteArray& data) { out_ += data; }
    qsizetype Unsent() const { return out_.size(); }
    // Orderly close, or a reset (SO_LINGER 0), of the current connection.
    void CloseClient();
    void ResetClient();
    // Ends the device's sending side once what SendAsync queued is out,
    // and goes on reading (an orderly close the program answers).
    void ShutdownClient();
    // Stops reading (a slow device) until resumed.
    bool paused = false;
    // Closes every connection as soon as it is accepted (a device server
    // that turns clients away), without reading.
    bool closeOnAccept = false;
    // Serves one client at a time, as most device servers do: a connection
    // made while another is open is told so and closed (TurnedAway()).
    bool oneClient = false;
    int TurnedAway() { Poll(); return turnedAway_; }

private:
    int listen_ = -1;
    int client_ = -1;
    std::uint16_t port_ = 0;
    int accepted_ = 0;
    int turnedAway_ = 0;
    bool shutdownPending_ = false;

    QByteArray received_;
    QByteArray out_;
    std::vector<int> fillers_;
    QTimer timer_;
};

// A device server on 127.0.0.1 in a process of its own: it reads whatever
// arrives even while the test's thread is blocked, and it can be stopped
// (SIGSTOP: its kernel still acknowledges, with a zero window, while it
// reads nothing). One connection at a time; what arrives on all of them is
// recorded. Stopped and reaped by the destructor.
class DeviceProcess {
public:
    // receiveBuffer > 0 sets the accepted connections' receive buffer.
    explicit DeviceProcess(int receiveBuffer = 0);
    ~DeviceProcess();
    DeviceProcess(const DeviceProcess&) = delete;
    DeviceProcess& operator=(const DeviceProcess&) = delete;
    std::uint16_t Port() const { return port_; }
    void Stop();
    void Continue();

    int Accepted() { Poll(); return accepted_; }
    bool Connected() { Poll(); return accepted_ > closed_; }
    QByteArray& Received() { Poll(); return received_; }
    bool WaitReceived(qsizetype n, int ms = 10000);
    bool WaitConnected(int ms = 10000);
    bool WaitDisconnected(int ms = 10000);

private:
    void Poll();
    int pid_ = -1;
    int events_ = -1;  // read end: 'A' per accept, 'C' per close
    int data_ = -1;    // a memory file the child appends to
    std::uint16_t port_ = 0;
    int accepted_ = 0;
    int closed_ = 0;
    QByteArray received_;
};

// A loopback port with nothing listening (connects are refused).
std::uint16_t RefusingPort();

// A serial application: opens the port by its path as such programs do
// (non-blocking unless asked, so that waits can run the loop).
class PtyClient {
public:
    PtyClient() = default;
    explicit PtyClient(const QString& path, bool blocking = false) { Open(path, blocking); }
    ~PtyClient();
    PtyClient(const PtyClient&) = delete;
    PtyClient& operator=(const PtyClient&) = delete;
    bool Open(const QString& path, bool blocking = false);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    // Sets one of the usual line speeds (300 to 921600) in raw 8N1; false
    // for any other.
    bool SetBaud(int baud);
    // Writes everything, running the loop while the pty is full.
    bool Write(const QByteArray& data, int ms = 20000);
    // Reads until n bytes have arrived (or ms pass); returns what arrived.
    QByteArray Read(qsizetype n, int ms = 10000);
    // Whatever is waiting now.
    QByteArray ReadAvailable();

private:
    int fd_ = -1;
};

}  // namespace test
