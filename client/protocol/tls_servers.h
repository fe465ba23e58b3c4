// Servers once reached over verified TLS. Under CryptConnection 0 a failed TLS connection falls
// back to plain TCP, which lets anyone who can spoil the TLS port (an alert, garbage, a reset, an
// old protocol version) have the request in the clear. A server that has shown it speaks TLS
// with a trusted certificate is therefore never asked in plain text again.
//
// Kept per server name in the user's settings: one number value per name under the subkey
// KXTPTlsServers (the time it was first reached, seconds since 1970). A name listed in the
// machine scope counts too, so an administrator can declare servers TLS-only ahead of time;
// deleting the user's value allows plain TCP for that server again.
#pragma once

#include <string>

inline constexpr char kSettingTlsServers[] = "KXTPTlsServers";

// True when `host` was reached over verified TLS before (or is listed by an administrator).
bool ServerKnownForTls(const std::string& host);
// Notes that `host` was just reached over verified TLS; writes the user's settings only the first
// time. Names that cannot be a value name (empty, a backslash, control characters) are skipped.
void RememberTlsServer(const std::string& host);
