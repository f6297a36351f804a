#pragma once
// The command's end of a port's lines socket (port/LineProtocol.h): finds
// the socket of a running Tolvane's port, checks that the same user serves
// it, says Hello, and then sends requests and takes replies, never blocking.

#include "port/LineProtocol.h"

#include <deque>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class PortClient {
public:
    struct Answer {
        lines::Reply reply;
        std::string text;
    };

    PortClient() = default;
    ~PortClient();
    PortClient(const PortClient&) = delete;
    PortClient& operator=(const PortClient&) = delete;

    // Tolvane's port directory ($XDG_RUNTIME_DIR/tolvane, as Tolvane finds it).
    static std::string PortDirectory();
    // The link path a --port argument stands for: a plain name is a link
    // in PortDirectory(), a path is taken as it is (made absolute).
    static std::string PathFor(const std::string& port);

    // Connects to the running Tolvane that serves `port` (a name or path;
    // empty: the only port there is). On failure returns why in words,
    // fit to print; else empty.
    std::string Connect(const std::string& port);

    int Fd() const { return fd_; }
    dev_t Device() const { return rdev_; }
    const std::string& Link() const { return link_; }
    bool Connected() const { return fd_ >= 0; }

    // Queues a request; false once the connection is gone.
    bool Send(const lines::Request& req);
    // Sends what is queued; false once the connection is gone.
    bool Flush();
    bool WantWrite() const { return !out_.empty(); }
    // Takes one reply, when one is there. nullopt with Connected() false:
    // the connection ended.
    std::optional<Answer> Receive();
    void Close();

private:
    // Connects to one socket and says Hello; empty on success.
    std::string Try(const std::string& socketPath, const std::string* link);

    int fd_ = -1;
    dev_t rdev_ = 0;
    std::string link_;
    std::deque<lines::Request> out_;
};
