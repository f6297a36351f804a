#pragma once
// The TCP client link: one non-blocking IPv4 connection to Address:Port, on
// a POSIX socket whose notices come from the event loop. Events keep the
// order and nesting the handlers rely on:
//  1. Active is false from creation; it becomes true immediately before
//     OnConnect runs and false immediately before OnDisconnect runs; false
//     during an attempt.
//  2. Open() does nothing while Active. Otherwise it closes a pending attempt
//     first (no leaked socket), creates a socket, raises OnConnecting (inside
//     the call), issues a non-blocking connect and returns. With an empty
//     Address: OnError(eeLookup, EDESTADDRREQ), then the disconnect event, no
//     OnConnecting. An address that is not dotted IPv4 is never looked up: it
//     is refused at once (item 8, EINVAL).
//     A port outside 1..65535 throws ESocketError before any event.
//  3. Socket()->Close(why): with a socket (connected, attempting, or left from
//     a failed attempt) raises OnDisconnect inside the call, then closes it
//     (or drains it, see below); with none, nothing is raised (a deliberate
//     close still drops the queue). SetActive(false) only closes a connected
//     link.
//  4. From the loop: connect completed -> OnConnect; data waiting -> OnRead;
//     orderly close by the peer -> OnDisconnect and the socket is closed.
//  5. A notice carrying an error raises OnError (eeConnect, eeDisconnect,
//     eeReceive, eeSend). ErrorCode left non-zero: ESocketError
//     "Asynchronous socket error %d" is raised. Set to 0: the notice is
//     dropped, except that a connected link that failed (reset) is closed
//     with OnDisconnect all the same: it can carry nothing more.
//  6. A send or receive that fails other than by would-block raises OnError
//     (eeSend / eeReceive), then closes with OnDisconnect; with ErrorCode 0
//     nothing is raised and the call returns -1.
//  7. SetAddress / SetPort with another value while Active throw ESocketError
//     "Can't change value while socket is active" (address compared without
//     regard to case); the same value changes nothing.
//  8. A connect the system refuses at once: the disconnect event, then
//     ESocketError "Windows socket error: <strerror> (<errno>), on API 'connect'".
//     No socket: ESocketError "Can't create new socket" before any event.
// Every failure of items 2, 5, 6 and 8 takes one path: OnError (except for
// item 8), then the close that the state it failed in calls for, then the
// error unless the handler cleared it.
// Every close records why it happened (LastCloseReason).
// Sending never loses bytes: what the socket does not take now is queued and
// written, in order, when it becomes writable. OnWrite is raised when the
// queue has fallen back to SendLowWater after holding more than
// SendHighWater.
// Commands (SendCommand) mean something only on the connection they were
// handed over for: at a close that is not deliberate they are dropped, while
// data stays queued as below.
// Queued bytes belong to the Address and Port they were handed over for:
// bytes handed over for another target, or an Open() to another target,
// drop them first. What happens to them at a close:
//  - a failure, a given-up attempt (Timeout) or a Replaced attempt: they
//    stay queued and go out first on the next connection to that target;
//  - a deliberate close (Deactivated, Idle, PortClosed, Deleted, Exit): the
//    link is Closed at once, with its event as usual, while the socket
//    drains in the background, as a serial port drains its output on
//    close: for at most DrainBoundMs it finishes a connect under way,
//    writes the queue (and what a TDrainPlan holds back for the server's
//    agreement), waits for the device to acknowledge it, shuts its sending
//    side and waits for the device's end; at the bound a connection that
//    has not delivered everything is reset and what is left is dropped.
//    With no socket to drain (or a dead one) they are dropped. An idle
//    close hands what the device still sends meanwhile to OnDrainRead.
//    The destructor drains the same way but waits for it, and for every
//    drain still running, without waiting for the device's end: it
//    returns within DrainBoundMs.
// One connection to the device at a time: an Open() while a drain runs
// raises OnConnecting as usual and issues its connect once every drain has
// ended (Waiting), and a drain of an attempt waits likewise for those
// before it.
// A connection that the device ends (any reason found by the link) within
// BriefConnectionMs of its making, with a reset or before it sent anything,
// is brief (LastConnectionBrief): the device turned it away. After one, the
// next connection to that target holds its bytes until it has lasted
// BriefConnectionMs: a device that accepts and closes at once is handed
// nothing it would throw away.
// A connection that begins with a handshake (StartHandshake, from OnConnect)
// is measured from HandshakeDone instead: until then nothing is held on
// probation and an end the link finds makes it brief; after it, only what
// the program calls the device's answer (DeviceAnswered) counts as sent.
// Every socket gets keepalive (KeepIdleS, KeepIntervalS, KeepCount) and a
// TCP user timeout (UserTimeoutMs), so that a device that goes silent ends
// the connection like a failure (NoAnswer); no byte is added to the
// stream. While bytes are in flight, the device is dead only once it has
// acknowledged nothing (neither data nor a probe of its closed window) for
// UserTimeoutMs: one that reads, however slowly, is alive, and the
// kernel's own timeout, which would cut it off, is off meanwhile. Failing
// to set these options leaves the socket without them; nothing is reported.

