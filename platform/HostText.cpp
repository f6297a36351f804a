/*
 * Classifies the trimmed address text as IPv4, IPv6 or a host name without any look-up, and
 * explains each refusal in a sentence. ParseHost tests in a fixed order: empty, blanks or control
 * characters, brackets, colons (a host:port form is refused, anything else goes to ParseIpv6), a
 * stray "%", dotted IPv4, then names. A text with brackets or a colon never reaches the IPv4 or
 * name tests. The literal tests run inet_pton on the Latin-1 form. HostError and HostDisplay build
 * on ParseHost for the field's message and for showing a host.
 */
#include "platform/HostText.h"

#include <QRegularExpression>
#include <QUrl>
#include <arpa/inet.h>
#include <netinet/in.h>

namespace net {

namespace {

// The test the link has always made: Latin-1 only, no NUL, and what
// inet_pton takes (four decimal parts, nothing else).
bool Dotted(const QString& text)
{
    const QByteArray latin = text.toLatin1();
    in_addr a{};
    return !text.contains(QChar(0)) && text == QString::fromLatin1(latin)
           && ::inet_pton(AF_INET, latin.constData(), &a) == 1;
}

bool Ipv6(const QString& text)
{
    // ParseHost takes brackets off before calling, so a bracket still here, as in "[[::1]]", is
    // refused.
    if (!text.isEmpty() && text.front() == QLatin1Char('['))
        return false;
    const QByteArray latin = text.toLatin1();
    in6_addr a{};
    return text == QString::fromLatin1(latin) && !text.contains(QChar(0))
           && ::inet_pton(AF_INET6, latin.constData(), &a) == 1;
}

// isSpace covers tabs and Unicode spaces; the two categories add control characters and invisible
// format characters such as a zero-width space.
bool HasBlankOrControl(const QString& text)
{
    for (const QChar c : text)
        if (c.isSpace() || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            return true;
    return false;
}

std::optional<HostText> Fail(QString* error, const QString& why)
{
    if (error)
        *error = why;
    return std::nullopt;
}

// An IPv6 address with its zone, brackets already taken off.
std::optional<HostText> ParseIpv6(const QString& text, const QString& shown, QString* error)
{
    // The first "%" splits address from zone: "fe80::1%eth0" gives address "fe80::1" and zone
    // "eth0".
    const qsizetype percent = text.indexOf(QLatin1Char('%'));
    const QString address = percent < 0 ? text : text.left(percent);
    const QString zone = percent < 0 ? QString() : text.mid(percent + 1);
    if (!Ipv6(address))
        return Fail(error, QStringLiteral("\"%1\" is not an IPv6 address.").arg(shown));
    // The zone is kept as text and not checked against any interface; only an empty zone or one
    // holding "/" is refused.
    if (percent >= 0 && (zone.isEmpty() || zone.contains(QLatin1Char('/'))))
        return Fail(error, QStringLiteral("\"%1\" has no usable zone after \"%\": give the network "
                                          "interface, as in fe80::1%eth0.")
                               .arg(shown));
    return HostText{HostKind::IPv6, address, zone};
}

}  // namespace

std::optional<HostText> ParseHost(const QString& typed, QString* error)
{
    const QString text = typed.trimmed();
    if (text.isEmpty())
        return Fail(error, QStringLiteral("Enter the device's address: a host name, an IPv4 or an IPv6 address."));
    if (HasBlankOrControl(text))
        return Fail(error, QStringLiteral("\"%1\" is not a host: a host name or an address has no blanks in it.")
                               .arg(text));
    // Either bracket alone enters this branch, so "::1]" or "[::1" gets the bracket message rather
    // than an IPv6 one.
    if (text.front() == QLatin1Char('[') || text.back() == QLatin1Char(']')) {
        if (text.size() < 2 || text.front() != QLatin1Char('[') || text.back() != QLatin1Char(']'))
            return Fail(error, QStringLiteral("\"%1\" is not an IPv6 address: brackets go around one, "
                                              "as in [::1].")
                                   .arg(text));
        // The bracketed text goes along as shown, so a message quotes what the user typed.
        return ParseIpv6(text.mid(1, text.size() - 2), text, error);
    }
    if (text.contains(QLatin1Char(':'))) {
        // Exactly one colon with only digits after it, as in "devsrv.lab:2000", reads as host and
        // port; "::1" begins with a colon and "1:2::3" has several, so neither matches, and a text
        // with "%" goes to ParseIpv6 instead.
        static const QRegularExpression withPort(QStringLiteral("^[^:]+:[0-9]+$"));
        if (!text.contains(QLatin1Char('%')) && withPort.match(text).hasMatch())
            return Fail(error, QStringLiteral("\"%1\" holds a port: give the host alone here and the port "
                                              "in its own field.")
                                   .arg(text));
        return ParseIpv6(text, text, error);
    }
    // With no colon, the text cannot be an IPv6 address, so a "%" has nothing to belong to.
    if (text.contains(QLatin1Char('%')))
        return Fail(error, QStringLiteral("\"%1\" is not a host: a zone after \"%\" belongs to an IPv6 address.")
                               .arg(text));
    if (Dotted(text))
        return HostText{HostKind::IPv4, text, {}};
    // ASCII names go to the resolver as typed (a hosts file may hold names
    // that DNS would refuse); an international one in the form DNS carries.
    bool ascii = true;
    for (const QChar c : text)
        ascii = ascii && c.unicode() < 0x80;
    if (ascii)
        return HostText{HostKind::Name, text, {}};
    // QUrl::toAce gives the "xn--" form and an empty result when the name cannot be encoded.
    const QString ace = QString::fromLatin1(QUrl::toAce(text));
    if (ace.isEmpty())
        return Fail(error, QStringLiteral("\"%1\" is not a valid host name.").arg(text));
    return HostText{HostKind::Name, ace, {}};
}

QString HostError(const QString& text)
{
    QString error;
    // Every refusal in ParseHost carries a non-empty sentence, so an empty result means the text
    // was taken.
    return ParseHost(text, &error) ? QString() : error;
}

QString HostDisplay(const HostText& host)
{
    if (host.kind != HostKind::IPv6)
        return host.host;
    // The first "%" is followed by no digit, so arg keeps it and %2 takes the zone: "fe80::1" with
    // zone "eth0" shows as "[fe80::1%eth0]".
    return host.zone.isEmpty() ? QStringLiteral("[%1]").arg(host.host)
                               : QStringLiteral("[%1%%2]").arg(host.host, host.zone);
}

}  // namespace net
