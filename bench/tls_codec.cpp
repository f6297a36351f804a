// What the TLS codec (platform/Tls) costs per MiB each way, alone: the
// client session Tolvane runs against an OpenSSL server in the same
// process, the bytes between them in memory. Toward the device is
// Encrypt() (the server decrypts, uncounted); from the device is Feed()
// over the server's records, cut as the link receives them (64 KiB reads).
// Blocks of the sizes the port hands over (a pty gives 4 KiB at most), a
// small request's 8 bytes, and 64 KiB. Prints the thread CPU ms per MiB
// and MiB/s, medians of the repetitions, for each cipher the server picks.
// Not a test; run by bench/tls-codec.
#include "bench/BenchUtil.h"
#include "platform/Tls.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

using bench::MiB;
using bench::ThreadCpuMs;

double WallMs()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

void Die(const char* what)
{
    std::fprintf(stderr, "tls_codec: %s\n", what);
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

// A self-signed server certificate made here, and its fingerprint for the
// client's pin (the bench has no files).
struct ServerIdentity {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    QString pin;
    ServerIdentity()
    {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        if (!key || !cert)
            Die("no key");
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        if (!X509_sign(cert, key, EVP_sha256()))
            Die("not signed");
        tls::Sha256 md{};
        unsigned len = 0;
        X509_digest(cert, EVP_sha256(), md.data(), &len);
        pin = tls::FingerprintText(md);
    }
    ~ServerIdentity()
    {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// The device server's end, in memory.
struct Server {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    BIO* in = nullptr;   // from the client
    BIO* out = nullptr;  // toward the client
    Server(const ServerIdentity& id, const char* suite)
    {
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx, id.cert);
        SSL_CTX_use_PrivateKey(ctx, id.key);
        SSL_CTX_set_ciphersuites(ctx, suite);
        SSL_CTX_set_num_tickets(ctx, 0);
        ssl = SSL_new(ctx);
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(in, -1);
        SSL_set_bio(ssl, in, out);
        SSL_set_accept_state(ssl);
    }
    ~Server()
    {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    void Take(const QByteArray& bytes) { BIO_write(in, bytes.constData(), static_cast<int>(bytes.size())); }
    QByteArray Give()
    {
        QByteArray b(static_cast<qsizetype>(BIO_ctrl_pending(out)), Qt::Uninitialized);
        if (!b.isEmpty())
            BIO_read(out, b.data(), static_cast<int>(b.size()));
        return b;
    }
    // Decrypts what arrived; returns the plaintext bytes.
    qint64 Drain()
    {
        static char buf[1 << 16];
        qint64 total = 0;
        for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;)
            total += n;
        return total;
    }
};

struct Pair {
    Server server;
    tls::Session client;
    Pair(const ServerIdentity& id, const char* suite, std::shared_ptr<const tls::Context> ctx)
        : server(id, suite), client(std::move(ctx), *net::ParseHost(QStringLiteral("127.0.0.1")))
    {
        QByteArray toServer, plain;
        client.Start(toServer);
        for (int i = 0; i < 20 && client.CurrentState() == tls::Session::State::Handshaking; ++i) {
            server.Take(std::exchange(toServer, {}));
            SSL_do_handshake(server.ssl);
            client.Feed(server.Give(), plain, toServer);
        }
        server.Take(toServer);
        SSL_do_handshake(server.ssl);
        if (client.CurrentState() != tls::Session::State::Established)
            Die(qPrintable(client.Error()));
    }
};

struct Figures {
    double cpuMsPerMiB, mibPerS;
};

Figures ToDevice(Pair& p, const QByteArray& data, qsizetype block)
{
    QByteArray wire;
    double cpu = 0, wall = 0;
    qint64 delivered = 0;
    for (qsizetype at = 0; at < data.size(); at += block) {
        wire.clear();
        const double c0 = ThreadCpuMs(), w0 = WallMs();
        p.client.Encrypt(data.constData() + at, std::min(block, data.size() - at), wire);
        cpu += ThreadCpuMs() - c0;
        wall += WallMs() - w0;
        p.server.Take(wire);
        if (p.server.in && BIO_ctrl_pending(p.server.in) > (1 << 20))
            delivered += p.server.Drain();
    }
    delivered += p.server.Drain();
    if (delivered != data.size())
        Die("the server did not get every byte");
    const double mib = double(data.size()) / MiB;
    return {cpu / mib, mib / (wall / 1e3)};
}

Figures FromDevice(Pair& p, const QByteArray& data, qsizetype block)
{
    double cpu = 0, wall = 0;
    qint64 got = 0;
    QByteArray plain, back;
    // The server's records made a MiB at a time (uncounted), then fed in
    // the link's receives of 64 KiB.
    for (qsizetype at = 0; at < data.size(); at += MiB) {
        const qsizetype end = std::min(at + MiB, data.size());
        for (qsizetype w = at; w < end; w += block)
            SSL_write(p.server.ssl, data.constData() + w, static_cast<int>(std::min(block, end - w)));
        const QByteArray wire = p.server.Give();
        for (qsizetype r = 0; r < wire.size(); r += 64 << 10) {
            plain.clear();
            const double c0 = ThreadCpuMs(), w0 = WallMs();
            p.client.Feed(wire.constData() + r, std::min<qsizetype>(64 << 10, wire.size() - r), plain, back);
            cpu += ThreadCpuMs() - c0;
            wall += WallMs() - w0;
            got += plain.size();
        }
    }
    if (got != data.size())
        Die("the client did not get every byte");
    const double mib = double(data.size()) / MiB;
    return {cpu / mib, mib / (wall / 1e3)};
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? std::atoll(argv[1]) : 64;
    const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
    const ServerIdentity id;
    tls::Settings settings;
    settings.pin = id.pin;
    QString error;
    const auto context = tls::Context::Load(settings, &error);
    if (!context)
        Die(qPrintable(error));
    const QByteArray data = bench::Random(mib * MiB, 11);
    const QByteArray small = bench::Random(4 * MiB, 11);  // 8-byte requests cost per record: fewer bytes do
    std::printf("TLS codec, client side, %lld MiB a run (8-byte blocks: 4 MiB), median of %d; thread CPU ms per MiB, MiB/s\n",
                static_cast<long long>(mib), reps);
    std::printf("%-30s %-7s %-11s %-13s %-11s %-11s %-15s %-11s\n", "cipher", "block", "to dev ms", "to dev MiB/s",
                "us/block", "from dev ms", "from dev MiB/s", "us/block");
    for (const char* suite : {"TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"}) {
        for (const qsizetype block : {qsizetype(8), qsizetype(4096), qsizetype(16384), qsizetype(65536)}) {
            const QByteArray& bytes = block == 8 ? small : data;
            std::vector<double> tc, tr, fc, fr;
            for (int r = 0; r < reps; ++r) {
                Pair p(id, suite, context);
                const Figures to = ToDevice(p, bytes, block);
                const Figures from = FromDevice(p, bytes, block);
                tc.push_back(to.cpuMsPerMiB);
                tr.push_back(to.mibPerS);
                fc.push_back(from.cpuMsPerMiB);
                fr.push_back(from.mibPerS);
            }
            const double perBlock = 1e3 * double(block) / MiB;  // ms per MiB -> us per block
            std::printf("%-30s %-7lld %-11.3f %-13.1f %-11.2f %-11.3f %-15.1f %-11.2f\n", suite,
                        static_cast<long long>(block), Median(tc), Median(tr), Median(tc) * perBlock, Median(fc),
                        Median(fr), Median(fc) * perBlock);
            std::fflush(stdout);
        }
    }
    return 0;
}
