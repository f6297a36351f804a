#pragma once
// The one integer rule for settings values and the port field: optional
// leading blanks, an optional sign, then decimal digits, or hexadecimal
// digits after "$", "x" or "0x" (x in either case). The whole text must be
// used. Decimal values must fit in signed 32 bits; hexadecimal values may use
// all 32 bits and are taken as their two's complement bit pattern.

#include <QString>
#include <cstdint>
#include <optional>

std::optional<std::int32_t> ParseInt32(const QString& text);

// The value, or def when the text does not read as an integer.
std::int32_t StrToIntDef(const QString& text, std::int32_t def);

// The value; throws EConvertError "'<text>' is not a valid integer value".
std::int32_t StrToInt(const QString& text);
