#pragma once
// Starts the program under the filter: a child installs it, hands its
// listener to us over a socket pair, waits until we hold it, and execs the
// program with the signal mask we had before blocking ours.

#include <signal.h>
#include <string>
#include <sys/types.h>

namespace child {

struct Started {
    pid_t pid = -1;
    int listener = -1;
    // When nothing started: the filter refused (filterError, an errno),
    // or the program could not be run (execError, an errno; the child has
    // been reaped).
    int filterError = 0;
    int execError = 0;
};

Started Start(char* const* argv, const sigset_t& mask);

// Ends this process as `status` (a wait status) says the program ended:
// the same exit code, or the same signal.
[[noreturn]] void ExitLike(int status);

}  // namespace child
