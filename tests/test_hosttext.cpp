// The pure readers of what the user types for reaching a device server:
// the host text, the pinned fingerprint, and the look at a connection's
// first bytes that tells TLS from anything else.
#include "platform/Fingerprint.h"
#include "platform/HostText.h"
#include "platform/Tls.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

using net::HostKind;

// Host and zone are checked only for accepted texts, and errorPart only for refused ones. Kind is
// listed as Name for refusals but never compared.
struct HostCase {
    const char* text;
    bool ok;
    HostKind kind;
    const char* host;
    const char* zone;
    const char* errorPart;  // a part of the refusal's text
};

TEST(HostTextTest, TakesEveryHostAndRefusesWhatCanNeverBeOneWithItsReason)
{
    // Surrounding blanks are trimmed, and brackets around an IPv6 address are dropped. A zone
    // after "%" is split off into its own field. A non-ASCII label comes back in its "xn--" form.
    const HostCase cases[] = {
        {"127.0.0.1", true, HostKind::IPv4, "127.0.0.1", "", ""},
        {"  192.168.0.99 ", true, HostKind::IPv4, "192.168.0.99", "", ""},
        // What inet_pton does not read as dotted is a name: the resolver
        // says what it is, as it does for any name.
        {"127.1", true, HostKind::Name, "127.1", "", ""},
        {"256.1.1.1", true, HostKind::Name, "256.1.1.1", "", ""},
        {"::1", true, HostKind::IPv6, "::1", "", ""},
        {"[::1]", true, HostKind::IPv6, "::1", "", ""},
        {"fe80::1%eth0", true, HostKind::IPv6, "fe80::1", "eth0", ""},
        {"[fe80::1%2]", true, HostKind::IPv6, "fe80::1", "2", ""},
        {"::ffff:127.0.0.1", true, HostKind::IPv6, "::ffff:127.0.0.1", "", ""},
        {"2001:DB8::7", true, HostKind::IPv6, "2001:DB8::7", "", ""},
        {"devsrv.lab", true, HostKind::Name, "devsrv.lab", "", ""},
        {"localhost", true, HostKind::Name, "localhost", "", ""},
        {"DevSrv.Lab.", true, HostKind::Name, "DevSrv.Lab.", "", ""},
        {"dev_srv-2", true, HostKind::Name, "dev_srv-2", "", ""},
        {"gerät.lab", true, HostKind::Name, "xn--gert-noa.lab", "", ""},
        {"", false, HostKind::Name, "", "", "Enter the device's address"},
        {"   ", false, HostKind::Name, "", "", "Enter the device's address"},
        {"dev srv", false, HostKind::Name, "", "", "no blanks"},
        {"dev\tsrv", false, HostKind::Name, "", "", "no blanks"},
        {"1.2.3.4\x01", false, HostKind::Name, "", "", "no blanks"},
        {"devsrv.lab:2000", false, HostKind::Name, "", "", "port in its own field"},
        {"127.0.0.1:2000", false, HostKind::Name, "", "", "port in its own field"},
        {"[::1]:2000", false, HostKind::Name, "", "", "brackets go around one"},
        {"[devsrv.lab]", false, HostKind::Name, "", "", "is not an IPv6 address"},
        {"[::1", false, HostKind::Name, "", "", "brackets go around one"},
        {"::1]", false, HostKind::Name, "", "", "brackets go around one"},
        {"[]", false, HostKind::Name, "", "", "is not an IPv6 address"},
        {"1:2:3", false, HostKind::Name, "", "", "is not an IPv6 address"},
        {"http://devsrv.lab", false, HostKind::Name, "", "", "is not an IPv6 address"},
        {"fe80::1%", false, HostKind::Name, "", "", "no usable zone"},
        {"fe80::1%a/b", false, HostKind::Name, "", "", "no usable zone"},
        {"devsrv%eth0", false, HostKind::Name, "", "", "belongs to an IPv6 address"},
    };
    // Every text goes through ParseHost with an error out-parameter. HostError must be empty
    // exactly when ParseHost accepts the text. The ASSERT ends the whole test at the first
    // mismatch.
    for (const HostCase& c : cases) {
        SCOPED_TRACE(c.text);
        const QString text = QString::fromUtf8(c.text);
        QString error;
        const std::optional<net::HostText> host = net::ParseHost(text, &error);
        ASSERT_EQ(host.has_value(), c.ok) << error.toStdString();
        EXPECT_EQ(net::HostError(text).isEmpty(), c.ok);
        if (!c.ok) {
            // A refusal only has to contain the listed part of its reason, not match it whole.
            EXPECT_TRUE(error.contains(QString::fromUtf8(c.errorPart))) << error.toStdString();
            continue;
        }
        EXPECT_EQ(host->kind, c.kind);
        EXPECT_EQ(host->host, QString::fromUtf8(c.host));
        EXPECT_EQ(host->zone, QString::fromUtf8(c.zone));
    }
}