#include "bridge/LinkDrain.h"
#include "platform/Types.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

enum TErrorEvent { eeGeneral, eeSend, eeReceive, eeConnect, eeDisconnect, eeAccept, eeLookup };

class TClientSocket;

// Where the link stands. Only Connected and Broken count as Active.
// Open(): Closed -> Opening -> Connecting, or Waiting -> Connecting once no
// drain is left. The connect's outcome:
// Connecting -> Connected, or AttemptFailed. A failure while connected:
// Connected -> Broken -> Closed. Every close, from any state: -> Closed.
enum class TLinkState {
    Closed,         // no socket
    Opening,        // a socket, its connect not issued yet (OnConnecting runs here)
    Waiting,        // its connect held back until the connection before it has ended
    Connecting,     // connect issued, no outcome yet
    AttemptFailed,  // the connect failed; the dead socket stays until closed
    Connected,
    Broken,         // was connected, the socket failed; OnError runs, then the close
};

// Why a connection or attempt was closed.
enum class TCloseReason {
    None,  // never closed yet
    // Found by the link
    PeerClosed,   // the device closed its side
    Reset,        // the connection was reset (ECONNRESET, EPIPE)
    Refused,      // nothing accepts at the address and port (ECONNREFUSED)
    Unreachable,  // no route to the device (EHOSTUNREACH, ENETUNREACH)
    NoAnswer,     // the network gave up on the device (ETIMEDOUT)
    Failed,       // any other socket error (e.g. an address that is not dotted IPv4)
    NoAddress,    // Open() with an empty address
    Replaced,     // a pending or failed attempt gave way to a new Open()
    // Asked for by the program
    Deactivated,  // SetActive(false)
    Timeout,      // the attempt was given up
    Idle,         // no traffic for the idle time
    PortClosed,   // the application closed the port
    Deleted,      // "Delete Port"
    Exit,         // the program ended (the link was destroyed)
};

// How a deliberately closed connection drains when it speaks a protocol of
// its own (bridge/LinkDrain.h): the codec that goes on speaking it, and the
// bytes, in the wire's form, that go out once the server agreed.
struct TDrainPlan {
    std::unique_ptr<TDrainCodec> codec;
    QByteArray afterAgreement;
};

// What a block handed to the link is: data as it is, data in the Telnet
// form (every 0xFF doubled), or commands of one connection.
enum class TSendForm { Data, Telnet, Command };

// The connection object the link holds.
class TCustomWinSocket {
public:
    explicit TCustomWinSocket(TClientSocket* owner) : owner_(owner) {}
    // Closes the connection or the attempt, whichever exists (item 3),
    // recording why; with neither, nothing changes. `plan`: for a
    // deliberate close, what the drain speaks and what waits for its agreement.
    void Close(TCloseReason why, TDrainPlan plan = {});
    // Hands data to the link; returns its length when taken (sent or
    // queued), -1 after a failure dropped by the error handler (item 6).
    // Even then the bytes stay queued for the next connection: callers
    // must not hand them over again.
    // `form` says whether the bytes are in the Telnet form, so that what a
    // lost connection left is given back as it was handed over (TakeData).
    int SendText(const QByteArray& data, TSendForm form = TSendForm::Data);
    // The same for bytes that belong to this connection alone (see above).
    // A command with a `supersedes` kind other than 0 replaces one of that
    // kind still waiting in the queue behind the last data, where it
    // stands: a later line setting or purge makes the earlier one moot.
    int SendCommand(const QByteArray& commands, int supersedes = 0);
    // Number of bytes waiting to be received (a block OnRead left included).
    int ReceiveLength();
    // Receives what is waiting, at most 64 KiB in one call: in OnRead the
    // block its notice received, else what one receive gets now. More
    // waiting raises OnRead again (empty when nothing waits or the receive
    // failed; a failure is handled by item 6).
    QByteArray ReceiveText();

private:
    TClientSocket* owner_;
};
using TClientWinSocket = TCustomWinSocket;

