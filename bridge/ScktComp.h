#pragma once
// The TCP client link: one non-blocking connection at a time to
// Address:Port, each a TConnection of its own (bridge/Connection.h), whose
// notices come from the event loop. The Address is what the user typed
// (platform/HostText.h): a dotted IPv4 address, an IPv6 address or a name,
// which the connection's connector looks up and tries without blocking
// (platform/Connector.h); with SetTls each connection speaks TLS. Events keep the order and nesting the
// bridge relies on, and each is raised once the link's state has settled
// (platform/Lifeline.h):
//  1. Active is false from creation; it becomes true immediately before
//     OnConnect runs and false immediately before OnDisconnect runs; false
//     during an attempt.
//  2. Open() does nothing while Active. Otherwise it closes a pending attempt
//     first (Replaced, with its event), makes a socket, raises OnConnecting
//     (inside the call), starts the connect and returns. With an
//     empty Address: OnError(eeLookup, EDESTADDRREQ), then the disconnect
//     event, no OnConnecting. An address that can never name a host is
//     refused at once (item 8, EINVAL; Failure() says why). A port outside
//     1..65535 throws ESocketError before any event. A name that does not
//     resolve, a TLS server that fails verification, TLS settings that
//     cannot be used: each is a connect that failed (item 5, eeConnect),
//     with Failure() in words.
//  3. Socket()->Close(why): with a connection or attempt raises OnDisconnect
//     inside the call, after the link has let it go (a deliberate close
//     drains it, see below); with none, nothing is raised.
//  4. From the loop: connect completed (under TLS: the handshake over, the
//     server verified) -> OnConnect; data waiting -> OnRead;
//     orderly close by the device -> OnDisconnect (PeerClosed).
//  5. A notice carrying an error raises OnError (eeConnect, eeDisconnect).
//     ErrorCode left non-zero: ESocketError "Asynchronous socket error %d" is
//     raised. Set to 0: an attempt that failed stays as a dead socket until
//     closed; a connection that failed is closed with OnDisconnect, as it
//     can carry nothing more.
//  6. A send or receive that fails other than by would-block raises OnError
//     (eeSend / eeReceive), then closes with OnDisconnect.
//  7. SetAddress / SetPort with another value while Active throw ESocketError
//     "Can't change value while socket is active" (address compared without
//     regard to case); the same value changes nothing.
//  8. A connect the system refuses at once: the disconnect event, then
//     ESocketError "Windows socket error: <strerror> (<errno>), on API 'connect'".
//     No socket: ESocketError "Can't create new socket" before any event.
// Every failure of items 2, 5, 6 and 8 takes one path: OnError (except for
// item 8), then the close that the state it failed in calls for, then the
// error unless the handler cleared it. Every close records why it happened.
//
// Bytes toward the device never get lost in the link: what a socket does
// not take now is queued in its connection and written, in order, when it
// becomes writable; OnWrite is raised when that queue has fallen back to
// SendLowWater after holding more than SendHighWater. Data is handed over
// plain; a connection of the RFC 2217 mode (SetTelnet) doubles its 0xFF
// itself. Commands (SendCommand) belong to the connection they were handed
// to. What a connection took and did not deliver is given back to the link
// when it ends other than deliberately, plain, and belongs to the Address
// and Port it was handed over for (another target drops it): in raw mode it
// goes first on the next connection, in the RFC 2217 mode it waits to be
// taken (TakeData) once the server has agreed. At a close:
//  - a failure, a given-up attempt (Timeout) or a Replaced attempt: given
//    back as above;
//  - a deliberate close (Deactivated, Idle, PortClosed, Deleted, Exit): the
//    link is Closed at once, with its event as usual, while the connection
//    drains in the background, as a serial port drains its output on close,
//    with what it holds and what waits for the server's agreement, for as
//    long as the device goes on taking bytes (until it has taken none for
//    DrainBoundMs, and at most TConnection::DrainLongestMs; see
//    bridge/Connection.h). What the device still sends meanwhile goes to
//    OnDrainRead. The destructor drains the same way but waits
//    for it, and for every drain still running, without waiting for the
//    devices' ends: it returns within DrainBoundMs a drain.
// One connection to the device at a time: an Open() while a drain runs
// raises OnConnecting as usual and issues its connect once every drain has
// ended (Waiting), a drain of an attempt waits likewise for those before
// it, and attempts closed back to back while they wait share one
// connection.
// Every socket gets keepalive (KeepIdleS, KeepIntervalS, KeepCount) and a
// TCP user timeout (UserTimeoutMs), so that a device that goes silent ends
// the connection like a failure (NoAnswer); no byte is added to the
// stream. While bytes are in flight, the device is gone only once it has
// acknowledged nothing (neither data nor a probe of its closed window) for
// UserTimeoutMs: one that reads, however slowly, is alive. Failing to set
// these options leaves the socket without them; nothing is reported.

