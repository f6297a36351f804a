#pragma once
// A link in miniature, wired as the program's link is to be: the connector
// makes the connection (with the socket options set before connect), a TLS
// session when asked codes what crosses it, the send queue holds what goes
// on the wire (ciphertext under TLS) and the event loop moves the bytes.
// The idle close drains as the link's does: close_notify, the queue
// written and acknowledged, the sending side shut, and what the device
// still sends read until its end, within a bound. Without TLS the first
// bytes are looked at, so that a TLS server's alert is a failure and never
// the device's data. For the tests, and as a model of the wiring.

#include "platform/Connector.h"
#include "platform/Notifiers.h"
#include "platform/Tls.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <memory>

namespace test {

class ReachDriver {
public:
    enum class Phase { Idle, Connecting, Handshaking, Up, Draining, Closed, Failed };

    ReachDriver();
    ~ReachDriver();

    // Reaches host:port; with a context, speaks TLS over the connection.
    void Open(const QString& hostText, std::uint16_t port, std::shared_ptr<const tls::Context> tls = {});
    // Queues data for the device (Up only; false otherwise).
    bool Send(const QByteArray& plain);
    // Queues bytes as they are, for what a test coded itself.
    void SendWire(const QByteArray& bytes)
    {
        queue_ += bytes;
        Flush();
    }
    tls::Session* Session() { return session_.get(); }
    // The idle close, bounded by boundMs; Closed at its end.
    void CloseAndDrain(int boundMs = 2000);
    // Gives up at once (an attempt's bound): no socket, no look-up is left.
    void Abort(const QString& why);
    bool WaitPhase(Phase phase, int ms = 10000);
    bool WaitReceived(qsizetype n, int ms = 10000);

    Phase phase = Phase::Idle;
    QString failure;       // why, once Failed
    QStringList events;    // what the Monitor would show, in order
    QString address;       // the address that won
    tls::Facts facts;      // once Up over TLS
    QByteArray received;   // the device's data
    bool peerEnded = false;      // the device ended its side
    bool peerCloseNotify = false;
    int setupCalls = 0;    // sockets that got the options
    qint64 Queued() const { return queue_.size() - sent_; }
    QElapsedTimer sinceOpen;
    qint64 connectedAfterMs = -1;

private:
    void Connected(fd::UniqueFd sock, const QString& winner);
    void Fail(const QString& why);
    void Readable();
    void Writable();
    void Flush();
    void Incoming(const char* data, qsizetype size);
    void Watch();
    void Settle();
    void End();

    net::Connector connector_;
    std::shared_ptr<const tls::Context> context_;
    std::unique_ptr<tls::Session> session_;
    net::HostText host_;
    fd::UniqueFd sock_;
    fd::Notifiers notices_;
    QByteArray queue_;
    qsizetype sent_ = 0;
    QByteArray first_;  // without TLS: the first bytes, until they are known not to be TLS
    bool firstChecked_ = false;
    bool shut_ = false;
    QTimer bound_, settle_;
};

}  // namespace test
