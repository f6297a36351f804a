/*
 * Builds the loopback world the reach tests talk to. UsePrivateNames swaps the process's name
 * files for its own through bind mounts in a private mount namespace, and points the resolver at
 * the address from DnsAddress, where a DnsServer bound to that same address answers from its names
 * map. Child spawns a helper program with its output in a log file. RunProgram, WaitListening and
 * StartListening build on Child, the last two asking ss whether a port has a listener.
 * Certificates drives the openssl command in a temporary directory, making the CA first so that
 * Leaf can sign with it, and Ser2net chains a pty, ser2net on a unix socket and socat on a TCP
 * port.
 */
#include "support/ReachPeers.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test {

// ---------------------------------------------------------------------------

QString& PrivateNamesError()
{
    // A function-local static, made on first use, so the error can be set from a static
    // initializer before any other global exists.
    static QString error;
    return error;
}

namespace {
// The DNS server's address, one of this process's own in 127.0.0.0/8: the
// tests run in parallel in one network namespace.
in_addr DnsAddress()
{
    const unsigned pid = static_cast<unsigned>(::getpid());
    in_addr a{};
    // The high 16 bits are fixed and the low 16 come from the pid, so processes with different low
    // pid bits get different addresses. For example, pid 0x1234 gives 0x12 as the third byte and
    // 0x34 as the fourth.
    a.s_addr = htonl(0x7f350000u | ((pid >> 8) & 0xff) << 8 | (pid & 0xff));
    return a;
}
}  // namespace

bool UsePrivateNames(const char* hosts, int dnsTimeoutS, QString* error)
{
    // Every failure returns false through here, with the reason and a hint about how to run the
    // tests stored in *error.
    auto fail = [&](const QString& why) {
        *error = why + QStringLiteral(" (run the tests as root in scripts/netns-run)");
        return false;
    };
    char dir[] = "/tmp/tolvane-names-XXXXXX";
    if (!::mkdtemp(dir))
        return fail(QStringLiteral("no directory for the names: %1").arg(std::strerror(errno)));
    const QString base = QString::fromLocal8Bit(dir);
    char server[INET_ADDRSTRLEN] = {};
    const in_addr dns = DnsAddress();
    ::inet_ntop(AF_INET, &dns, server, sizeof server);
    // attempts:1 with the given timeout makes the resolver ask the DNS server once and wait
    // dnsTimeoutS seconds. The nsswitch line makes the hosts file answer first and DNS only after
    // it.
    const std::pair<const char*, QByteArray> files[] = {
        {"/etc/hosts", QByteArray(hosts)},
        {"/etc/resolv.conf", QByteArray("nameserver ") + server + "\noptions attempts:1 timeout:"
                                 + QByteArray::number(dnsTimeoutS) + "\n"},
        {"/etc/nsswitch.conf", QByteArray("hosts: files dns\n")},
    };
    // The namespace must be our own before anything is mounted, or the bind mounts below would
    // replace the machine's files for every process.
    if (::unshare(CLONE_NEWNS) != 0)
        return fail(QStringLiteral("no mount namespace of its own: %1").arg(std::strerror(errno)));
    // Nothing mounted here may reach the namespace we came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail(QStringLiteral("mounts not made private: %1").arg(std::strerror(errno)));
    for (const auto& [target, text] : files) {
        // Each file is written under its own base name (hosts, resolv.conf, nsswitch.conf) in the
        // temporary directory.
        const QString path = base + QLatin1Char('/') + QFileInfo(QString::fromLatin1(target)).fileName();
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size())
            return fail(QStringLiteral("%1 not written").arg(path));
        f.close();
        if (::mount(QFile::encodeName(path).constData(), target, nullptr, MS_BIND, nullptr) != 0)
            return fail(QStringLiteral("%1 not mounted over %2: %3").arg(path, target, std::strerror(errno)));
        // The mount holds the file; nothing is left in /tmp.
        QFile::remove(path);
    }
    ::rmdir(dir);
    return true;
}

