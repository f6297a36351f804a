#pragma once
// The client side of TLS as a pure codec, on OpenSSL with memory BIOs:
// ciphertext in, plaintext out; plaintext in, ciphertext out. No I/O, no
// timers, no event loop: the caller moves the bytes, so its send queue
// holds ciphertext and its drain only writes bytes. One Session serves one
// connection.
//
// Principles of operation:
//  1. A Context holds what the settings name, loaded once for many
//     connections (Context::Load): TLS 1.2 or later; the trusted
//     certificates (the system's, or only those of the CA file named);
//     the pin (a SHA-256 fingerprint); the client certificate and its key.
//     The key file is read only when it is a regular file owned by the
//     user, with no access for group or others; its bytes are wiped once
//     parsed. Nothing secret is kept in words anywhere.
//  2. Session::Start() appends the ClientHello to the caller's outgoing
//     bytes. Everything received from the server goes through Feed(),
//     which appends the plaintext to `plain` and what must go back to the
//     server (handshake flights, alerts) to `out`, and returns the Event
//     bits of what happened. Whatever `out` holds is sent like any data,
//     in order with the rest.
//  3. The server is verified before the handshake ends, so a server that
//     fails never receives a byte of application data: with a pin, its
//     certificate must be the pinned one (its chain, name and dates are
//     then not looked at: the user vouched for that very certificate);
//     without, it must chain to a trusted certificate, be in its dates and
//     name the host the user typed (a name; or an IP address, as an IP
//     SAN). A name is also sent as SNI.
//  4. Established (the Event bit, and State) comes once the server has
//     been verified and the handshake is over. When a TLS 1.3 server asked
//     for a client certificate, it comes only once the server has sent
//     something after the handshake (it does, its session tickets, as soon
//     as it accepted ours): TLS 1.3 lets a client finish before the server
//     has judged its certificate. A server that sends nothing after such a
//     handshake keeps the session short of Established; the caller's
//     attempt bound covers it.
//  5. Encrypt() takes plaintext only while Established. Each call of at
//     most MaxRecord bytes appends exactly one application-data record
//     (after any message OpenSSL owed the server, such as a key update
//     reply); a larger call appends one record per MaxRecord. So a record
//     whose ciphertext the socket took only in part delivered none of its
//     data. No bytes are held back: a small write goes out as a small
//     record at once.
//  6. Close() appends close_notify; the session then reads on (Feed still
//     decrypts what the server sends) until the server's close_notify
//     (PeerClosed) or the connection's end. Encrypt() is refused from then.
//  7. Failed (Event bit, State) ends the session for good: Error() says
//     why, in words, and `out` may hold an alert for the server (it carries
//     no data). The first bytes received are checked first: a server that
//     does not answer with a TLS record fails at once as "did not speak
//     TLS", never by garbage passed as plaintext.
//  8. SessionFacts() gives what the Monitor shows once Established:
//     protocol, cipher, the server certificate's subject and SHA-256
//     fingerprint, and what verified it. The certificate the server offered
//     is known from its Certificate message on, so a verification failure
//     names it and its fingerprint (for the user to compare and pin).
//  9. Feed() gives out all the plaintext of every whole record it was
//     given; only part of a record is held (HoldsInput), so "bytes in
//     flight" is the socket's and this. The server's end of the
//     connection is the caller's to see; EndText() says what it means.
// Failures: Context::Load returns nullptr with the reason; no call of a
// Session throws; misuse (Encrypt outside Established) returns false and
// appends nothing.

#include "platform/Fingerprint.h"
#include "platform/HostText.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

