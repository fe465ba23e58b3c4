// The private hosts file: lines "address name [name ...]", read before the system resolver so
// that an administrator can point the client at a server that DNS does not know (or knows
// differently).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "net/net.h"

namespace kd::net {

struct HostsEntry {
    std::string name;
    NetAddress address;
};

// Lines longer than this (without their line break) are ignored as a whole, so the tail of a
// long line never turns into an entry of its own.
constexpr size_t kHostsMaxLine = 511;
// A larger file is not read at all.
constexpr size_t kHostsMaxFile = 1u << 20;

// The entries in file order. Words are split at blanks, tabs, CR and LF; the first word must be
// a numeric IPv4 or IPv6 address (never looked up), every further word is a name for it, up to a
// word starting with "#" (a comment). Lines with fewer than two words, a first word that is no
// address, or a NUL byte are ignored.
std::vector<HostsEntry> ParseHosts(std::string_view text);

// The first address listed for `name` (exact, case-sensitive) of the wished family
// (kResolveAny, kResolveIPv4, kResolveIPv6). True when found.
bool LookupHosts(const std::vector<HostsEntry>& entries, std::string_view name, int familyWish,
                 NetAddress* out);

}  // namespace kd::net
