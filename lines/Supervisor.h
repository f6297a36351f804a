#pragma once
// Answers the trapped ioctls of the program and its children: a call on a
// descriptor that is not the port goes on to the kernel unchanged
// (SECCOMP_USER_NOTIF_FLAG_CONTINUE); one on the port is asked of Tolvane
// and answered when Tolvane replies, each on its own, so that a call that
// waits (TIOCMIWAIT) holds up no other. A caller that is gone (killed, or
// interrupted by a signal, which restarts its call as a new one) is
// noticed by SECCOMP_IOCTL_NOTIF_ID_VALID: before its memory is touched,
// and every 100 ms while calls are open, so that Tolvane lets its wait go.
// Once Tolvane is gone, calls on the port fail with EIO.

#include "lines/PortClient.h"

#include <cstdint>
#include <map>
#include <signal.h>
#include <sys/types.h>
#include <vector>

class Supervisor {
public:
    Supervisor(PortClient& port, int listener, pid_t child);

    // Serves until the program (`child`) ends; returns its wait status.
    // `sigfd` (a signalfd) brings SIGCHLD and the signals to pass on.
    int Run(int sigfd);
    // True when processes still run under the filter (the program's
    // children that outlived it).
    bool Others() const;
    // Serves them until the last is gone.
    void ServeRest();

private:
    struct Call {
        std::uint64_t notif;
        pid_t tid;
        std::uint32_t request;
        std::uint64_t arg;
        int fd;
        lines::Op op;
        unsigned char data[44];  // a termios being set
    };

    // One pass of the loop; false when the listener hung up (no tracee left).
    bool Step(int sigfd, int timeoutMs);
    void OnNotification();
    void OnReplies();
    void OnReply(const PortClient::Answer& a);
    void Sweep();
    void PortGone();
    void Ask(const Call& call, lines::Op op, std::uint32_t arg);
    bool Valid(std::uint64_t notif) const;
    void Respond(std::uint64_t notif, int error);
    void Continue(std::uint64_t notif);
    // Performs a termios call of the program on its own descriptor; 0 or errno.
    int Termios(const Call& call, void* data);

    PortClient& port_;
    int listener_;
    pid_t child_;
    bool childDone_ = false;
    int status_ = 0;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, Call> calls_;
    std::vector<unsigned char> notifBuf_;
};