// ---------------------------------------------------------------------------

namespace {

// The question's name and type, and where the question ends.
bool ParseQuestion(const QByteArray& q, QString* name, int* type, qsizetype* end)
{
    // Names start right after the 12-byte DNS header. For the name "a.lab" the bytes are 1 'a' 3
    // 'lab' 0: at goes 12, 14, 18 and stops on the zero byte. The type is then read from bytes
    // 19–20, and end is 23, past the two class bytes.
    qsizetype at = 12;
    QStringList labels;
    while (at < q.size()) {
        const int len = static_cast<unsigned char>(q[at]);
        if (len == 0)
            break;
        // A length above 63 is a compression pointer or is invalid, and neither is accepted in a
        // question. A label that runs past the datagram fails too.
        if (len > 63 || at + 1 + len > q.size())
            return false;
        labels << QString::fromLatin1(q.mid(at + 1, len)).toLower();
        at += 1 + len;
    }
    // The zero byte, two type bytes and two class bytes must all be present. This also fails when
    // the loop ran off the end without meeting a zero byte.
    if (at + 5 > q.size())
        return false;
    *name = labels.join(QLatin1Char('.'));
    *type = static_cast<unsigned char>(q[at + 1]) << 8 | static_cast<unsigned char>(q[at + 2]);
    *end = at + 5;
    return true;
}

// Big-endian, as DNS fields are.
void Put16(QByteArray& out, int v)
{
    out.append(char(v >> 8));
    out.append(char(v & 0xff));
}

}  // namespace

DnsServer::DnsServer()
{
    // Bound on port 53 at this process's own loopback address, the same address UsePrivateNames
    // writes into resolv.conf. On any failure fd_ stays -1 and Listening() reports false.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr = DnsAddress();
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        return;
    }
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read);
    // The notifier is the context object, so the connection ends when the destructor deletes it.
    QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [this] { Receive(); });
}

DnsServer::~DnsServer()
{
    delete notifier_;
    if (fd_ >= 0)
        ::close(fd_);
}

