#pragma once
// A certificate's SHA-256 fingerprint: the "TLSPin" key as the user types it
// and as the program shows it. Pure functions.

#include <QString>
#include <array>
#include <cstdint>
#include <optional>

namespace tls {

using Sha256 = std::array<std::uint8_t, 32>;

// Reads 32 bytes in hex, as openssl prints them ("AB:CD:..."), with or
// without the colons, either case, blanks around the text allowed. A
// colon may only stand between two bytes. nullopt when the text is none,
// with the reason in `error` (when given).
std::optional<Sha256> ParsePin(const QString& text, QString* error = nullptr);

// Upper-case hex, a colon between bytes: the form openssl and most device
// servers print.
QString FingerprintText(const Sha256& digest);

}  // namespace tls
