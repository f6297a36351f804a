#pragma once
// One TCP connection to the device, from its socket's making to its end:
// the connect, its queue toward the device and the blocks it receives, its
// own Telnet codec in the RFC 2217 mode, the facts that tell a brief
// connection, the hold of its data while it is on probation, the check
// that the device still answers, and, after a deliberate close, its drain.
// The link (bridge/ScktComp.h) makes one for each attempt and leads it;
// the connection tells the link what happened through TEvents, raised once
// its own state has settled. Nothing here throws.
//
// Its life, "event -> STATE" beside each state:
//   Waiting     made, its connect not issued: the connection before it
//               has not ended yet.          Go() -> Connecting, Failed
//   Connecting  the connect issued.         the outcome -> Connected, Failed
//   Failed      the connect failed; the dead socket waits to be closed.
//   Connected   carrying both ways.         a failure -> Broken;
//               the link closes it (deliberately: -> Draining) -> Ended
//   Broken      it failed; the link closes it -> Ended
//   Draining    deliberately closed: finishes a connect under way, writes
//               what it holds (and, with a codec, what waits for the
//               server's agreement once it is in), waits until the device
//               has acknowledged everything, shuts its sending side and
//               waits for the device's end. As a serial port's close waits
//               for its output, it goes on while the device takes bytes;
//               once it has taken none for the bound (or at the longest),
//               a connection that has not delivered everything is reset.
//                                           -> Ended
//   Ended       nothing more happens.
//
// Bytes toward the device are queued here in the form the wire carries,
// each block marked as data (plain, or doubled for Telnet) or as commands
// of this connection. What it took and did not deliver (TakeData) comes
// back plain, whatever its form on the wire; commands never come back.
//
// The connect goes through net::Connector (platform/Connector.h): a name
// is looked up without blocking, its addresses tried as Happy Eyeballs
// has it. With a TLS context, the connection speaks TLS (platform/Tls.h):
// Connecting lasts until the server has been verified and the handshake is
// over, so nothing queued goes out before, and the connection counts as
// made from then on. Under TLS the queue is encrypted a record at a time
// as the socket takes it: a record the socket took only in part delivered
// none of its data, which TakeData gives back. Without TLS, a first block
// that is a TLS server's record is a failure, never the device's data.

#include "bridge/ComPortProtocol.h"
#include "platform/Connector.h"
#include "platform/Fd.h"
#include "platform/Lifeline.h"
#include "platform/Notifiers.h"
#include "platform/Tls.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

// A block queued toward the device.
enum class TSendForm { Data, Command };

class TSendQueue {
public:
    // A command with a `supersedes` kind other than 0 replaces one of that
    // kind waiting behind the last data, where it stands.
    void Push(const QByteArray& wire, TSendForm form, bool telnet, int supersedes = 0);
    void Clear() { *this = TSendQueue(); }
    bool Empty() const { return chunks_.empty(); }
    qint64 Size() const { return size_; }
    // The unsent part of the oldest block; only while not Empty().
    const char* Head() const { return chunks_.front().bytes.constData() + offset_; }
    size_t HeadSize() const { return size_t(chunks_.front().bytes.size() - offset_); }
    TSendForm HeadForm() const { return chunks_.front().form; }
    bool HeadTelnet() const { return chunks_.front().telnet; }
    void Consume(qsizetype n);
    // Everything unsent as it goes on the wire; the queue is left empty.
    QByteArray TakeAll();
    // The data not yet sent, plain (Telnet blocks undoubled; what went out
    // of a block sent in part is not in it); the commands stay.
    QByteArray TakeData();
    // Commands of a connection that is gone; one sent in part goes too.
    void DropCommands();

private:
    struct Chunk {
        QByteArray bytes;
        TSendForm form;
        bool telnet;
        int supersedes;
    };
    bool Replace(const QByteArray& bytes, int supersedes);

    std::deque<Chunk> chunks_;
    qsizetype offset_ = 0;
    qint64 size_ = 0;
};

// How a connection ended, for the link's judgement of it.
struct TConnectionFacts {
    bool connected = false;     // it was made
    bool handshaking = false;   // it ended before its handshake did
    bool receivedAny = false;   // the device's answer came (since the connect or the handshake)
    qint64 servedMs = -1;       // since the connect (or the handshake's end); -1 when never made
};

// Where a connection goes and how it speaks.
struct TTarget {
    net::HostText host;
    std::uint16_t port = 0;
    // Speaks TLS: with this context, or, when tlsError says why it could
    // not be loaded, the attempt fails with that from the loop.
    bool tls = false;
    std::shared_ptr<const tls::Context> context;
    QString tlsError;
    // The options each socket gets before its connect.
    net::Connector::Setup setup;
};

class TConnection {
public:
    enum class TState { Waiting, Connecting, Failed, Connected, Broken, Draining, Ended };

