/*
 * Serves one port's line socket. Start makes the private directories and binds a nonblocking
 * SOCK_SEQPACKET listener. OnAccept takes every waiting client into clients_ under a fresh number,
 * and OnReadable reads request packets, answering Hello itself and handing the rest to onRequest_.
 * Replies are queued per client, and Flush sends them in order, asking for write notices only
 * while some are left. Refuse and any read or write failure end in Drop, which alone runs onGone_;
 * Stop removes every client without it.
 */
#include "port/LineService.h"

#include "platform/Files.h"
#include "port/PortLink.h"

#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Joins what failed with the system's message for the error number.
QString Why(const char* what, int error) { return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(error))); }

// The directory of the sockets: made 0700 when missing, refused when it is
// anything but a directory of this user's that nobody else may enter.
QString EnsureDir(const QByteArray& dir)
{
    // An existing path is not an error here; the lstat below decides whether it will do.
    if (::mkdir(dir.constData(), 0700) != 0 && errno != EEXIST)
        return Why("cannot make the lines directory", errno);
    struct stat st {};
    // lstat rather than stat: a symbolic link to a directory fails the S_ISDIR test instead of
    // being followed.
    if (::lstat(dir.constData(), &st) != 0)
        return Why("cannot read the lines directory", errno);
    // Any group or other permission bit, as in 0750, refuses the directory.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return QStringLiteral("the lines directory %1 is not a private directory of this user").arg(DecodeFileName(dir));
    return {};
}

}  // namespace

LineService::LineService(QObject* context, std::function<void(Client, const lines::Request&)> onRequest,
                         std::function<void(Client)> onGone)
    : context_(context), onRequest_(std::move(onRequest)), onGone_(std::move(onGone))
{
}

QString LineService::SocketPath(const QString& linkPath)
{
    return PortLink::Directory() + QLatin1Char('/') + QLatin1String(lines::SocketDir) + QLatin1Char('/') +
           QString::fromStdString(lines::SocketName(EncodeFileName(linkPath).toStdString()));
}