void DnsServer::Receive()
{
    char buf[1500];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    // Anything shorter than a header is dropped without being counted.
    if (n < 12)
        return;
    // Counted before parsing, so a query with an unparsable question still counts, and so does one
    // for a silent name.
    ++queries_;
    const QByteArray query(buf, n);
    QString name;
    int type = 0;
    qsizetype end = 0;
    if (!ParseQuestion(query, &name, &type, &end))
        return;
    constexpr int A = 1, AAAA = 28;
    const auto it = names.find(name);
    int rcode = 0, delay = 0;
    QStringList addresses;
    // An unknown name gets NXDOMAIN at once. A known name asked for a type other than A or AAAA
    // gets an empty answer with no error and no delay.
    if (it == names.end()) {
        rcode = 3;
    } else {
        const Entry& e = it->second;
        if (e.silent)
            return;
        if (e.unknown) {
            rcode = 3;
            delay = e.unknownDelayMs;
        } else if (type == A) {
            addresses = e.a;
            delay = e.aDelayMs;
        } else if (type == AAAA) {
            addresses = e.aaaa;
            delay = e.aaaaDelayMs;
        }
    }
    // Only the header and the question are kept, so records the query appended after the question
    // (such as EDNS) are not echoed back.
    QByteArray reply = query.left(end);
    // Sets the response bit and copies only the recursion-desired bit from the query.
    reply[2] = char(0x80 | (query[2] & 0x01));  // a response, recursion as asked
    reply[3] = char(0x80 | rcode);              // recursion available
    // Clears the answer, authority and additional counts. The question count in bytes 4–5 stays as
    // the query had it.
    reply[6] = reply[7] = reply[8] = reply[9] = reply[10] = reply[11] = 0;
    int answers = 0;
    for (const QString& text : addresses) {
        unsigned char raw[16];
        const bool six = type == AAAA;
        // Address text that does not parse for the asked family is skipped, so the answer count
        // covers only the records actually written.
        if (::inet_pton(six ? AF_INET6 : AF_INET, text.toLatin1().constData(), raw) != 1)
            continue;
        // A compression pointer to offset 12, where the question's name begins.
        Put16(reply, 0xC00C);  // the question's name
        Put16(reply, type);
        Put16(reply, 1);  // IN
        reply.append(QByteArray::fromHex("0000003c"));  // TTL 60 s
        Put16(reply, six ? 16 : 4);
        reply.append(reinterpret_cast<const char*>(raw), six ? 16 : 4);
        ++answers;
    }
    reply[6] = char(answers >> 8);
    reply[7] = char(answers & 0xff);
    // The reply and the peer address are copied into the lambda, so a delayed send still has them
    // after Receive returns.
    auto send = [fd = fd_, reply, from] {
        ::sendto(fd, reply.constData(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    };
    if (delay > 0)
        QTimer::singleShot(delay, notifier_, send);
    else
        send();
}

// ---------------------------------------------------------------------------

Child::Child(const QStringList& argv)
{
    static int count = 0;
    // The pid and a per-process counter keep log names apart between parallel test processes and
    // between children of one process.
    log_ = QDir::temp().filePath(QStringLiteral("tolvane-child-%1-%2.log").arg(::getpid()).arg(++count));
    std::vector<QByteArray> args;
    for (const QString& a : argv)
        args.push_back(a.toLocal8Bit());
    // ptrs points into args' buffers, so args must stay unchanged until the spawn. It is filled
    // completely before this loop.
    std::vector<char*> ptrs;
    for (QByteArray& a : args)
        ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray logPath = QFile::encodeName(log_);
    // stdin comes from /dev/null, stdout goes to the truncated log, and stderr is joined to
    // stdout, so Output() holds both streams.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawnp searches PATH for argv[0]. If the spawn fails, pid_ stays -1, Started() is
    // false, and Wait() returns -1.
    if (::posix_spawnp(&pid, ptrs[0], &actions, nullptr, ptrs.data(), environ) == 0)
        pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
}

Child::~Child()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    QFile::remove(log_);
}

bool Child::Running()
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    // WNOHANG returns 0 while the child still runs. Otherwise the child has been reaped here, and
    // pid_ is cleared so no later call waits on it again.
    if (::waitpid(pid_, &status, WNOHANG) == 0)
        return true;
    pid_ = -1;
    // A child ended by a signal has no exit code and is recorded as -1.
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
}

int Child::Wait()
{
    if (pid_ > 0) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // After the first reap, later calls return the stored code.
    return exit_;
}

QString Child::Output() const
{
    QFile f(log_);
    return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
}

bool RunProgram(const QStringList& argv, QString* output)
{
    Child child(argv);
    // A program that could not be spawned counts as a failure, yet *output is still filled from
    // whatever the log holds.
    const int exit = child.Started() ? child.Wait() : -1;
    if (output)
        *output = child.Output();
    return exit == 0;
}

bool WaitListening(std::uint16_t port, int ms, bool v6)
{
    // Asked of the kernel: a probe connection would reach the server.
    const QString local = (v6 ? QStringLiteral("[::1]:%1") : QStringLiteral("127.0.0.1:%1")).arg(port);
    return WaitUntil(
        [&] {
            QString out;
            // -H drops the header, so any remaining line means some socket listens on that local
            // address.
            return RunProgram({QStringLiteral("ss"), QStringLiteral("-Htln"), QStringLiteral("src"), local}, &out)
                   && !out.trimmed().isEmpty();
        },
        ms, 20);
}

