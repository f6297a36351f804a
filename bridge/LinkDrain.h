#pragma once
// What a deliberate close leaves of a connection: its socket and the bytes
// still queued for the device, written out in the background for a bounded
// time, as a serial port drains its output on close.
//  - A connect not issued yet (the connection before it has not ended) is
//    issued by Go(); one under way goes on; its failure ends the drain.
//  - The bytes are written as the socket takes them.
//  - A connection that speaks a protocol of its own (TDrainCodec) goes on
//    speaking it: what it receives is decoded, the answers are sent, and
//    the bytes that wait for the server's agreement go out once it agreed
//    (never, when it refused).
//  - Once all are written, the drain waits until the device has
//    acknowledged everything (nothing left in the socket's send queue),
//    then shuts its sending side and waits for the device's end, so that
//    the device has let the connection go before the next one is made: a
//    device server that serves one client at a time refuses a second.
// Data the device sends meanwhile is read and dropped (no application holds
// the port for it), or handed to `received` when given (decoded, with a
// codec), so that what it sent as the link was closed still arrives.
// The device closing its side once all is delivered, or any socket error,
// ends the drain at once. At the bound a connection that has not delivered
// everything is reset, which drops what this program and the kernel still
// hold for the device; one that has is closed in order.
// Nothing here throws: every failure just ends the drain.

#include "platform/Fd.h"
#include "platform/Notifiers.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QTimer>
#include <functional>
#include <memory>
#include <sys/socket.h>

// The protocol a draining connection speaks.
class TDrainCodec {
public:
    enum class TAgreement { Waiting, Ready, Refused };
    virtual ~TDrainCodec() = default;
    // What a connection opens with, for a drain that makes the connection.
    virtual QByteArray Opening() = 0;
    // Received bytes: the device's data appended to `data`, our answers to `answers`.
    virtual void Decode(const char* in, qsizetype size, QByteArray& data, QByteArray& answers) = 0;
    // Whether the bytes that wait for the server may go now.
    virtual TAgreement Agreement() const = 0;
};

// Where a drain's connect stands when it takes the socket.
enum class TDrainStart {
    Waiting,     // not issued: Go() issues it
    Connecting,  // issued, no outcome yet
    Connected,
};

class LinkDrain {
public:
    struct Plan {
        std::unique_ptr<TDrainCodec> codec;
        // Bytes (already in the form the wire carries) that wait for the
        // codec's agreement; without a codec they go at once, after `pending`.
        QByteArray afterAgreement;
        // The address a Waiting drain connects to.
        sockaddr_storage target{};
        socklen_t targetSize = 0;
    };

    // Starts at once (a drain with nothing to wait for ends inside the
    // call). `ended` runs from the loop once the drain has ended.
    LinkDrain(fd::UniqueFd sock, TDrainStart start, QByteArray pending, Plan plan, int boundMs, QObject* context,
              std::function<void()> ended, std::function<void(const char*, qsizetype)> received = {});
    // Resets a connection that has not finished.
    ~LinkDrain();
    LinkDrain(const LinkDrain&) = delete;
    LinkDrain& operator=(const LinkDrain&) = delete;

    bool Ended() const { return phase_ == Phase::Ended; }
    // Not connected yet: its connect waits for Go().
    bool Waiting() const { return phase_ == Phase::Waiting; }
    // Issues the connect of a Waiting drain, whose bound counts from here;
    // a refusal ends the drain.
    void Go();
    // A Waiting drain of the same kind takes the bytes of the attempt
    // closed after it: both sessions' bytes go out on one connection, in
    // order, instead of one waiting behind the other. False (nothing
    // taken) when this drain has gone or speaks otherwise.
    bool Absorb(const QByteArray& pending, Plan& plan);
    // Runs the drain to its end without the event loop, waiting in poll():
    // returns by the bound at the latest. What the device sends meanwhile
    // is dropped, and its end is not waited for: nobody is left to take it.
    void Finish();

private:
    enum class Phase { Waiting, Connecting, Writing, Settling, Ended };

    void Advance();
    void OnWritable();
    void OnReadable();
    void Write();
    void Settle();
    // Reads what the device sent, for `received` or dropped; false once
    // the drain ended.
    bool Discard();
    void Take(const char* data, qsizetype size);
    // The bytes waiting for the agreement go out, or are dropped, once it is in.
    void CheckAgreement();
    void End(bool reset);
    short PollEvents() const;

    fd::UniqueFd sock_;
    Phase phase_;
    QByteArray pending_;
    qsizetype written_ = 0;
    Plan plan_;
    bool opens_;             // the drain makes the connection: it sends the codec's opening
    bool awaitEnd_ = true;   // the device's end is waited for once all is delivered
    int boundMs_;
    bool peerDone_ = false;  // the device sent its end of stream
    QDeadlineTimer deadline_;
    fd::Notifiers notices_;
    QTimer bound_;
    QTimer settle_;
    QObject* context_;
    std::function<void()> ended_;
    std::function<void(const char*, qsizetype)> received_;
    bool shut_ = false;  // our sending side is shut: everything was delivered
};
