/*
 * Finds a running Tolvane's lines socket under the port directory, checks the peer's uid through
 * SO_PEERCRED, exchanges a Hello and keeps the socket. Try makes one connection attempt and, on
 * success, sets fd_, rdev_ and link_. Connect first tries by name, then scans for a socket with
 * the same device, or picks the only socket when no port is given. Send queues into out_ and Flush
 * drains it without blocking. Receive takes at most one reply per call, and Close resets the
 * descriptor and drops queued requests.
 */
#include "lines/PortClient.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::string Error(int e) { return std::strerror(e); }

bool IsDir(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One reply, waiting for it up to `ms` (Hello only; later replies never wait).
ssize_t ReceiveWithin(int fd, void* buf, size_t size, int ms)
{
    // The poll timeout bounds the wait, and recv then takes what is there without blocking. A
    // timeout and a poll error both give -1.
    pollfd p {fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0)
        return -1;
    return ::recv(fd, buf, size, MSG_DONTWAIT);
}

}  // namespace

PortClient::~PortClient() { Close(); }

std::string PortClient::PortDirectory()
{
    // As Qt's runtime location: XDG_RUNTIME_DIR, else /run/user/UID, else /tmp/runtime-USER.
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg)
        return std::string(xdg) + "/tolvane";
    // Falls back to /run/user/UID only when that exists as a directory.
    const std::string run = "/run/user/" + std::to_string(::geteuid());
    if (IsDir(run))
        return run + "/tolvane";
    const passwd* pw = ::getpwuid(::geteuid());
    // Without a passwd entry, the numeric uid is used as the name.
    return std::string("/tmp/runtime-") + (pw ? pw->pw_name : std::to_string(::geteuid())) + "/tolvane";
}

std::string PortClient::PathFor(const std::string& port)
{
    // Examples: "ttyA" becomes PortDirectory()/ttyA, "/dev/x" stays as it is, and "sub/x" gets the
    // working directory prefixed, or stays relative if getcwd fails.
    if (port.find('/') == std::string::npos)
        return PortDirectory() + "/" + port;
    if (port[0] == '/')
        return port;
    char cwd[PATH_MAX];
    return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + port : port;
}

void PortClient::Close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    out_.clear();
}

std::string PortClient::Try(const std::string& socketPath, const std::string* link)
{
    // Earlier connections and queued requests are dropped first, so a failed Try leaves the client
    // closed.
    Close();
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // sun_path needs room for the terminating zero, which the zeroed addr supplies.
    if (socketPath.size() >= sizeof addr.sun_path)
        return "the socket path " + socketPath + " is too long";
    std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
    const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0)
        return "socket: " + Error(errno);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int e = errno;
        ::close(s);
        return Error(e);
    }
    // Only a Tolvane of our own user may hear what the program does.
    ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
        ::close(s);
        return "the port is served by another user";
    }
    lines::Request hello;
    hello.op = lines::Op::Hello;
    if (::send(s, &hello, sizeof hello, MSG_NOSIGNAL) != ssize_t(sizeof hello)) {
        const int e = errno;
        ::close(s);
        return "send: " + Error(e);
    }
    // One datagram holds the fixed Reply and up to MaxText bytes of text, which is the served link
    // path on success.
    char buf[sizeof(lines::Reply) + lines::MaxText];
    const ssize_t n = ReceiveWithin(s, buf, sizeof buf, 5000);
    lines::Reply r;
    // A negative count is a timeout or error; anything shorter than a Reply is end-of-file or a
    // truncated reply.
    if (n < ssize_t(sizeof r)) {
        ::close(s);
        return n < 0 ? "Tolvane did not answer" : "Tolvane closed the connection";
    }
    std::memcpy(&r, buf, sizeof r);
    const std::string text(buf + sizeof r, size_t(n) - sizeof r);
    if (r.magic != lines::Magic) {
        ::close(s);
        return "Tolvane speaks another version of the lines protocol";
    }
    if (r.error != 0) {
        ::close(s);
        return text.empty() ? Error(r.error) : text;
    }
    // When a link is given, the link Tolvane reports must equal it, not just the socket name
    // derived from it.
    if (link && text != *link) {
        ::close(s);
        return "that socket serves " + text;
    }
    fd_ = s;
    rdev_ = dev_t(r.rdev);
    link_ = text;
    return {};
}