    // What failed: the connect, the connection (a notice carrying an
    // error, or the device no longer answering: ETIMEDOUT), a send, a receive.
    enum class TFailure { Connect, Connection, Send, Receive };

    struct TEvents {
        std::function<void()> connected;
        // It failed with `error`; the state is Failed or Broken.
        std::function<void(TFailure what, int error)> failed;
        std::function<void()> readable;    // a block is there for Receive()
        std::function<void()> peerClosed;  // the device ended its side
        std::function<void()> lowWater;    // the queue fell back to the low mark after the high one
        // Draining: what the device still sends (decoded with a codec), on a
        // connection that was made;
        // then, from the loop, the end of the drain with the bytes it had
        // to drop at its bound (queued, waiting for the agreement, or
        // unacknowledged in the kernel).
        std::function<void(const char* data, qsizetype size)> drainRead;
        std::function<void(qint64 dropped)> ended;
        // Every Telnet unit the codec reads or this connection sends, for the monitor.
        std::function<void(bool fromServer, const TTelnetUnit& unit)> telnetUnit;
        // The connect's progress in words, for the monitor: the addresses a
        // name resolved to, each address tried, each that failed.
        std::function<void(const QString& row)> note;
    };

    // A drain ends once the device has taken nothing for its bound, and at
    // the latest after this, however slowly it goes on taking.
    static constexpr int DrainLongestMs = 30000;
    static constexpr qint64 HighWater = 128 << 10;
    static constexpr qint64 LowWater = 32 << 10;
    static constexpr int ReceiveChunk = 64 << 10;

    // `telnet`: the connection speaks Telnet with a codec of its own.
    // `answerMs`: how long a device may acknowledge nothing while bytes are
    // in flight before it counts as gone.
    TConnection(TTarget target, bool telnet, int answerMs, QObject* context, TEvents events);
    // A connection that has not ended is reset; nothing is raised.
    ~TConnection();
    TConnection(const TConnection&) = delete;
    TConnection& operator=(const TConnection&) = delete;

    // The events from here on (the link gives a draining connection its own).
    void SetEvents(TEvents events) { events_ = std::move(events); }
    TState State() const { return state_; }
    bool Ended() const { return state_ == TState::Ended; }
    int Fd() const { return sock_.Get(); }

    // Issues the connect of a Waiting connection: 0, or the errno of a
    // refusal at once (the state is Failed then, nothing raised; Failure()
    // says why).
    int Go();
    // Why the connect or the connection failed, in words (the resolver's,
    // the system's, TLS's); empty when no words beyond the errno's exist.
    QString Failure() const { return failure_; }
    // The address that took the connection ("[::1]:2000"), once made.
    QString Address() const { return address_; }
    // Under TLS, once connected: the session's facts; nullopt otherwise.
    std::optional<tls::Facts> TlsFacts() const;
    // Under TLS, the certificate the server offered, as soon as it is known.
    std::optional<tls::Sha256> OfferedFingerprint() const;

    // Queues bytes for the device and writes what the socket takes now.
    // Data is given plain (doubled here for Telnet). False when the send
    // failed and the connection broke inside the call (`failed` raised).
    bool SendData(const QByteArray& data);
    bool SendCommand(const QByteArray& commands, int supersedes = 0);
    qint64 Queued() const { return queue_.Size() + (tlsOut_.size() - tlsSent_); }
    // What this connection took and did not deliver, plain; the commands stay.
    QByteArray TakeData();
    // Held: nothing queued is written until released (probation), for at
    // most `ms`: a drain that follows goes on holding for what is left of it.
    void Hold(bool held, int ms = 0);
    bool Held() const { return held_; }

    // The block a notice received, decoded with a codec (empty once taken
    // or when nothing waits); more waiting raises `readable` again.
    QByteArray Receive();
    qsizetype ReceiveLength() const;
    // With a codec: what the last Receive() saw of the server (the codec's
    // Change bits), taken once.
    unsigned TakeChanges() { return std::exchange(changes_, 0u); }
    // The codec, or nullptr in raw mode.
    TComPortProtocol* Telnet() { return telnet_.get(); }
    // While paused, a received block raises nothing until resumed.
    void SetReadPaused(bool paused);
    bool ReadPaused() const { return readPaused_; }

    // The measures of a brief connection: the handshake (the RFC 2217
    // negotiation) is no answer of the device's, and after it only what
    // the program calls the device's answer counts.
    void StartHandshake();
    void HandshakeDone();
    void DeviceAnswered();
    TConnectionFacts Facts() const;
    // Bytes are on their way either way on this connection: queued,
    // unsent or unacknowledged in the kernel, received and not taken.
    bool InFlight() const;