QString LineService::Start(const QString& linkPath, dev_t rdev)
{
    // Any earlier socket and its clients go first, so Start may be called again for another link.
    Stop();
    const QByteArray base = EncodeFileName(PortLink::Directory());
    // The port directory and then .lines inside it must both pass, in that order.
    if (QString e = EnsureDir(base); !e.isEmpty())
        return e;
    if (QString e = EnsureDir(base + '/' + lines::SocketDir); !e.isEmpty())
        return e;
    const QByteArray path = EncodeFileName(SocketPath(linkPath));
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // sun_path needs room for a closing zero, which the zeroed addr keeps after the copy, so a
    // path that fills it exactly is refused.
    if (size_t(path.size()) >= sizeof addr.sun_path)
        return QStringLiteral("the socket path %1 is too long").arg(DecodeFileName(path));
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    fd::UniqueFd s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s.Valid())
        return Why("socket", errno);
    struct stat st {};
    // bind fails on an existing file, so a leftover socket is removed first; anything else at that
    // path is left alone and refused.
    if (::lstat(path.constData(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return QStringLiteral("%1 is in the way of the lines socket").arg(DecodeFileName(path));
        ::unlink(path.constData());  // left by a copy that ended
    }
    if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return Why("bind", errno);
    // A socket bound but not listening would leave its file behind, so the file is removed before
    // returning.
    if (::listen(s.Get(), 16) != 0) {
        const int e = errno;
        ::unlink(path.constData());
        return Why("listen", e);
    }
    // State is taken over only after every step succeeded, so a failed Start leaves nothing
    // listening.
    listen_ = std::move(s);
    path_ = DecodeFileName(path);
    link_ = linkPath;
    rdev_ = rdev;
    listenNotices_.Watch(listen_.Get(), context_, [this] { OnAccept(); }, [] {});
    listenNotices_.Enable(true, false);
    return {};
}

void LineService::Stop()
{
    listenNotices_.Reset();
    // Clients are destroyed here directly, not through Drop, so onGone_ does not run for them.
    clients_.clear();
    if (listen_.Valid()) {
        listen_.Reset();
        ::unlink(EncodeFileName(path_).constData());
    }
    path_.clear();
    link_.clear();
}

void LineService::OnAccept()
{
    // Accepts until accept4 fails, taking every pending connection in one notice.
    for (;;) {
        fd::UniqueFd s(::accept4(listen_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!s.Valid())
            return;  // EAGAIN, or a client that went before we took it
        // Numbers only grow, so a late Reply meant for a dropped client cannot reach a newer one.
        const Client c = next_++;
        auto peer = std::make_unique<Peer>();
        peer->socket = std::move(s);
        Peer* p = peer.get();
        clients_[c] = std::move(peer);
        ucred cred {};
        socklen_t len = sizeof cred;
        // Told at its first request, once that is read: a socket closed with
        // a request unread would reach the peer as a reset, not as our reason.
        if (::getsockopt(p->socket.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid())
            p->refusal = QStringLiteral("the port belongs to another user");
        // Read notices are on from the start; write notices come on only when Flush has something
        // left over.
        p->notices.Watch(p->socket.Get(), context_, [this, c] { OnReadable(c); }, [this, c] { OnWritable(c); });
        p->notices.Enable(true, false);
    }
}

void LineService::OnReadable(Client c)
{
    // A few requests a notice, so that one busy client leaves the loop to others.
    for (int n = 0; n < 64; ++n) {
        auto it = clients_.find(c);
        if (it == clients_.end())
            return;
        lines::Request req;
        // MSG_TRUNC makes recv return the packet's whole length, so an oversized packet shows up
        // as a size mismatch below instead of passing as a cut-off request.
        const ssize_t got = fd::RetryEintr([&] { return ::recv(it->second->socket.Get(), &req, sizeof req, MSG_TRUNC | MSG_DONTWAIT); });
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // Zero means the peer closed; any other error ends the client too.
        if (got <= 0) {
            Drop(c);
            return;
        }
        if (size_t(got) != sizeof req || req.magic != lines::Magic) {
            Refuse(c, 0, EPROTO, QStringLiteral("not a request this version of Tolvane understands"));
            return;
        }
        Peer& p = *it->second;
        // A peer of another user is refused at its first well-formed request, whatever the op.
        if (!p.refusal.isEmpty()) {
            Refuse(c, std::uint32_t(req.op), EACCES, p.refusal);
            return;
        }
        // Hello may come again; each one is answered with the current rdev and link, which
        // SetDevice may have changed.
        if (req.op == lines::Op::Hello) {
            p.hello = true;
            lines::Reply r;
            r.op = req.op;
            r.id = req.id;
            r.rdev = rdev_;
            Enqueue(c, r, EncodeFileName(link_));
            continue;
        }
        if (!p.hello) {
            Refuse(c, std::uint32_t(req.op), EPROTO, QStringLiteral("a request before Hello"));
            return;
        }
        // A Reply made inside onRequest_ can drop this client when its queue is full; the lookup
        // at the top of the next round catches that.
        onRequest_(c, req);
    }
}

void LineService::Reply(Client c, const lines::Reply& reply, const QByteArray& text)
{
    // A reply for a client that is gone, for instance one dropped while its request was pending,
    // is discarded.
    if (clients_.count(c))
        Enqueue(c, reply, text);
}

void LineService::Enqueue(Client c, const lines::Reply& reply, const QByteArray& text)
{
    // The caller must already know the client exists.
    Peer& p = *clients_.at(c);
    // A client that leaves MaxQueued replies unread is dropped, so its queue cannot grow without
    // bound.
    if (p.out.size() >= MaxQueued) {
        Drop(c);
        return;
    }
    QByteArray packet(reinterpret_cast<const char*>(&reply), sizeof reply);
    // Text past MaxText is cut, so no queued packet exceeds sizeof Reply plus 4096 bytes.
    packet += text.left(qsizetype(lines::MaxText));
    p.out.push_back(std::move(packet));
    Flush(c);
}

void LineService::Flush(Client c)
{
    auto it = clients_.find(c);
    if (it == clients_.end())
        return;
    Peer& p = *it->second;
    while (!p.out.empty()) {
        const QByteArray& packet = p.out.front();
        // Each packet goes whole or not at all. Again stops the loop and leaves the rest queued
        // for the next write notice.
        const fd::IoResult r = fd::Send(p.socket.Get(), packet.constData(), size_t(packet.size()));
        if (r.kind == fd::IoResult::Again)
            break;
        if (r.kind == fd::IoResult::Error) {
            Drop(c);
            return;
        }
        p.out.pop_front();
    }
    // Write notices stay on only while replies wait, so an idle writable socket does not keep
    // waking the loop.
    p.notices.Enable(true, !p.out.empty());
}

void LineService::OnWritable(Client c) { Flush(c); }

void LineService::Refuse(Client c, std::uint32_t op, int error, const QString& why)
{
    auto it = clients_.find(c);
    if (it == clients_.end())
        return;
    lines::Reply r;
    r.op = lines::Op(op);
    r.error = error;
    const QByteArray text = why.toUtf8();
    QByteArray packet(reinterpret_cast<const char*>(&r), sizeof r);
    packet += text;
    // The packet skips the queue, so the reason goes out ahead of the close, and its text is not
    // limited to MaxText.
    fd::Send(it->second->socket.Get(), packet.constData(), size_t(packet.size()));  // a best effort: it is going anyway
    Drop(c);
}

void LineService::Drop(Client c)
{
    auto it = clients_.find(c);
    if (it == clients_.end())
        return;
    // Read before the erase, which destroys the peer; onGone_ runs after it, so a Reply from
    // onGone_ to this client is discarded.
    const bool hello = it->second->hello;
    clients_.erase(it);
    if (hello && onGone_)
        onGone_(c);
}