std::string PortClient::Connect(const std::string& port)
{
    const std::string dir = PortDirectory() + "/" + lines::SocketDir;
    if (!port.empty()) {
        const std::string link = PathFor(port);
        const std::string why = Try(dir + "/" + lines::SocketName(link), &link);
        if (why.empty())
            return {};
        // Permission failures stop here instead of going on to the device scan.
        if (why.find("another user") != std::string::npos || why == Error(EACCES))
            return "the port " + link + " is not yours to use (" + why + ")";
        // Another spelling of the path (a link to the link, the pty itself):
        // the socket whose port has the same device.
        struct stat st {};
        if (::stat(link.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
            if (DIR* d = ::opendir(dir.c_str())) {
                while (dirent* e = ::readdir(d)) {
                    if (e->d_name[0] == '.')
                        continue;
                    // Each socket is tried in turn; a successful Try sets rdev_, which is compared
                    // with the device the link resolves to.
                    if (Try(dir + "/" + e->d_name, nullptr).empty() && rdev_ == st.st_rdev) {
                        ::closedir(d);
                        return {};
                    }
                    Close();
                }
                ::closedir(d);
            }
        }
        return "no running Tolvane has the port " + link;
    }
    // With no port given, every socket is tried and closed. Exactly one must answer, and its
    // socket is connected again at the end.
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return errno == EACCES ? "the ports in " + PortDirectory() + " are not yours to use (" + Error(EACCES) + ")"
                               : "no running Tolvane has a port (" + PortDirectory() + " has none)";
    std::vector<std::string> found;
    std::string firstSocket;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        if (Try(dir + "/" + e->d_name, nullptr).empty()) {
            found.push_back(link_);
            firstSocket = dir + "/" + e->d_name;
        }
        Close();
    }
    ::closedir(d);
    if (found.empty())
        return "no running Tolvane has a port (" + PortDirectory() + " has none)";
    if (found.size() > 1) {
        std::string names;
        for (const std::string& f : found)
            names += "\n  " + f;
        return "several ports; choose one with --port:" + names;
    }
    return Try(firstSocket, nullptr);
}

bool PortClient::Send(const lines::Request& req)
{
    if (fd_ < 0)
        return false;
    out_.push_back(req);
    return Flush();
}

bool PortClient::Flush()
{
    while (fd_ >= 0 && !out_.empty()) {
        // Each Request is one whole SOCK_SEQPACKET record. EAGAIN leaves the rest queued for a
        // later POLLOUT; a short send closes the connection.
        const ssize_t n = ::send(fd_, &out_.front(), sizeof(lines::Request), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n != ssize_t(sizeof(lines::Request))) {
            Close();
            return false;
        }
        out_.pop_front();
    }
    return fd_ >= 0;
}

std::optional<PortClient::Answer> PortClient::Receive()
{
    if (fd_ < 0)
        return std::nullopt;
    char buf[sizeof(lines::Reply) + lines::MaxText];
    // EAGAIN, EWOULDBLOCK and EINTR mean no reply yet, with the connection still open.
    // End-of-file, another error, a short record or a wrong magic closes it.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return std::nullopt;
    if (n < ssize_t(sizeof(lines::Reply))) {
        Close();
        return std::nullopt;
    }
    Answer a;
    std::memcpy(&a.reply, buf, sizeof a.reply);
    a.text.assign(buf + sizeof a.reply, size_t(n) - sizeof a.reply);
    if (a.reply.magic != lines::Magic) {
        Close();
        return std::nullopt;
    }
    return a;
}
