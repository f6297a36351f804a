#pragma once
// What the user typed as the device's address (the IP field, the "IP" key),
// read as a host: a dotted IPv4 address, an IPv6 address (bare or in
// brackets, with a zone id after "%" allowed), or a host name. Pure
// functions, no look-ups, no I/O.
//
// Blanks around the text are not part of it. Refused, with a sentence that
// says why (for the field's message): an empty text, one with a blank or a
// control character inside, brackets around anything but an IPv6 address,
// a colon outside an IPv6 address ("devsrv.lab:2000" is told to give the
// port in its own field), a "%" outside an IPv6 address, an empty zone id,
// and a name that is no valid international name. Anything else may name
// a host: whether it does is the resolver's to say.

#include <QString>
#include <optional>

namespace net {

enum class HostKind {
    IPv4,  // dotted, exactly as inet_pton reads it: never looked up
    IPv6,  // a literal: never looked up
    Name,  // looked up by the resolver
};

struct HostText {
    HostKind kind = HostKind::Name;
    // IPv4: the dotted text. IPv6: the address without brackets or zone.
    // Name: the name as the resolver takes it (ASCII; an international name
    // in its "xn--" form).
    QString host;
    QString zone;  // IPv6 only: the zone id ("eth0", "2"); empty when none
    bool operator==(const HostText&) const = default;
};

// The host the text names; nullopt when it can never name one, with the
// reason in `error` (when given).
std::optional<HostText> ParseHost(const QString& text, QString* error = nullptr);

// The reason ParseHost refuses the text; empty when it takes it.
QString HostError(const QString& text);

// How the host is shown: IPv6 in brackets (with its zone), else as is.
QString HostDisplay(const HostText& host);

}  // namespace net