namespace tls {

// What the settings say: "TLSCA", "TLSPin", "TLSCert", "TLSKey".
struct Settings {
    QString caFile;    // empty: the system's trusted certificates
    QString pin;       // empty: none; else as ParsePin reads it
    QString certFile;  // client certificate (PEM, may hold its chain); with keyFile
    QString keyFile;   // its private key (PEM, no passphrase)
};

class Context {
public:
    // Loads what the settings name; nullptr with the reason in `error` when
    // something cannot be used (a file missing or unreadable, a CA file
    // with no certificate, a key file others may read or that is not the
    // user's, a key with a passphrase or not the certificate's, a pin that
    // is no SHA-256, a certificate without a key or the other way round).
    static std::shared_ptr<const Context> Load(const Settings& settings, QString* error);
    ~Context();

    struct Impl;
    const Impl& Internals() const { return *d; }

private:
    explicit Context(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d;
};

// What one connection's TLS came to, for the Monitor.
struct Facts {
    QString version;      // "TLSv1.3"
    QString cipher;       // "TLS_AES_256_GCM_SHA384"
    QString subject;      // the server certificate's, "CN=devsrv.lab,O=Lab"
    QString issuer;
    QString fingerprint;  // its SHA-256, "AB:CD:..."
    QString verifiedBy;   // "the pinned fingerprint", "the CA file /x/ca.pem", "the system's trusted certificates"
    bool clientCertificate = false;  // we sent one (the server asked)
    // One line: "TLSv1.3, TLS_AES_256_GCM_SHA384, server CN=... (SHA-256 AB:...), verified by ...".
    QString Text() const;
};

class Session {
public:
    enum class State { Idle, Handshaking, Established, Closing, Failed };
    enum Event : unsigned {
        Established = 1 << 0,  // the session is established (once)
        PeerClosed = 1 << 1,   // the server's close_notify arrived (once)
        Failed = 1 << 2,       // the session failed (once); see Error()
    };
    // The most plaintext one record carries.
    static constexpr qsizetype MaxRecord = 16384;

    // `host` is what the user typed: its name or address is what the
    // server's certificate must name. With a null context the session is
    // Failed from the start.
    Session(std::shared_ptr<const Context> context, const net::HostText& host);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Begins the handshake (Idle only): appends the ClientHello.
    void Start(QByteArray& out);
    // Takes bytes received from the server (any split); returns Event bits.
    unsigned Feed(const char* in, qsizetype size, QByteArray& plain, QByteArray& out);
    unsigned Feed(const QByteArray& in, QByteArray& plain, QByteArray& out)
    {
        return Feed(in.constData(), in.size(), plain, out);
    }
    // Encrypts plaintext (Established only; else false, nothing appended).
    bool Encrypt(const char* in, qsizetype size, QByteArray& out);
    bool Encrypt(const QByteArray& in, QByteArray& out) { return Encrypt(in.constData(), in.size(), out); }
    // Appends close_notify (once; Established only, else nothing).
    void Close(QByteArray& out);

    State CurrentState() const;
    // Received bytes are held inside: part of a record.
    bool HoldsInput() const;
    // Why the session failed, in words; empty while it has not.
    QString Error() const;
    // What the server's end of the connection means here, in words: during
    // the handshake a failure ("the server closed the connection during the
    // TLS handshake"), after it an end with or without close_notify.
    QString EndText() const;
    Facts SessionFacts() const;
    // The certificate the server offered (known from its Certificate
    // message on, even when it failed verification); nullopt before.
    std::optional<Sha256> OfferedFingerprint() const;

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

// What a connection's first bytes say: whether they begin a TLS record a
// server sends (handshake or alert). For the plain link, which must not
// take a TLS server's alert as the device's data, and for the session's
// own check of what a server answers.
enum class Recognized { NeedMore, Tls, NotTls };
// Looks at the first five bytes (the record header) at most: NeedMore
// while fewer arrived and they still could be one. A handshake record
// must be of a version 3.x with a length of 1..16384+2048; an alert of
// exactly two bytes. Data that begins with the bytes 0x15 or 0x16, 0x03,
// 0x00-0x04 and such a length is taken for TLS.
Recognized RecognizeRecord(const char* data, qsizetype size);

}  // namespace tls