TEST(HostTextTest, ShowsIpv6InBracketsWithItsZone)
{
    // Each text is dereferenced straight after parsing, so all four must be accepted. Only IPv6 is
    // shown in brackets, with its zone inside them.
    EXPECT_EQ(net::HostDisplay(*net::ParseHost(QStringLiteral("::1"))), QStringLiteral("[::1]"));
    EXPECT_EQ(net::HostDisplay(*net::ParseHost(QStringLiteral("fe80::1%eth0"))), QStringLiteral("[fe80::1%eth0]"));
    EXPECT_EQ(net::HostDisplay(*net::ParseHost(QStringLiteral("devsrv.lab"))), QStringLiteral("devsrv.lab"));
    EXPECT_EQ(net::HostDisplay(*net::ParseHost(QStringLiteral("10.0.0.1"))), QStringLiteral("10.0.0.1"));
}

TEST(FingerprintTest, ReadsThePinAsOpensslPrintsItOrBareAndRefusesAnythingElse)
{
    // The pin is 32 bytes in colon-separated, upper-case hex. The bare form is the same text with
    // every colon removed.
    const QString colons = QStringLiteral(
        "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89");
    QString bare = colons;
    bare.remove(QLatin1Char(':'));
    const std::optional<tls::Sha256> pin = tls::ParsePin(colons);
    ASSERT_TRUE(pin);
    EXPECT_EQ((*pin)[0], 0xAB);
    EXPECT_EQ((*pin)[31], 0x89);
    // FingerprintText prints the upper-case colon form, which here equals the input.
    EXPECT_EQ(tls::FingerprintText(*pin), colons);  // shown as it was typed

    struct Case {
        QString text;
        bool ok;
    };
    // Colons are optional but may stand only between whole bytes, one at a time, and never at
    // either end. Blanks are trimmed at the ends but refused inside. As a worked length, 62 hex
    // digits make 31 bytes and 63 leave half a byte, so both are refused.
    const Case cases[] = {
        {bare, true},
        {bare.toLower(), true},
        {QStringLiteral("  ") + colons + QStringLiteral(" "), true},
        {bare.left(4) + QStringLiteral(":") + bare.mid(4), true},  // colons where a user left them
        {bare.left(62), false},                                      // 31 bytes
        {bare + QStringLiteral("00"), false},                        // 33 bytes
        {bare.left(63), false},                                      // half a byte
        {QStringLiteral(":") + bare, false},
        {bare + QStringLiteral(":"), false},
        {bare.left(2) + QStringLiteral("::") + bare.mid(2), false},
        {bare.left(3) + QStringLiteral(":") + bare.mid(3), false},  // a colon splitting a byte
        {bare.left(62) + QStringLiteral("zz"), false},
        {bare.left(32) + QStringLiteral(" ") + bare.mid(32), false},
        {QString(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        QString error;
        EXPECT_EQ(tls::ParsePin(c.text, &error).has_value(), c.ok);
        // The error mentions SHA-256 exactly when the pin is refused, and stays without it when
        // the pin is accepted.
        EXPECT_EQ(error.contains(QStringLiteral("SHA-256")), !c.ok);
    }
}

TEST(RecognizeRecordTest, TellsATlsServersFirstRecordFromAnythingElse)
{
    struct Case {
        QByteArray bytes;
        tls::Recognized want;
    };
    // The cases follow the TLS record header: a type byte (0x16 handshake, 0x15 alert), two
    // version bytes and a two-byte length. "160303007a02" declares 0x007a, which is 122 bytes, and
    // counts as TLS. "16030300" stops before the length is complete, so more bytes are needed. A
    // zero length, version 03 05, an alert length other than 2, or 0x4801 (18433, above the
    // largest record) each rule TLS out. So does a first record of application data.
    const Case cases[] = {
        {QByteArray::fromHex("16030300"), tls::Recognized::NeedMore},
        {QByteArray::fromHex("160303007a02"), tls::Recognized::Tls},     // a ServerHello
        {QByteArray::fromHex("1603010200"), tls::Recognized::Tls},
        {QByteArray::fromHex("15030300020228"), tls::Recognized::Tls},  // a fatal alert
        {QByteArray::fromHex("1503010002"), tls::Recognized::Tls},
        {QByteArray::fromHex("1503030003"), tls::Recognized::NotTls},   // no alert is 3 bytes
        {QByteArray::fromHex("1603034801"), tls::Recognized::NotTls},   // longer than any record
        {QByteArray::fromHex("1603030000"), tls::Recognized::NotTls},
        {QByteArray::fromHex("1603050010"), tls::Recognized::NotTls},
        {QByteArray::fromHex("1602"), tls::Recognized::NotTls},
        {QByteArray::fromHex("16"), tls::Recognized::NeedMore},
        {QByteArray::fromHex("1603"), tls::Recognized::NeedMore},
        {QByteArray(), tls::Recognized::NeedMore},
        {QByteArray("hello"), tls::Recognized::NotTls},
        {QByteArray::fromHex("fffb2c"), tls::Recognized::NotTls},     // Telnet: IAC WILL COM-PORT
        {QByteArray::fromHex("17030300"), tls::Recognized::NotTls},   // data comes after a handshake
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.toHex().toStdString());
        // RecognizeRecord takes a pointer and a byte count. An empty array passes size 0 and asks
        // for more bytes.
        EXPECT_EQ(tls::RecognizeRecord(c.bytes.constData(), c.bytes.size()), c.want);
    }
}

}  // namespace
