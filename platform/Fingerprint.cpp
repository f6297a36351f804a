/*
 * Turns a typed SHA-256 pin into 32 bytes and back into upper-case hex with colons. ParsePin walks
 * the trimmed text two hex digits at a time, steps over single colons between bytes, and reports
 * every refusal through Fail with one shared message. FingerprintText writes the form ParsePin
 * reads, so its output parses back to the same digest.
 */
#include "platform/Fingerprint.h"

namespace tls {

namespace {

// Gives the value 0..15 of one hex digit in either case, or -1 for any other character, which
// ParsePin treats as a refusal.
int HexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

std::optional<Sha256> Fail(QString* error, const QString& why)
{
    if (error)
        *error = why;
    return std::nullopt;
}

}  // namespace

std::optional<Sha256> ParsePin(const QString& typed, QString* error)
{
    const QString text = typed.trimmed();
    const QString form = QStringLiteral(
        "A pinned fingerprint is the certificate's SHA-256 in hex: 32 bytes, as in AB:CD:EF:... "
        "(colons between bytes may be left out).");
    Sha256 digest{};
    size_t bytes = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        if (text[i] == QLatin1Char(':')) {
            // Only between two bytes: not first, not last, not doubled.
            if (bytes == 0 || i + 1 == text.size() || text[i + 1] == QLatin1Char(':'))
                return Fail(error, form);
            ++i;
            continue;
        }
        // A lone digit at the end has no partner: "ABC" takes AB, then C at the last index is
        // refused.
        if (i + 1 >= text.size())
            return Fail(error, form);
        const int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            return Fail(error, form);
        // A 33rd byte is refused before the write, so digest is never indexed past its 32 bytes.
        if (bytes == digest.size())
            return Fail(error, form);
        // "aB" gives hi 10 and lo 11, so the byte is 0xAB.
        digest[bytes++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    // Too few bytes fail here, an empty or all-blank text included.
    if (bytes != digest.size())
        return Fail(error, form);
    return digest;
}

QString FingerprintText(const Sha256& digest)
{
    static const char hex[] = "0123456789ABCDEF";
    QString out;
    // 32 bytes take 95 characters (64 digits and 31 colons), so 96 is enough.
    out.reserve(digest.size() * 3);
    for (size_t i = 0; i < digest.size(); ++i) {
        if (i)
            out += QLatin1Char(':');
        out += QLatin1Char(hex[digest[i] >> 4]);
        out += QLatin1Char(hex[digest[i] & 15]);
    }
    return out;
}

}  // namespace tls
