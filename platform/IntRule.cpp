/*
 * Reads a 32-bit integer in decimal or hex and gives it to two callers: StrToIntDef falls back to
 * a default and StrToInt throws EConvertError. ParseInt32 skips leading spaces, takes a sign and a
 * hex prefix, then adds digits in 64 bits and returns nullopt as soon as the magnitude passes its
 * limit.
 */
#include "platform/IntRule.h"

#include "platform/Types.h"

std::optional<std::int32_t> ParseInt32(const QString& text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    // Only U+0020 is skipped; a leading tab or any trailing blank fails later as a non-digit.
    while (i < n && text[i] == QLatin1Char(' '))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == QLatin1Char('-') || text[i] == QLatin1Char('+'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    int base = 10;
    if (i < n && text[i] == QLatin1Char('$')) {
        base = 16;
        ++i;
    } else if (i < n && (text[i] == QLatin1Char('x') || text[i] == QLatin1Char('X'))) {
        base = 16;
        ++i;
    } else if (i + 1 < n && text[i] == QLatin1Char('0')
               && (text[i + 1] == QLatin1Char('x') || text[i + 1] == QLatin1Char('X'))) {
        base = 16;
        i += 2;
    }
    // A sign or prefix with no digits after it, as in "-" or "$", fails here, as does an empty
    // text.
    if (i >= n)
        return std::nullopt;
    // Magnitude limit: 2^31 for decimal (so that -2^31 fits), 2^32-1 for hex.
    const std::uint64_t limit = base == 10 ? (negative ? 0x80000000ull : 0x7fffffffull) : 0xffffffffull;
    std::uint64_t value = 0;
    for (; i < n; ++i) {
        const char16_t c = text[i].unicode();
        int digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            return std::nullopt;
        value = value * base + digit;
        // Checking after each digit keeps value at most limit * 16 + 15, well inside 64 bits.
        if (value > limit)
            return std::nullopt;
    }
    // "$FFFFFFFF" keeps its bits and reads as -1; "-1" negates bits 1 to 0xFFFFFFFF, also -1;
    // "-2147483648" reaches 0x80000000, which negates to itself.
    std::uint32_t bits = static_cast<std::uint32_t>(value);
    if (negative)
        bits = 0u - bits;
    return static_cast<std::int32_t>(bits);
}

std::int32_t StrToIntDef(const QString& text, std::int32_t def)
{
    return ParseInt32(text).value_or(def);
}

std::int32_t StrToInt(const QString& text)
{
    if (auto v = ParseInt32(text))
        return *v;
    throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
}
