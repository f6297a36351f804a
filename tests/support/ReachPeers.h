#pragma once
// Peers for reaching a device server by name and over TLS, loopback only:
// names of the tests' own, a DNS server on loopback that answers (or
// not) as a test says, programs run beside the test (socat, ser2net), and
// certificates made with the openssl command line.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class QSocketNotifier;

namespace test {

// Puts this process in a mount namespace of its own whose /etc/hosts,
// /etc/resolv.conf and /etc/nsswitch.conf are the tests' (bind mounts):
// names come from `hosts` and then from the DNS server of this process
// (DnsServer, on an address of 127.0.0.0/8 its own), waiting at most `dnsTimeoutS` for it, so that no look-up
// ever leaves the machine. Call it before any thread is started (from a
// static initializer): threads started later share the namespace. Needs
// root, as in scripts/netns-run; false with the reason otherwise.
bool UsePrivateNames(const char* hosts, int dnsTimeoutS, QString* error);
// The reason UsePrivateNames gave, empty when it worked (for the tests
// to fail with).
QString& PrivateNamesError();

// The DNS server of UsePrivateNames (UDP port 53), served from the event loop: each
// name answers A and AAAA queries as its entry says, after its delay; a
// name without an entry is not known (NXDOMAIN, at once).
class DnsServer {
public:
    struct Entry {
        QStringList a, aaaa;  // addresses; none: an empty answer
        int aDelayMs = 0, aaaaDelayMs = 0;
        bool silent = false;     // never answers
        bool unknown = false;    // NXDOMAIN, after unknownDelayMs
        int unknownDelayMs = 0;
    };
    DnsServer();
    ~DnsServer();
    bool Listening() const { return fd_ >= 0; }
    std::map<QString, Entry> names;
    int Queries() const { return queries_; }

private:
    void Receive();
    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    int queries_ = 0;
};

// A program run beside the test, its output in a file; killed (SIGKILL,
// as ser2net ends on nothing less) and reaped by the destructor.
class Child {
public:
    explicit Child(const QStringList& argv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool Started() const { return pid_ > 0; }
    int Pid() const { return pid_; }
    bool Running();
    // Waits for its end: its exit code, -1 when it did not exit.
    int Wait();
    QString Output() const;

private:
    int pid_ = -1;
    int exit_ = -1;
    QString log_;
};

// Runs a program to its end; true when it exited 0. Its output goes to
// `output` when given.
bool RunProgram(const QStringList& argv, QString* output = nullptr);

// Waits (running the loop) until something listens on 127.0.0.1:port (or
// [::1]:port), as ss tells.
bool WaitListening(std::uint16_t port, int ms = 10000, bool v6 = false);
// A free TCP port on loopback (for programs told which port to take).
std::uint16_t FreePort();
// A program that listens on a port it is told (`argv` for a port): run on
// a free port until it is the one listening there. A port found free can
// be taken by another test's program before this one binds it; its
// listener must not pass for this one's. Null when none would listen.
std::unique_ptr<Child> StartListening(const std::function<QStringList(std::uint16_t port)>& argv,
                                      std::uint16_t* port, bool v6 = false);

// Certificates made with the openssl command line, in a directory of
// their own: a CA, and leaves it signs or that sign themselves.
class Certificates {
public:
    struct Pair {
        QString cert, key;
    };
    Certificates();
    bool Ok() const { return ok_; }
    QString Dir() const { return dir_.path(); }
    QString Ca() const { return dir_.filePath(QStringLiteral("ca.pem")); }
    // A leaf for the subject CN `name` with the subject alternative names
    // `san` ("DNS:devsrv.lab,IP:127.0.0.1"); expired: its dates lie in
    // 2020. Signed by the CA, or by itself. Empty paths on failure.
    Pair Leaf(const QString& file, const QString& name, const QString& san, bool expired = false,
              bool selfSigned = false);
    // The SHA-256 fingerprint openssl prints for a certificate.
    QString Fingerprint(const QString& cert);

private:
    bool Openssl(const QStringList& args, const QStringList& env = {});
    QTemporaryDir dir_;
    bool ok_ = false;
};

// ser2net serving a pty (its device end here) through an accepter on a
// unix socket, with socat carrying 127.0.0.1's TCP to it: gensio finds no
// address for a TCP accepter in a namespace with only loopback.
class Ser2net {
public:
    // `accepter` is the accepter's stack in front of "unix,PATH", e.g.
    // "ssl(key=K,cert=C)" or "telnet(rfc2217),ssl(key=K,cert=C)".
    explicit Ser2net(const QString& accepter);
    ~Ser2net();
    bool Ok() const { return ok_; }
    std::uint16_t Port() const { return port_; }
    int Device() const { return master_; }  // the pty's master: the device's end
    QString Log() const;

private:
    QTemporaryDir dir_;
    int master_ = -1;
    std::uint16_t port_ = 0;
    std::unique_ptr<Child> server_, carrier_;
    bool ok_ = false;
};

}  // namespace test
