#pragma once
// The socket through which tolvane-lines asks about one port's lines
// (port/LineProtocol.h): it listens at PortDirectory()/.lines/SocketName(link),
// takes only peers of this user (SO_PEERCRED), answers Hello itself, and
// hands every later request to onRequest with the client's number; replies
// go back through Reply() whenever they are ready, in any order. Nothing
// blocks: replies a client does not read yet are queued (up to a bound,
// past which that client is dropped).
//
// A client that breaks the protocol (a packet of the wrong size or magic,
// a request before Hello) is told why and dropped; onGone runs for every
// client that ends once it had said Hello, so its waits can be let go.
// Start and Stop are the port's: the socket file exists exactly while the
// service listens. No call throws.

#include "platform/Fd.h"
#include "platform/Notifiers.h"
#include "port/LineProtocol.h"

#include <QObject>
#include <QString>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <sys/types.h>

class LineService {
public:
    using Client = std::uint64_t;

    // Both run from the event loop, with `context` as the receiver.
    LineService(QObject* context, std::function<void(Client, const lines::Request&)> onRequest,
                 std::function<void(Client)> onGone);
    ~LineService() { Stop(); }
    LineService(const LineService&) = delete;
    LineService& operator=(const LineService&) = delete;

    // The socket's path for a port's link (in the port directory, whatever
    // directory the link itself is in).
    static QString SocketPath(const QString& linkPath);

    // Listens for the port whose link is `linkPath` and whose pty slave is
    // the device `rdev`. A socket file left there by a copy of the program
    // that ended is replaced (the caller holds the port's owner record, so
    // no running copy can be serving it). On failure returns the reason in
    // words and listens on nothing; else empty.
    QString Start(const QString& linkPath, dev_t rdev);
    // The pty behind the link was replaced.
    void SetDevice(dev_t rdev) { rdev_ = rdev; }
    // Closes every client (without onGone) and removes the socket file.
    void Stop();
    bool Listening() const { return listen_.Valid(); }
    std::size_t Clients() const { return clients_.size(); }

    // Sends a reply to `client`; dropped when the client is gone.
    void Reply(Client client, const lines::Reply& reply, const QByteArray& text = {});

    // Replies queued for one client at most.
    static constexpr std::size_t MaxQueued = 4096;

private:
    struct Peer {
        fd::UniqueFd socket;
        fd::Notifiers notices;
        bool hello = false;
        QString refusal;  // not a peer of ours: why, told at its first request
        std::deque<QByteArray> out;
    };

    void OnAccept();
    void OnReadable(Client c);
    void OnWritable(Client c);
    void Flush(Client c);
    // Tells the client why and drops it.
    void Refuse(Client c, std::uint32_t op, int error, const QString& why);
    void Drop(Client c);
    void Enqueue(Client c, const lines::Reply& reply, const QByteArray& text);

    QObject* context_;
    std::function<void(Client, const lines::Request&)> onRequest_;
    std::function<void(Client)> onGone_;
    fd::UniqueFd listen_;
    fd::Notifiers listenNotices_;
    QString path_, link_;
    dev_t rdev_ = 0;
    Client next_ = 1;
    std::map<Client, std::unique_ptr<Peer>> clients_;
};
