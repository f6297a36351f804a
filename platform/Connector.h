#pragma once
// Makes one TCP connection to a host and port: the connected, non-blocking
// socket, or why none could be made, in words. Everything it reports comes
// from the event loop; it never blocks the thread that runs it.
//
//  1. An address literal is never looked up. A dotted IPv4 address takes
//     the link's path of old: one socket, one connect, no thread. An IPv6
//     literal (its zone named by interface or number) is the same with an
//     IPv6 socket.
//  2. A name is looked up in two threads, one per family (AAAA and A
//     through getaddrinfo, with the system's hosts file and DNS), whose
//     answers are handed to the loop. Then, as RFC 8305 (Happy Eyeballs)
//     has it:
//      - connecting starts on the IPv6 answer, or 50 ms (Resolution Delay)
//        after the IPv4 answer when IPv6 has not answered by then; a late
//        answer joins the addresses not yet tried;
//      - addresses are tried one family, then the other, in turn, IPv6
//        first, each family in the order the resolver sorted it;
//      - each 250 ms (Connection Attempt Delay) without a connection the
//        next address is tried beside those still under way, and at once
//        when an attempt fails;
//      - the first to connect wins; the others are closed.
//     A name neither family resolves fails with the resolver's reason; one
//     whose every address failed, with each address's reason.
//  3. Every socket gets `setup` (the link's socket options) before its
//     connect; what setup does is its own affair (it reports nothing).
//  4. Cancel() (or the destructor) ends the work at once: every socket is
//     closed and nothing is called after it returns. A look-up under way
//     goes on in its thread until the resolver returns, touching nothing
//     of the connector (its answer is dropped); such threads end by
//     themselves, within the resolver's own timeout.
//  5. There is no bound of its own on the time it takes: the caller gives
//     up (Cancel) when its attempt's time is over (the link's 7 s), the
//     look-up counting within it.
// One connection at a time: Start() while busy cancels the work first.
// Callbacks run through the handler guard (Application) from the loop; one may
// Cancel, Start again, or destroy the connector.

#include "platform/Fd.h"
#include "platform/HostText.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace net {

struct ConnectFailure {
    enum class Stage {
        Socket,   // no socket could be made (error: its errno)
        Resolve,  // the name did not resolve (lookupError: EAI_*; error 0)
        Connect,  // no address took the connection (error: the errno that tells most)
    };
    Stage stage = Stage::Connect;
    int error = 0;
    int lookupError = 0;
    QString text;  // in words, for the status, the balloon and the Monitor
};

class Connector {
public:
    using Setup = std::function<void(int fd)>;

    Connector();
    ~Connector();
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    // A name resolved: its addresses ("[::1]:2000", "127.0.0.1:2000"), once
    // per family that answered.
    std::function<void(const QStringList& addresses)> OnResolved;
    // A connect was issued to this address (of a name: a literal's one
    // address is the literal itself, and its failure is OnFailed's).
    std::function<void(const QString& address)> OnTrying;
    // That attempt failed (errno); others may still follow.
    std::function<void(const QString& address, int error)> OnAttemptFailed;
    // The connection: the socket now belongs to the callee.
    std::function<void(fd::UniqueFd socket, const QString& address)> OnConnected;
    // No connection: nothing else is under way any more.
    std::function<void(const ConnectFailure& failure)> OnFailed;

    // Starts reaching host:port (port 1..65535). nullopt once under way:
    // one of OnConnected and OnFailed follows from the loop, unless
    // cancelled. For an address literal whose one socket or connect failed
    // at once, that failure instead (Stage Socket or Connect), and nothing
    // is raised; for a name every outcome comes from the loop.
    std::optional<ConnectFailure> Start(const HostText& host, std::uint16_t port, Setup setup = {});
    void Cancel();
    // Ends the work as Cancel() does, but hands over the socket of a
    // connect still under way (the oldest, when a name has several), for a
    // deliberate close to finish and drain; an invalid one when no connect
    // is under way (a name still being looked up, or nothing started).
    fd::UniqueFd TakeAttempt();
    // Work under way: started and neither connected, failed nor cancelled.
    bool Busy() const;

    // Look-ups under way in this process, and the most allowed at once:
    // beyond it a name fails at once ("the name service is not
    // answering"), so that a resolver that hangs cannot pile up threads.
    static int LookupsRunning();
    static constexpr int MaxLookups = 16;
    // RFC 8305's delays.
    static constexpr int ResolutionDelayMs = 50;
    static constexpr int AttemptDelayMs = 250;

    // "127.0.0.1:2000", "[::1]:2000", "[fe80::1%eth0]:2000".
    static QString AddressText(const sockaddr* address);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace net
