/*
 * Client TLS on OpenSSL over memory BIOs, so the caller moves the bytes itself. Context::Load
 * turns settings into a shared SSL_CTX with one trust source (a pinned SHA-256 fingerprint, a CA
 * file or the system store) and an optional client certificate. Each Session wraps one SSL: its
 * rbio takes what the socket received, and its wbio collects what must be sent, which Start, Feed,
 * Encrypt and Close append to `out`. OpenSSL callbacks reach the Session's Impl through ex_data to
 * note the offered certificate, check a pin, and record alerts and certificate requests; these
 * then turn failures into sentences.
 */
#include "platform/Tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tls {

namespace {

// The largest key file read; a PEM key is a few KiB.
constexpr off_t MaxKeyFile = 1 << 20;

QString ErrnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// The reason of the last OpenSSL error on this thread, in its words; the
// queue is emptied.
QString OpenSslReason()
{
    // The last error is the one nearest the failed call; clearing the whole queue keeps older
    // entries from being blamed on a later failure.
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (e == 0)
        return QStringLiteral("unknown error");
    const char* reason = ERR_reason_error_string(e);
    return reason ? QString::fromLatin1(reason) : QStringLiteral("error %1").arg(e, 0, 16);
}

QString BioText(BIO* bio)
{
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The memory BIO's data is not NUL-terminated, so its length is passed explicitly; the callers
    // free the BIO afterwards.
    return n > 0 ? QString::fromUtf8(data, n) : QString();
}

QString NameText(const X509_NAME* name)
{
    BIO* bio = BIO_new(BIO_s_mem());
    // RFC 2253 order and escaping, minus escaping of bytes above 0x7f, so UTF-8 names stay
    // readable once BioText decodes them.
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    const QString text = BioText(bio);
    BIO_free(bio);
    return text;
}

QString TimeText(const ASN1_TIME* t)
{
    BIO* bio = BIO_new(BIO_s_mem());
    ASN1_TIME_print(bio, t);
    const QString text = BioText(bio);
    BIO_free(bio);
    return text;
}

Sha256 Digest(const X509* cert)
{
    Sha256 md{};
    unsigned len = 0;
    // The SHA-256 of the DER certificate, the same value PinCheck compares with the pin.
    X509_digest(cert, EVP_sha256(), md.data(), &len);
    return md;
}

// Returning -1 from the password callback makes a passphrase-protected key fail to load instead of
// prompting on the terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

// The key, read from a file only the user may read. nullptr with the
// reason otherwise.
EVP_PKEY* ReadKey(const QString& path, QString* error)
{
    const QByteArray name = QFile::encodeName(path);
    // O_NONBLOCK keeps the open from hanging on a FIFO or device at the path; the S_ISREG check
    // below then rejects it.
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *error = QStringLiteral("The key file %1 cannot be read: %2.").arg(path, ErrnoText(errno));
        return nullptr;
    }
    struct stat st {};
    std::vector<char> bytes;
    // Each refusal in the chain below sets *error and leaves key null; the descriptor is closed on
    // every path at the end.
    EVP_PKEY* key = nullptr;
    // The file as opened is judged, whatever its name points at now.
    if (::fstat(fd, &st) != 0) {
        *error = QStringLiteral("The key file %1 cannot be read: %2.").arg(path, ErrnoText(errno));
    } else if (!S_ISREG(st.st_mode)) {
        *error = QStringLiteral("The key file %1 is not a file.").arg(path);
    } else if (st.st_uid != ::geteuid()) {
        *error = QStringLiteral("The key file %1 is not yours (it belongs to user %2): a private key is "
                                "read only from a file of your own.")
                     .arg(path)
                     .arg(st.st_uid);
    } else if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        *error = QStringLiteral("The key file %1 is open to others (mode %2): allow its owner alone "
                                "(chmod 600 %1).")
                     .arg(path)
                     .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    } else if (st.st_size > MaxKeyFile) {
        *error = QStringLiteral("The key file %1 is too large to be a key.").arg(path);
    } else {
        // The size from fstat bounds the buffer; a file that shrinks meanwhile ends the loop at
        // end of file, and the buffer is cut to what was read.
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        bytes.resize(got);
        // The BIO reads the vector's memory without copying; it is freed before the bytes are
        // wiped.
        BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
        ERR_clear_error();
        key = PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr);
        BIO_free(bio);
        if (!key) {
            // A failed parse is sorted by searching the raw bytes for the marker PEM puts on
            // encrypted keys, so the user gets the passphrase message rather than the generic one.
            static const char encrypted[] = "ENCRYPTED";
            const bool locked = std::search(bytes.begin(), bytes.end(), encrypted, encrypted + sizeof encrypted - 1)
                                != bytes.end();
            ERR_clear_error();
            *error = locked ? QStringLiteral("The key in %1 is protected by a passphrase, which Tolvane cannot "
                                             "ask for: give it a key without one.")
                                  .arg(path)
                            : QStringLiteral("The key file %1 holds no private key Tolvane can read.").arg(path);
        }
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    ::close(fd);
    return key;
}