std::unique_ptr<Child> StartListening(const std::function<QStringList(std::uint16_t port)>& argv,
                                      std::uint16_t* port, bool v6)
{
    // Up to five ports are tried. A failed attempt's Child goes out of scope at the end of the
    // iteration, which kills and reaps it.
    for (int tries = 0; tries < 5; ++tries) {
        *port = FreePort();
        auto child = std::make_unique<Child>(argv(*port));
        const QString local = (v6 ? QStringLiteral("[::1]:%1") : QStringLiteral("127.0.0.1:%1")).arg(*port);
        // The trailing comma stops pid 12 from matching pid 123 in the process column that -p
        // adds.
        const QString mine = QStringLiteral("pid=%1,").arg(child->Pid());
        bool listening = false;
        WaitUntil(
            [&] {
                if (!child->Running())
                    return true;  // it found the port taken
                QString out;
                listening = RunProgram({QStringLiteral("ss"), QStringLiteral("-Htlnp"), QStringLiteral("src"), local}, &out)
                            && out.contains(mine);
                return listening;
            },
            10000, 20);
        if (listening)
            return child;
    }
    return nullptr;
}

std::uint16_t FreePort()
{
    // Binding port 0 lets the kernel pick a free port, which getsockname reads back. The port is
    // free only at that moment, since the socket is closed before returning.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// ---------------------------------------------------------------------------

Certificates::Certificates()
{
    QFile conf(dir_.filePath(QStringLiteral("ca.cnf")));
    if (!conf.open(QIODevice::WriteOnly))
        return;
    // The config for openssl ca: a database and serial number kept in the directory, a policy that
    // needs only a common name, and a leaf section whose subjectAltName is read from the SAN
    // environment variable that Leaf passes in.
    conf.write("[ca]\ndefault_ca = lab\n"
               "[lab]\ndir = .\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\n"
               "default_md = sha256\npolicy = any\nunique_subject = no\n"
               "[any]\ncommonName = supplied\n"
               "[leaf]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature\n"
               "extendedKeyUsage = serverAuth, clientAuth\nsubjectAltName = $ENV::SAN\n");
    conf.close();
    QFile(dir_.filePath(QStringLiteral("index.txt"))).open(QIODevice::WriteOnly);
    QFile serial(dir_.filePath(QStringLiteral("serial")));
    serial.open(QIODevice::WriteOnly);
    serial.write("01\n");
    serial.close();
    // Only the CA's creation decides Ok(). It is a P-256 key with a self-signed certificate marked
    // as a CA that may sign certificates.
    ok_ = Openssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                   QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
                   QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"), QStringLiteral("ca.pem"),
                   QStringLiteral("-subj"), QStringLiteral("/CN=Tolvane Test CA"), QStringLiteral("-days"),
                   QStringLiteral("2"), QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                   QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign")});
}

bool Certificates::Openssl(const QStringList& args, const QStringList& env)
{
    // openssl ca works in the directory of its database.
    QStringList argv{QStringLiteral("env"), QStringLiteral("-C"), dir_.path()};
    // env runs openssl in dir_ with the given NAME=VALUE pairs set, so relative names such as
    // ca.pem and index.txt resolve there.
    argv << env << QStringLiteral("openssl") << args;
    QString output;
    if (RunProgram(argv, &output))
        return true;
    qWarning("openssl %s: %s", qPrintable(args.join(QLatin1Char(' '))), qPrintable(output));
    return false;
}

Certificates::Pair Certificates::Leaf(const QString& file, const QString& name, const QString& san, bool expired,
                                      bool selfSigned)
{
    const QString key = file + QStringLiteral(".key"), cert = file + QStringLiteral(".pem"),
                  csr = file + QStringLiteral(".csr");
    const QString subject = QStringLiteral("/CN=") + name;
    bool ok = false;
    if (selfSigned) {
        // A self-signed leaf needs only one command, with its SAN added directly as an extension.
        ok = Openssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                      QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
                      QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert, QStringLiteral("-subj"), subject,
                      QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-addext"),
                      QStringLiteral("subjectAltName=") + san});
    } else {
        ok = Openssl({QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                      QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
                      QStringLiteral("-keyout"), key, QStringLiteral("-out"), csr, QStringLiteral("-subj"), subject});
        // The leaf extensions of ca.cnf take the SAN from the environment, which is why san is
        // passed as SAN=... in the call below.
        QStringList sign{QStringLiteral("ca"), QStringLiteral("-batch"), QStringLiteral("-config"),
                         QStringLiteral("ca.cnf"), QStringLiteral("-extensions"), QStringLiteral("leaf"),
                         QStringLiteral("-cert"), QStringLiteral("ca.pem"), QStringLiteral("-keyfile"),
                         QStringLiteral("ca.key"), QStringLiteral("-in"), csr, QStringLiteral("-out"), cert,
                         QStringLiteral("-notext")};
        if (expired)
            sign << QStringLiteral("-startdate") << QStringLiteral("20200101000000Z") << QStringLiteral("-enddate")
                 << QStringLiteral("20200102000000Z");
        else
            sign << QStringLiteral("-days") << QStringLiteral("2");
        // Signing runs only if the request was made.
        ok = ok && Openssl(sign, {QStringLiteral("SAN=") + san});
    }
    if (!ok)
        return {};
    // The key becomes readable and writable by the owner only. Both returned paths are absolute,
    // inside dir_.
    QFile::setPermissions(dir_.filePath(key), QFile::ReadOwner | QFile::WriteOwner);
    return {dir_.filePath(cert), dir_.filePath(key)};
}