#include "bridge/Connection.h"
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
// drain is left. The connect's outcome: Connecting -> Connected, or
// AttemptFailed. A failure while connected: Connected -> Broken -> Closed.
// Every close, from any state: -> Closed.
enum class TLinkState {
    Closed,         // no connection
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

// The close was asked for by the program to end the session (it drains),
// or found by the link.
bool DeliberateClose(TCloseReason why);
bool CloseFoundByLink(TCloseReason why);
// What a socket error means for the link.
TCloseReason CloseReasonFor(int error);

// The connection object the link holds.
class TCustomWinSocket {
public:
    explicit TCustomWinSocket(TClientSocket* owner) : owner_(owner) {}
    // Closes the connection or the attempt, whichever exists (item 3),
    // recording why; with neither, nothing changes. `afterAgreement`: for a
    // deliberate close, bytes in the wire's form that go out once the
    // server agreed (at once in raw mode), after what is queued;
    // `probationMs`: the drain holds the data until its connection has
    // lasted that long (after a brief one).
    void Close(TCloseReason why, const QByteArray& afterAgreement = {}, int probationMs = 0);
    // Hands plain data to the link; returns its length when taken (sent or
    // queued), -1 when the connection failed inside the call (item 6): the
    // bytes are then with the link for the next connection, so callers
    // must not hand them over again.
    int SendText(const QByteArray& data);
    // Commands of the connection up now (Telnet units); a setting or a
    // purge made moot while they wait is replaced where it waits. Dropped
    // when there is no connection.
    int SendCommand(const QByteArray& commands);
    // Number of bytes waiting to be received (a block OnRead left included).
    int ReceiveLength();
    // Receives what is waiting, at most 64 KiB in one call: in OnRead the
    // block its notice received, else what one receive gets now; decoded
    // in the RFC 2217 mode. More waiting raises OnRead again (empty when
    // nothing waits or the receive failed; a failure is handled by item 6).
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
    // that and for every drain still running.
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
    // Connections opened from now on speak Telnet with a codec of their own.
    void SetTelnet(bool on);
    // Connections opened from now on speak TLS with `context`; a null one
    // with `error` makes each attempt fail with that error, in words.
    void SetTls(bool on, std::shared_ptr<const tls::Context> context = {}, const QString& error = {});
    // Why the attempt or connection up now (in OnError), or else the last
    // one closed, failed, in words; empty when only its errno tells.
    QString Failure() const;
    // The certificate the server of the connection up now (else the last
    // one closed) offered, once known (TLS only).
    std::optional<tls::Sha256> OfferedFingerprint() const;
    // The address that took the connection up now ("[::1]:2000").
    QString ConnectedAddress() const;
    // Under TLS, the session of the connection up now.
    std::optional<tls::Facts> TlsFacts() const;

    TClientWinSocket* Socket();
    // Why the last connection or attempt was closed (None before any close).
    TCloseReason LastCloseReason() const;
    // The last close was not asked for by the program: the device or the
    // network ended the connection or the attempt.
    bool LastCloseFoundByLink() const;
    // How the last connection that closed had served (bridge/Connection.h).
    TConnectionFacts LastConnection() const;

    // The connection up now: its Telnet codec (nullptr in raw mode or
    // with none), what its last receive saw of the server (taken once),
    // and its handshake (Telnet's negotiation is sent from here; on such a
    // connection only DeviceAnswered counts as the device having sent
    // something). All only while connected; elsewhere they change nothing.
    TComPortProtocol* Telnet();
    unsigned TakeChanges();
    void StartHandshake();
    void HandshakeDone();
    void DeviceAnswered();
    // Held: the connection up now writes nothing (probation) for at most
    // `ms`, however it ends.
    void Hold(bool held, int ms = 0);
    // Bytes are on their way in either direction on the connection up now.
    bool DataInFlight() const;
    // Background drains still running.
    int DrainsRunning() const;

    // A drain ends once the device has taken nothing for this long.
    static constexpr int DrainBoundMs = 2000;
    static constexpr int KeepIdleS = 10;
    static constexpr int KeepIntervalS = 5;
    static constexpr int KeepCount = 4;
    static constexpr int UserTimeoutMs = 20000;

    TSocketNotifyEvent OnConnecting, OnConnect, OnDisconnect, OnRead, OnWrite;
    // The connect of an attempt that waited for the connection before it
    // to end has been issued now (from the loop).
    TSocketNotifyEvent OnConnectIssued;
    TSocketErrorEvent OnError;
    // What the device sends on a connection while it drains.
    std::function<void(const char* data, qsizetype size)> OnDrainRead;
    // A drain of a close for `why` reached its bound with `dropped` bytes undelivered.
    std::function<void(qint64 dropped, TCloseReason why)> OnDrainDropped;
    // Every Telnet unit a connection reads from the server or sends to it.
    std::function<void(bool fromServer, const TTelnetUnit& unit)> OnTelnetUnit;
    // The connect's progress in words (addresses resolved, tried, failed).
    std::function<void(const QString& row)> OnNote;

    // Small on purpose: every byte queued toward a slow serial line is
    // delay for the application's next command, and the kernel's socket
    // buffer already covers the network's bandwidth-delay product.
    static constexpr qint64 SendHighWater = TConnection::HighWater;
    static constexpr qint64 SendLowWater = TConnection::LowWater;
    // Bytes handed to the link and not yet taken by a socket.
    qint64 SendQueueSize() const;
    // Forgets the data held for the next connection and what the one up
    // now has queued (bytes of a session the device has lost). Never fails.
    void DropQueue();
    // Takes the data held for the next connection and queued in the one up
    // now and not yet taken by its socket, plain, in order (commands stay).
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