bool UsableFile(const QString& what, const QString& path, QString* error)
{
    const QFileInfo info(path);
    // The checks run in order, so the message names the first problem: missing, not a regular
    // file, then unreadable.
    if (!info.exists())
        *error = QStringLiteral("The %1 %2 does not exist.").arg(what, path);
    else if (!info.isFile())
        *error = QStringLiteral("The %1 %2 is not a file.").arg(what, path);
    else if (!info.isReadable())
        *error = QStringLiteral("The %1 %2 cannot be read.").arg(what, path);
    else
        return true;
    return false;
}

int SessionIndex()
{
    // One ex_data slot shared by all sessions, allocated on first use; a function-local static
    // makes the allocation happen once, even with concurrent first calls.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace

// ---------------------------------------------------------------------------

struct Context::Impl {
    // Owned and freed in the destructor; sessions hold the Context by shared_ptr, so it outlives
    // each SSL made from it.
    SSL_CTX* ctx = nullptr;
    // Set only when TLSPin was given; its presence switches verification to PinCheck and turns off
    // name checks in Session.
    std::optional<Sha256> pin;
    QString verifiedBy;
    ~Impl() { SSL_CTX_free(ctx); }
};

struct Session::Impl {
    std::shared_ptr<const Context> context;
    net::HostText host;
    SSL* ssl = nullptr;
    BIO* rbio = nullptr;  // what the server sent, for OpenSSL to read
    BIO* wbio = nullptr;  // what OpenSSL wrote, for the server
    State state = State::Idle;
    QString error;
    // Up to eight bytes, kept until RecognizeRecord decides Tls or NotTls, and printed when they
    // are not TLS.
    QByteArray head;  // the first bytes received, until they were recognized
    // Where the server's stream stands among its records: header bytes of
    // the next one seen, or body bytes of this one still to come.
    unsigned char header[5] = {};
    int headerHave = 0;
    qsizetype bodyLeft = 0;
    bool recognized = false;
    bool shaken = false;  // OpenSSL's handshake is over
    bool certRequested = false;
    bool heardAfter = false;  // the server sent something after the handshake
    bool peerClosed = false;
    bool pinMismatch = false;
    // -1 means no fatal alert was seen; Message sets it from the alert's second byte.
    int alertReceived = -1;  // the last fatal alert's description
    // The certificate being verified, held with its own reference so that messages and facts can
    // describe it after the handshake.
    X509* offered = nullptr;

    ~Impl()
    {
        SSL_free(ssl);  // frees the BIOs
        X509_free(offered);
    }

    void Note(X509* cert)
    {
        if (offered || !cert)
            return;
        X509_up_ref(cert);
        offered = cert;
    }

    void DrainOut(QByteArray& out)
    {
        // Appends everything OpenSSL queued for the server to `out`; a negative BIO_read leaves
        // `out` as it was.
        const size_t pending = BIO_ctrl_pending(wbio);
        if (pending == 0)
            return;
        const qsizetype at = out.size();
        out.resize(at + static_cast<qsizetype>(pending));
        const int n = BIO_read(wbio, out.data() + at, static_cast<int>(pending));
        out.resize(at + std::max(n, 0));
    }

    // Follows the record boundaries over bytes received.
    void Track(const char* in, qsizetype size)
    {
        // A record header is five bytes: type, two version bytes and a two-byte big-endian length.
        // Example: header bytes 23, 3, 3, 0, 32 give bodyLeft 32, so the next 32 bytes are skipped
        // as body before a new header is collected. A header may be split across Feed calls.
        for (qsizetype at = 0; at < size;) {
            if (bodyLeft > 0) {
                const qsizetype n = std::min(bodyLeft, size - at);
                bodyLeft -= n;
                at += n;
                continue;
            }
            header[headerHave++] = static_cast<unsigned char>(in[at++]);
            if (headerHave == 5) {
                bodyLeft = header[3] << 8 | header[4];
                headerHave = 0;
            }
        }
    }

    void Fail(const QString& why)
    {
        state = State::Failed;
        error = why;
    }

    QString Offered() const
    {
        if (!offered)
            return {};
        return QStringLiteral(" The server offered %1, SHA-256 %2.")
            .arg(NameText(X509_get_subject_name(offered)), FingerprintText(Digest(offered)));
    }

    QString VerifyText(long code) const
    {
        // Added only where naming trust would help: a self-signed certificate, or one that no
        // trusted issuer vouches for.
        const QString hint = QStringLiteral("; name the CA file that vouches for it (TLSCA), or pin its "
                                            "fingerprint (TLSPin)");
        switch (code) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
            return QStringLiteral("it is not made out to %1").arg(host.host);
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return QStringLiteral("it is not made out to the address %1").arg(host.host);
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return offered ? QStringLiteral("it expired on %1").arg(TimeText(X509_get0_notAfter(offered)))
                           : QStringLiteral("it has expired");
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return offered ? QStringLiteral("it is not valid before %1").arg(TimeText(X509_get0_notBefore(offered)))
                           : QStringLiteral("it is not valid yet");
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            return QStringLiteral("it is self-signed") + hint;
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return QStringLiteral("no trusted certificate vouches for it (%1)")
                       .arg(QString::fromLatin1(X509_verify_cert_error_string(code)))
                   + hint;
        case X509_V_ERR_APPLICATION_VERIFICATION:
            // pinMismatch is set only by PinCheck, which runs only when a pin exists, so
            // dereferencing the pin here is valid; otherwise OpenSSL's own text is used.
            if (pinMismatch)
                return QStringLiteral("it is not the pinned certificate (TLSPin %1)")
                    .arg(FingerprintText(*context->Internals().pin));
            break;
        default:
            break;
        }
        return QString::fromLatin1(X509_verify_cert_error_string(code));
    }

    QString AlertText(int alert) const
    {
        // A certificate counts as sent only if the server asked for one and the context has one.
        const bool sentCert = certRequested && SSL_get_certificate(ssl) != nullptr;
        const QString name = QString::fromLatin1(SSL_alert_desc_string_long(alert));
        switch (alert) {
        case SSL_AD_CERTIFICATE_REQUIRED:
            return QStringLiteral("the server wants a client certificate (TLSCert and TLSKey)");
        case SSL_AD_PROTOCOL_VERSION:
            return QStringLiteral("the server speaks no TLS version Tolvane accepts (1.2 or later)");
        // Without a client certificate, handshake_failure is explained as a wanted certificate or
        // no shared cipher; with one, it falls through and is read as a refusal of that
        // certificate.
        case SSL_AD_HANDSHAKE_FAILURE:
            if (!sentCert)
                return QStringLiteral("the server refused the handshake (%1): it may want a client "
                                      "certificate, or share no cipher with Tolvane")
                    .arg(name);
            [[fallthrough]];
        case SSL_AD_BAD_CERTIFICATE:
        case SSL_AD_UNKNOWN_CA:
        case SSL_AD_CERTIFICATE_EXPIRED:
        case SSL_AD_CERTIFICATE_REVOKED:
        case SSL_AD_CERTIFICATE_UNKNOWN:
        case SSL_AD_UNSUPPORTED_CERTIFICATE:
        case SSL_AD_ACCESS_DENIED:
            if (sentCert)
                return QStringLiteral("the server refused our client certificate (%1)").arg(name);
            return QStringLiteral("the server refused the handshake (%1)").arg(name);
        default:
            return QStringLiteral("the server ended the TLS handshake (%1)").arg(name);
        }
    }

    // Why OpenSSL gave up, after a call failed with SSL_ERROR_SSL.
    QString FailureText()
    {
        // The order matters: a certificate refusal before establishment explains the most, then a
        // fatal alert from the server, then OpenSSL's own error queue.
        const long verify = SSL_get_verify_result(ssl);
        if (state != State::Established && (verify != X509_V_OK || pinMismatch)) {
            ERR_clear_error();
            return QStringLiteral("The server's certificate was refused: %1.%2").arg(VerifyText(verify), Offered());
        }
        if (alertReceived >= 0) {
            ERR_clear_error();
            const QString text = state == State::Established || state == State::Closing
                                     ? QStringLiteral("the server ended the TLS session (%1)")
                                           .arg(QString::fromLatin1(SSL_alert_desc_string_long(alertReceived)))
                                     : AlertText(alertReceived);
            return text.left(1).toUpper() + text.mid(1) + QLatin1Char('.');
        }
        const QString reason = OpenSslReason();
        return state == State::Established || state == State::Closing
                   ? QStringLiteral("The TLS session failed (%1).").arg(reason)
                   : QStringLiteral("The TLS handshake failed (%1).").arg(reason);
    }

    bool Ready() const
    {
        // TLS 1.3 lets the client finish before the server judged its
        // certificate: its next message says it did.
        return shaken && (heardAfter || !certRequested || SSL_version(ssl) < TLS1_3_VERSION);
    }

    // Called for every protocol message; only received ones matter. A handshake message's first
    // byte is its type, and an alert is two bytes: level, then description.
    static void Message(int write, int, int type, const void* buf, size_t len, SSL*, void* arg)
    {
        auto* self = static_cast<Impl*>(arg);
        const auto* b = static_cast<const unsigned char*>(buf);
        if (write || len == 0)
            return;
        if (type == SSL3_RT_HANDSHAKE) {
            if (b[0] == SSL3_MT_CERTIFICATE_REQUEST)
                self->certRequested = true;
            else if (self->shaken)
                self->heardAfter = true;  // a session ticket, a key update
        } else if (type == SSL3_RT_ALERT && len >= 2 && b[0] == SSL3_AL_FATAL) {
            self->alertReceived = b[1];
        }
    }

    // Finds the Session::Impl behind a verification: OpenSSL stores the SSL in the store context,
    // and the Session constructor stores the Impl in the SSL at SessionIndex.
    static Impl* Of(X509_STORE_CTX* store)
    {
        auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        return ssl ? static_cast<Impl*>(SSL_get_ex_data(ssl, SessionIndex())) : nullptr;
    }
    // Installed with SSL_VERIFY_PEER: it only notes the certificate and returns OpenSSL's verdict
    // unchanged.
    static int Verified(int ok, X509_STORE_CTX* store)
    {
        if (Impl* self = Of(store))
            self->Note(X509_STORE_CTX_get0_cert(store));
        return ok;
    }
    // Replaces OpenSSL's chain verification when a pin is set: the leaf's SHA-256 must equal the
    // pin, and no CA, name or date is checked. The error set on the store is what
    // SSL_get_verify_result later gives FailureText.
    static int PinCheck(X509_STORE_CTX* store, void*)
    {
        Impl* self = Of(store);
        X509* leaf = X509_STORE_CTX_get0_cert(store);
        if (!self || !leaf) {
            X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
            return 0;
        }
        self->Note(leaf);
        if (Digest(leaf) == *self->context->Internals().pin) {
            X509_STORE_CTX_set_error(store, X509_V_OK);
            return 1;
        }
        self->pinMismatch = true;
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
};

// ---------------------------------------------------------------------------

Context::Context(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}
Context::~Context() = default;

std::shared_ptr<const Context> Context::Load(const Settings& s, QString* error)
{
    QString ignored;
    if (!error)
        error = &ignored;
    auto impl = std::make_unique<Impl>();
    ERR_clear_error();
    impl->ctx = SSL_CTX_new(TLS_client_method());
    if (!impl->ctx) {
        *error = QStringLiteral("TLS cannot be set up (%1).").arg(OpenSslReason());
        return nullptr;
    }
    SSL_CTX* ctx = impl->ctx;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    // Verified only notes the offered certificate; with a pin, PinCheck replaces the chain check
    // that would call it and notes the certificate itself.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, Session::Impl::Verified);

    // Exactly one trust source is used, by precedence: a pin, else a CA file, else the system's
    // default paths.
    if (!s.pin.trimmed().isEmpty()) {
        QString why;
        impl->pin = ParsePin(s.pin, &why);
        if (!impl->pin) {
            *error = QStringLiteral("TLSPin: %1").arg(why);
            return nullptr;
        }
        SSL_CTX_set_cert_verify_callback(ctx, Session::Impl::PinCheck, nullptr);
        impl->verifiedBy = QStringLiteral("the pinned fingerprint");
    } else if (!s.caFile.isEmpty()) {
        if (!UsableFile(QStringLiteral("CA file"), s.caFile, error))
            return nullptr;
        if (SSL_CTX_load_verify_file(ctx, QFile::encodeName(s.caFile).constData()) != 1) {
            *error = QStringLiteral("The CA file %1 holds no certificate Tolvane can use (%2).")
                         .arg(s.caFile, OpenSslReason());
            return nullptr;
        }
        impl->verifiedBy = QStringLiteral("the CA file %1").arg(s.caFile);
    } else {
        SSL_CTX_set_default_verify_paths(ctx);
        ERR_clear_error();
        impl->verifiedBy = QStringLiteral("the system's trusted certificates");
    }

    if (s.certFile.isEmpty() != s.keyFile.isEmpty()) {
        *error = QStringLiteral("A client certificate needs both its certificate file (TLSCert) and its key "
                                "file (TLSKey).");
        return nullptr;
    }
    if (!s.certFile.isEmpty()) {
        if (!UsableFile(QStringLiteral("certificate file"), s.certFile, error))
            return nullptr;
        if (SSL_CTX_use_certificate_chain_file(ctx, QFile::encodeName(s.certFile).constData()) != 1) {
            *error = QStringLiteral("The certificate file %1 holds no certificate Tolvane can use (%2).")
                         .arg(s.certFile, OpenSslReason());
            return nullptr;
        }
        EVP_PKEY* key = ReadKey(s.keyFile, error);
        if (!key)
            return nullptr;
        // The context takes its own reference to the key, so the local one is freed either way.
        const bool taken = SSL_CTX_use_PrivateKey(ctx, key) == 1;
        EVP_PKEY_free(key);
        if (!taken || SSL_CTX_check_private_key(ctx) != 1) {
            ERR_clear_error();
            *error = QStringLiteral("The key in %1 does not belong to the certificate in %2.")
                         .arg(s.keyFile, s.certFile);
            return nullptr;
        }
    }
    return std::shared_ptr<const Context>(new Context(std::move(impl)));
}

// ---------------------------------------------------------------------------

QString Facts::Text() const
{
    QString text = QStringLiteral("%1, %2, server %3 (SHA-256 %4), verified by %5")
                       .arg(version, cipher, subject, fingerprint, verifiedBy);
    if (clientCertificate)
        text += QStringLiteral(", client certificate sent");
    return text;
}

// A Session always exists: a setup failure leaves it Failed with a message instead of throwing,
// and later calls then do nothing.
Session::Session(std::shared_ptr<const Context> context, const net::HostText& host) : d(std::make_unique<Impl>())
{
    d->context = std::move(context);
    d->host = host;
    if (!d->context) {
        d->Fail(QStringLiteral("TLS is not set up."));
        return;
    }
    ERR_clear_error();
    d->ssl = SSL_new(d->context->Internals().ctx);
    d->rbio = BIO_new(BIO_s_mem());
    d->wbio = BIO_new(BIO_s_mem());
    // On partial failure the BIOs are freed here, since SSL_set_bio has not yet handed them over;
    // an SSL made without them is freed by Impl's destructor.
    if (!d->ssl || !d->rbio || !d->wbio) {
        BIO_free(d->rbio);
        BIO_free(d->wbio);
        d->rbio = d->wbio = nullptr;
        d->Fail(QStringLiteral("TLS cannot be set up (%1).").arg(OpenSslReason()));
        return;
    }
    // An empty input is "not yet", never the end of the stream.
    BIO_set_mem_eof_return(d->rbio, -1);
    SSL_set_bio(d->ssl, d->rbio, d->wbio);
    SSL_set_connect_state(d->ssl);
    // The Impl's address, found again by Of() and passed to Message().
    SSL_set_ex_data(d->ssl, SessionIndex(), d.get());
    SSL_set_msg_callback(d->ssl, Impl::Message);
    SSL_set_msg_callback_arg(d->ssl, d.get());

    QString name = host.host;
    // A trailing dot is removed from a fully qualified name before it is used for SNI and the name
    // check. Example: "example.com." is used as "example.com". Only names are sent as SNI.
    if (host.kind == net::HostKind::Name && name.endsWith(QLatin1Char('.')))
        name.chop(1);
    const QByteArray ascii = name.toLatin1();
    if (host.kind == net::HostKind::Name)
        SSL_set_tlsext_host_name(d->ssl, ascii.constData());
    // With a pin, the name is not checked at all. Without one, the certificate must match the name
    // (no partial wildcards such as w*.example.com) or the IP address.
    if (!d->context->Internals().pin) {
        X509_VERIFY_PARAM* param = SSL_get0_param(d->ssl);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (host.kind == net::HostKind::Name)
            SSL_set1_host(d->ssl, ascii.constData());
        else
            X509_VERIFY_PARAM_set1_ip_asc(param, ascii.constData());
    }
    ERR_clear_error();
}

Session::~Session() = default;

void Session::Start(QByteArray& out)
{
    if (d->state != State::Idle)
        return;
    d->state = State::Handshaking;
    ERR_clear_error();
    const int rc = SSL_do_handshake(d->ssl);
    // WANT_READ is the normal result: the ClientHello is now in wbio, and the reply must come
    // through Feed.
    if (rc != 1 && SSL_get_error(d->ssl, rc) != SSL_ERROR_WANT_READ)
        d->Fail(d->FailureText());
    d->DrainOut(out);
}

unsigned Session::Feed(const char* in, qsizetype size, QByteArray& plain, QByteArray& out)
{
    const State was = d->state;
    if (was == State::Idle || was == State::Failed || size <= 0)
        return 0;
    if (!d->recognized) {
        // A few more than the header's five, to show what came instead.
        d->head.append(in, std::min<qsizetype>(size, 8 - d->head.size()));
        const Recognized r = RecognizeRecord(d->head.constData(), d->head.size());
        if (r == Recognized::NotTls) {
            QStringList bytes;
            for (const char c : std::as_const(d->head))
                bytes << QStringLiteral("%1").arg(static_cast<unsigned char>(c), 2, 16, QLatin1Char('0'));
            d->Fail(QStringLiteral("The server did not speak TLS (it began with the bytes %1).")
                        .arg(bytes.join(QLatin1Char(' '))));
            return Failed;
        }
        // NeedMore leaves recognized false, so the check runs again on the next Feed.
        d->recognized = r == Recognized::Tls;
    }
    // Tracking sees every byte, those fed before recognition included, so HoldsInput reflects a
    // partly received record.
    d->Track(in, size);
    for (qsizetype at = 0; at < size;) {
        const int n = BIO_write(d->rbio, in + at, static_cast<int>(std::min<qsizetype>(size - at, 1 << 30)));
        if (n <= 0) {
            d->Fail(QStringLiteral("TLS ran out of memory."));
            return Failed;
        }
        at += n;
    }
    unsigned events = 0;
    ERR_clear_error();
    // The handshake goes on until it completes; WANT_READ means more server bytes are needed, and
    // Feed returns with what it has to send.
    if (!d->shaken) {
        const int rc = SSL_do_handshake(d->ssl);
        if (rc == 1) {
            d->shaken = true;
        } else if (SSL_get_error(d->ssl, rc) != SSL_ERROR_WANT_READ) {
            d->Fail(d->FailureText());
            d->DrainOut(out);
            return Failed;
        }
    }
    if (d->shaken) {
        // Reads until OpenSSL wants more input. Each pass grows plain by MaxRecord and trims it
        // back to what was read; any application data counts as hearing from the server after the
        // handshake.
        for (;;) {
            const qsizetype at = plain.size();
            plain.resize(at + MaxRecord);
            const int n = SSL_read(d->ssl, plain.data() + at, static_cast<int>(MaxRecord));
            plain.resize(at + std::max(n, 0));
            if (n > 0) {
                d->heardAfter = true;
                continue;
            }
            const int e = SSL_get_error(d->ssl, n);
            if (e == SSL_ERROR_WANT_READ)
                break;
            // On close_notify from the server, PeerClosed is reported once, however many later
            // Feeds see it.
            if (e == SSL_ERROR_ZERO_RETURN) {
                if (!d->peerClosed) {
                    d->peerClosed = true;
                    events |= PeerClosed;
                }
                break;
            }
            // Whatever OpenSSL queued, such as an alert, is still drained into `out`.
            d->Fail(d->FailureText());
            d->DrainOut(out);
            return events | Failed;
        }
        // Only a session still handshaking moves to Established, and only once Ready holds; a
        // later Feed can do it when the server's post-handshake message arrives.
        if (d->state == State::Handshaking && d->Ready()) {
            d->state = State::Established;
            events |= Established;
        }
    }
    d->DrainOut(out);
    return events;
}

bool Session::Encrypt(const char* in, qsizetype size, QByteArray& out)
{
    if (d->state != State::Established)
        return false;
    ERR_clear_error();
    for (qsizetype at = 0; at < size;) {
        // Plaintext is split at MaxRecord, so each SSL_write makes bounded records; `out` grows
        // after each piece.
        const int chunk = static_cast<int>(std::min(size - at, MaxRecord));
        const int n = SSL_write(d->ssl, in + at, chunk);
        if (n <= 0) {
            d->Fail(d->FailureText());
            return false;
        }
        at += n;
        d->DrainOut(out);
    }
    return true;
}

void Session::Close(QByteArray& out)
{
    if (d->state != State::Established)
        return;
    ERR_clear_error();
    // Sends close_notify without waiting for the server's; the result is ignored and any error
    // cleared.
    SSL_shutdown(d->ssl);
    ERR_clear_error();
    d->state = State::Closing;
    d->DrainOut(out);
}

Session::State Session::CurrentState() const { return d->state; }

// True while a record header or body is only partly received, that is, when the server's stream
// stopped mid-record.
bool Session::HoldsInput() const { return d->headerHave > 0 || d->bodyLeft > 0; }

QString Session::Error() const { return d->error; }

QString Session::EndText() const
{
    switch (d->state) {
    case State::Idle:
    case State::Handshaking:
        // After a handshake with a certificate request, an early close is put down to the client
        // certificate: none configured, or one the server did not take.
        if (d->shaken && d->certRequested && !SSL_get_certificate(d->ssl))
            return QStringLiteral("The server closed the connection after the TLS handshake: it asked for a "
                                  "client certificate (TLSCert and TLSKey).");
        if (d->shaken && d->certRequested)
            return QStringLiteral("The server closed the connection after the TLS handshake: it did not take "
                                  "our client certificate.");
        return QStringLiteral("The server closed the connection during the TLS handshake.");
    case State::Failed:
        return d->error;
    default:
        return d->peerClosed ? QStringLiteral("The server ended its TLS session (close_notify).")
                             : QStringLiteral("The server ended the connection without ending its TLS session "
                                              "(no close_notify).");
    }
}

Facts Session::SessionFacts() const
{
    Facts f;
    if (!d->ssl)
        return f;
    f.version = QString::fromLatin1(SSL_get_version(d->ssl));
    if (const SSL_CIPHER* c = SSL_get_current_cipher(d->ssl))
        f.cipher = QString::fromLatin1(SSL_CIPHER_get_name(c));
    if (d->offered) {
        f.subject = NameText(X509_get_subject_name(d->offered));
        f.issuer = NameText(X509_get_issuer_name(d->offered));
        f.fingerprint = FingerprintText(Digest(d->offered));
    }
    f.verifiedBy = d->context ? d->context->Internals().verifiedBy : QString();
    f.clientCertificate = d->certRequested && SSL_get_certificate(d->ssl) != nullptr;
    return f;
}

std::optional<Sha256> Session::OfferedFingerprint() const
{
    if (!d->offered)
        return std::nullopt;
    return Digest(d->offered);
}

// ---------------------------------------------------------------------------

Recognized RecognizeRecord(const char* data, qsizetype size)
{
    // A record begins with a content type, a major version of 3, a minor version up to 4 and a
    // two-byte length; each byte is judged as soon as it is present, so a non-TLS reply can be
    // rejected after one byte.
    const auto* b = reinterpret_cast<const unsigned char*>(data);
    constexpr unsigned Alert = 21, Handshake = 22;
    if (size < 1)
        return Recognized::NeedMore;
    if (b[0] != Alert && b[0] != Handshake)
        return Recognized::NotTls;
    if (size < 2)
        return Recognized::NeedMore;
    if (b[1] != 3)
        return Recognized::NotTls;
    if (size < 3)
        return Recognized::NeedMore;
    if (b[2] > 4)
        return Recognized::NotTls;
    if (size < 5)
        return Recognized::NeedMore;
    const unsigned length = b[3] << 8 | b[4];
    // A server's first record is taken as TLS only if it is a handshake or an alert; an alert body
    // is exactly two bytes.
    if (b[0] == Alert)
        return length == 2 ? Recognized::Tls : Recognized::NotTls;
    // A handshake record may hold up to 16384 bytes plus 2048 of expansion. Example: the bytes 22,
    // 3, 3, 0, 122 give length 122 and Tls.
    return length >= 1 && length <= 16384 + 2048 ? Recognized::Tls : Recognized::NotTls;
}

}  // namespace tls