QString Certificates::Fingerprint(const QString& cert)
{
    QString output;
    RunProgram({QStringLiteral("openssl"), QStringLiteral("x509"), QStringLiteral("-in"), cert, QStringLiteral("-noout"),
                QStringLiteral("-fingerprint"), QStringLiteral("-sha256")},
               &output);
    // openssl prints a label, '=', then the colon-separated digest. What follows the first '=' is
    // returned, or an empty string when the command printed none.
    const qsizetype eq = output.indexOf(QLatin1Char('='));
    return eq < 0 ? QString() : output.mid(eq + 1).trimmed();
}

// ---------------------------------------------------------------------------

Ser2net::Ser2net(const QString& accepter)
{
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    // On any failure here, ok_ stays false.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
        return;
    // The slave side of the pty is the serial device ser2net opens. master_ stays with the test as
    // the device's end.
    const QString slave = QString::fromLocal8Bit(::ptsname(master_));
    const QString sock = dir_.filePath(QStringLiteral("ser2net.sock"));
    const QString conf = dir_.filePath(QStringLiteral("ser2net.yaml"));
    QFile f(conf);
    if (!f.open(QIODevice::WriteOnly))
        return;
    // The accepter stack listens on the unix socket, and the connector opens the pty slave at 9600
    // baud, 8N1.
    f.write(QStringLiteral("%YAML 1.1\n---\nconnection: &dev\n  accepter: %1,unix,%2\n"
                           "  connector: serialdev,%3,9600n81,local\n")
                .arg(accepter, sock, slave)
                .toLocal8Bit());
    f.close();
    server_ = std::make_unique<Child>(QStringList{QStringLiteral("ser2net"), QStringLiteral("-n"), QStringLiteral("-d"),
                                                  QStringLiteral("-u"), QStringLiteral("-P"),
                                                  dir_.filePath(QStringLiteral("ser2net.pid")), QStringLiteral("-c"),
                                                  conf});
    // The socket file appears only once ser2net is serving, so socat is started only after that.
    if (!WaitUntil([&] { return QFileInfo::exists(sock); }, 10000, 20))
        return;
    carrier_ = StartListening(
        [&](std::uint16_t port) {
            // fork gives each TCP connection its own connection to the unix socket.
            return QStringList{QStringLiteral("socat"),
                               QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(port),
                               QStringLiteral("UNIX-CONNECT:") + sock};
        },
        &port_);
    ok_ = carrier_ != nullptr;
}

Ser2net::~Ser2net()
{
    // The carrier goes first, then the server, and the master closes only after ser2net no longer
    // holds the slave.
    carrier_.reset();
    server_.reset();
    if (master_ >= 0)
        ::close(master_);
}

QString Ser2net::Log() const { return server_ ? server_->Output() : QString(); }

}  // namespace test