using TSocketNotifyEvent = std::function<void(TObject* Sender, TCustomWinSocket* Socket)>;
using TSocketErrorEvent =
    std::function<void(TObject* Sender, TCustomWinSocket* Socket, TErrorEvent ErrorEvent, int& ErrorCode)>;

class TClientSocket : public QObject {
    Q_OBJECT
public:
    explicit TClientSocket(QObject* owner = nullptr);
    // Closes a connection still open without raising any event (reason
    // Exit). Its bytes drain as at any deliberate close, and this waits for
    // that and for every drain still running: at most DrainBoundMs.
    ~TClientSocket() override;

    TLinkState State() const;
    bool Active() const;
    // An attempt is under way: connect issued (or waiting for the
    // connection before it to end), no outcome yet.
    bool Connecting() const;
    void SetActive(bool value);  // true = Open(); false closes only a connected link
    void Open();

    QString Address() const;
    void SetAddress(const QString& value);
    std::int32_t Port() const;
    void SetPort(std::int32_t value);

    TClientWinSocket* Socket();
    // Why the last connection or attempt was closed (None before any close).
    TCloseReason LastCloseReason() const;
    // The last close ended a brief connection (see above).
    bool LastConnectionBrief() const;
    // The last close was not asked for by the program: the device or the
    // network ended the connection or the attempt.
    bool LastCloseFoundByLink() const;
    // The connection now up begins with a handshake; HandshakeDone ends it.
    // On such a connection only DeviceAnswered counts as the device having
    // sent something (the protocol's own messages are no answer). All three
    // only while connected; elsewhere they change nothing.
    void StartHandshake();
    void HandshakeDone();
    void DeviceAnswered();
    // Bytes are on their way in either direction on the connection up now:
    // queued here, unsent or unacknowledged in the kernel, or received and
    // not read yet (a paused read included).
    bool DataInFlight() const;
    // Background drains still running (see above).
    int DrainsRunning() const;

    static constexpr int BriefConnectionMs = 1000;
    static constexpr int DrainBoundMs = 2000;
    static constexpr int KeepIdleS = 10;
    static constexpr int KeepIntervalS = 5;
    static constexpr int KeepCount = 4;
    static constexpr int UserTimeoutMs = 20000;

    TSocketNotifyEvent OnConnecting, OnConnect, OnDisconnect, OnRead, OnWrite;
    TSocketErrorEvent OnError;
    // What the device sends on a connection closed as idle while it drains:
    // its sending side is shut and the device's end awaited (at most
    // DrainBoundMs), as the device may have been sending when the link
    // found it idle.
    std::function<void(const char* data, qsizetype size)> OnDrainRead;

    // Small on purpose: every byte queued toward a slow serial line is
    // delay for the application's next command, and the kernel's socket
    // buffer already covers the network's bandwidth-delay product.
    static constexpr qint64 SendHighWater = 128 << 10;
    static constexpr qint64 SendLowWater = 32 << 10;
    // Bytes handed to the link and not yet taken by the socket.
    qint64 SendQueueSize() const;
    // Forgets the bytes queued and not yet taken by the socket (bytes that
    // belong to a session the device has lost). Never fails.
    void DropQueue();
    // Takes the data queued and not yet taken by the socket out of the
    // queue, in order, as it was handed over: Telnet blocks undoubled, and
    // what the socket already took of a block it took in part (it went out
    // on a connection that is gone) left out. Commands stay queued.
    QByteArray TakeData();
    // While paused, data waiting on the socket raises no OnRead; resuming
    // raises it again if data is waiting. A close ends the pause.
    void SetReadPaused(bool paused);

private:
    friend class TCustomWinSocket;
    struct Impl;
    std::unique_ptr<Impl> d;
    TCustomWinSocket socket_{this};
};