    // Closes a connection that ends now (a failure, a given-up attempt):
    // its socket goes at once and nothing is raised.
    void Close();
    // Plain data in the form this connection's wire carries.
    QByteArray ForWire(const QByteArray& data) const;
    // A deliberate close: the connection drains for at most `boundMs`
    // (counted from Go() for one still Waiting) with `afterAgreement`
    // (bytes as the wire carries them) waiting for the codec's agreement,
    // or going after the queue without a codec. What the device still
    // sends goes to drainRead (an application may hold the port again by
    // then, or have held it all along). `probationMs`: the data waits until
    // the connection has lasted that long (since its connect, or its
    // server's agreement), unless it is held already. A connection that has
    // nothing to drain ends at once.
    void Drain(QByteArray afterAgreement, int boundMs, int probationMs = 0);
    // A Waiting drain takes the bytes of the next session's attempt that was
    // closed before either could connect; false when it has gone or speaks
    // otherwise.
    bool Absorb(TConnection& later);
    // Runs a drain to its end without the event loop, waiting in poll():
    // at most its bound. What the device sends is dropped and its end not
    // waited for: nobody is left to take either.
    void Finish();

private:
    // Where a drain stands: its connect not issued, under way, writing (and
    // waiting for the server's agreement), waiting for the acknowledgements,
    // shut and waiting for the device's end.
    enum class TPhase { Unconnected, Connecting, Writing, Settling, Shut };

    void Enter(TState next);
    void Reached(fd::UniqueFd sock, const QString& address);
    void BecomeConnected();
    void ConnectFailed(const QString& why, int error);
    void TlsHandshake();
    bool TlsPending() const { return tlsSent_ < tlsOut_.size(); }
    fd::IoResult WriteQueue();
    bool WriteTls(fd::IoResult& r);
    void NextRecord();
    fd::IoResult ReceivePlain(QByteArray& out);
    unsigned FeedTls(const char* data, qsizetype size, QByteArray& plain);
    void TakeOverAttempt();
    void UpdateNotices();
    void OnReadable();
    void OnWritable();
    bool Flush();
    void Fail(TFailure what, int error);
    void CheckLowWater();
    fd::IoResult ReceiveBlock();
    void StartBusy();
    void CheckAnswers();
    void Sent(const QByteArray& commands);

    // The drain.
    void StartDrainClock();
    void DrainClock();
    void DrainReadable();
    void DrainWritable();
    void DrainWrite();
    void DrainSettle();
    bool DrainRead();
    void DrainTake(const char* data, qsizetype size);
    void EndDrain(bool reset);
    short PollEvents() const;

    TLifeline life_;
    fd::UniqueFd sock_;
    TTarget target_;
    net::Connector connector_;
    bool tcpUp_ = false;  // the socket is connected (a TLS handshake may follow)
    QString failure_;
    QString address_;
    // TLS: the session, the bytes it owes the socket (handshake, records,
    // alerts) and how far they went, and the record being sent: its bytes
    // as the queue held them, until the socket took the record's end.
    std::unique_ptr<tls::Session> tls_;
    QByteArray tlsOut_;
    qsizetype tlsSent_ = 0;
    QByteArray record_;
    TSendForm recordForm_ = TSendForm::Data;
    bool recordTelnet_ = false;
    qsizetype recordEnd_ = 0;  // where in tlsOut_ the record ends
    bool tlsPeerClosed_ = false;
    bool closeNotified_ = false;
    bool firstSeen_ = false;  // without TLS: the first block was looked at
    TState state_;
    fd::Notifiers notices_;
    QObject* context_;
    TEvents events_;
    std::unique_ptr<TComPortProtocol> telnet_;

    TSendQueue queue_;
    bool aboveHighWater_ = false;
    bool lowWaterPosted_ = false;
    bool held_ = false;
    bool readPaused_ = false;
    QByteArray received_;  // the block a notice received, for Receive()
    QByteArray rx_;        // the storage receives go into
    unsigned changes_ = 0;

    QElapsedTimer servedSince_;
    bool receivedAny_ = false;
    bool handshaking_ = false;
    bool toldAnswers_ = false;  // only DeviceAnswered() counts as the device's answer

    int answerMs_;
    QElapsedTimer busySince_;
    QTimer answerCheck_;

    // Draining.
    TPhase phase_ = TPhase::Writing;
    QByteArray afterAgreement_;
    bool reads_ = false;  // what the device still sends is handed on
    bool peerDone_ = false;
    bool awaitEnd_ = true;
    bool opens_ = false;  // the drain makes the connection: it sends the codec's opening
    int boundMs_ = 0;
    QDeadlineTimer deadline_;  // the bound without progress, as it stands now
    QDeadlineTimer longest_;
    quint64 ackedAtBound_ = 0;  // what the device had acknowledged when it last took more
    QElapsedTimer progressAt_;
    QTimer bound_;
    QTimer settle_;
    QDeadlineTimer holdUntil_;
    QTimer hold_;
    int probationMs_ = 0;  // a drain's hold, from its connect or its agreement
    bool turnedAway_ = false;  // the device ended its side during the hold
};
