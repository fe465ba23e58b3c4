// The address record: comparison, texts, numeric parsing, the private-range test and the
// conversions to and from socket addresses.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "common/cpp/textutil.h"
#include "net/net.h"
#include "net/net_internal.h"

namespace {

void Ipv4Text(const uint8_t* b, char* out, size_t size) {
    StrPrintf(out, size, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

// True when the first n bytes are zero; n of 0 gives true.
bool AllZero(const uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

// Eight groups without leading zeros; the longest run of zero groups (a single one counts, the
// first run wins a tie) becomes "::".
std::string Ipv6Groups(const uint8_t* b) {
    unsigned groups[8];
    // Groups are read big-endian: the bytes 0x20, 0x01 make the group 0x2001.
    for (int i = 0; i < 8; ++i) groups[i] = (unsigned(b[2 * i]) << 8) | b[2 * i + 1];
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // The strict comparison keeps the first of two equal runs. For 1:0:0:2:0:0:3:4 both runs
        // are two long, so the result is "1::2:0:0:3:4".
        if (j - i > bestLen) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            // Together with the loop's own increment, this lands on the group just after the run.
            i += bestLen - 1;
            continue;
        }
        // Adds no separator before the first group or right after "::". For all eight groups zero,
        // the output is just "::".
        if (!out.empty() && out.back() != ':') out += ':';
        out += StrFormat("%x", groups[i]);
    }
    return out;
}

}  // namespace

// The scope counts, so fe80::1 on scope 1 and on scope 2 differ. For an unknown family no bytes
// are compared, only family and scope.
bool SameAddress(const NetAddress& a, const NetAddress& b) {
    if (a.family != b.family || a.scope != b.scope) return false;
    size_t n = a.family == kFamilyIPv4 ? 4 : a.family == kFamilyIPv6 ? 16 : 0;
    return std::memcmp(a.address, b.address, n) == 0;
}

const char* AddressText(char* buf, size_t size, const NetAddress& address) {
    // With a null buf the text goes to this per-thread buffer. The next null-buf call on the same
    // thread overwrites it.
    thread_local char shared[64];
    if (!buf) {
        buf = shared;
        size = sizeof shared;
    }
    // A zero size returns buf untouched, not even terminated.
    if (size == 0) return buf;
    const uint8_t* b = address.address;
    if (address.family == kFamilyIPv4) {
        Ipv4Text(b, buf, size);
        return buf;
    }
    if (address.family != kFamilyIPv6) {
        buf[0] = '\0';
        return buf;
    }
    std::string text;
    char v4[16];
    Ipv4Text(b + 12, v4, sizeof v4);
    uint32_t last32 =
        (uint32_t(b[12]) << 24) | (uint32_t(b[13]) << 16) | (uint32_t(b[14]) << 8) | b[15];
    // Ten zero bytes followed by ff ff give the mapped form "::ffff:a.b.c.d".
    if (AllZero(b, 10) && b[10] == 0xFF && b[11] == 0xFF) {
        text = StrFormat("::%s%s", "ffff:", v4);
    } else if (AllZero(b, 12) && last32 >= 2) {
        text = StrFormat("::%s%s", "", v4);
    } else {
        text = Ipv6Groups(b);
    }
    // The scope goes inside the brackets, as in "[fe80::1%2]".
    if (address.scope) text += StrFormat("%%%u", address.scope);
    StrPrintf(buf, size, "[%s]", text.c_str());
    return buf;
}

int ParseAddress(const char* text, NetAddress* out) {
    if (!out) return 0;
    *out = NetAddress{};
    if (!text || !*text) return 0;
    std::string t(text);
    if (t.size() > 80) return 0;
    if (t.front() == '[') {
        if (t.size() < 3 || t.back() != ']') return 0;
        t = t.substr(1, t.size() - 2);
    } else {
        in_addr v4{};
        // inet_pton yields network byte order, which is the order address keeps.
        if (inet_pton(AF_INET, t.c_str(), &v4) == 1) {
            out->family = kFamilyIPv4;
            std::memcpy(out->address, &v4, 4);
            return 1;
        }
    }
    uint32_t scope = 0;
    auto pct = t.find('%');
    if (pct != std::string::npos) {
        std::string zone = t.substr(pct + 1);
        t.erase(pct);
        if (zone.empty()) return 0;
        // At most 10 digits cannot overflow the 64-bit sum (9999999999 at most). The 32-bit check
        // below then rejects, for example, "4294967296". "%0" gives scope 0, the same as no zone.
        bool digits = zone.size() <= 10;
        for (char c : zone) digits = digits && c >= '0' && c <= '9';
        if (digits) {
            unsigned long long n = 0;
            for (char c : zone) n = n * 10 + unsigned(c - '0');
            if (n > 0xFFFFFFFFull) return 0;
            scope = static_cast<uint32_t>(n);
        } else {
            // An interface name: what "fe80::1%eth0" means everywhere else.
            if (zone.size() >= IF_NAMESIZE) return 0;
            // A name this machine has no interface for yields 0, and the whole parse fails.
            scope = if_nametoindex(zone.c_str());
            if (scope == 0) return 0;
        }
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, t.c_str(), &v6) != 1) return 0;
    out->family = kFamilyIPv6;
    std::memcpy(out->address, &v6, 16);
    out->scope = scope;
    return 1;
}

int IsPrivateAddress(const NetAddress& address) {
    const uint8_t* b = address.address;
    if (address.family == kFamilyIPv4) {
        struct Range {
            uint32_t net;
            int bits;
        };
        static constexpr Range kRanges[] = {
            {0x00000000, 8},  {0x0A000000, 8},  {0x7F000000, 8},  {0xAC100000, 12},
            {0xA9FE0000, 16}, {0xC0000200, 24}, {0xC0586300, 24}, {0xC0A80000, 16},
            {0xC6120000, 15}, {0xE0000000, 4},  {0xF0000000, 4},
        };
        uint32_t a = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
        for (const auto& r : kRanges) {
            // For bits 12 the mask is ~0 << 20 = 0xFFF00000. Every table entry has 4 to 24 bits,
            // so the shift stays between 8 and 28, never 32.
            uint32_t mask = ~uint32_t(0) << (32 - r.bits);
            // A net with bits set outside its own mask would never match.
            if ((a & mask) == r.net) return 1;
        }
        return 0;
    }
    if (address.family == kFamilyIPv6) {
        if (b[0] == 0xFD) return 1;                           // fd00::/8
        if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return 1;  // fe80::/10
        if (AllZero(b, 15) && b[15] == 1) return 1;           // ::1
    }
    return 0;
}

namespace kd::net {

int SystemFamily(uint32_t family) {
    return family == kFamilyIPv4 ? AF_INET : family == kFamilyIPv6 ? AF_INET6 : AF_UNSPEC;
}

// Zeroing the whole storage leaves the padding and IPv6 flow info at zero. out and len must be
// valid. An unknown family returns false with len 0.
bool ToSockaddr(const NetAddress& address, uint16_t port, sockaddr_storage* out, socklen_t* len) {
    std::memset(out, 0, sizeof *out);
    if (address.family == kFamilyIPv4) {
        auto* sin = reinterpret_cast<sockaddr_in*>(out);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        std::memcpy(&sin->sin_addr, address.address, 4);
        *len = sizeof *sin;
        return true;
    }
    if (address.family == kFamilyIPv6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(out);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        std::memcpy(&sin6->sin6_addr, address.address, 16);
        sin6->sin6_scope_id = address.scope;
        *len = sizeof *sin6;
        return true;
    }
    *len = 0;
    return false;
}

bool FromSockaddr(const sockaddr* sa, NetAddress* address, uint16_t* port) {
    NetAddress a;
    uint16_t p = 0;
    if (!sa) return false;
    if (sa->sa_family == AF_INET) {
        sockaddr_in sin;
        // Copying instead of casting lets sa be unaligned. For AF_INET6 the caller's buffer must
        // hold a whole sockaddr_in6.
        std::memcpy(&sin, sa, sizeof sin);
        a.family = kFamilyIPv4;
        std::memcpy(a.address, &sin.sin_addr, 4);
        p = ntohs(sin.sin_port);
    } else if (sa->sa_family == AF_INET6) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, sa, sizeof sin6);
        a.family = kFamilyIPv6;
        std::memcpy(a.address, &sin6.sin6_addr, 16);
        a.scope = sin6.sin6_scope_id;
        p = ntohs(sin6.sin6_port);
    } else {
        return false;
    }
    // Outputs are written only on success; either pointer may be null.
    if (address) *address = a;
    if (port) *port = p;
    return true;
}

}  // namespace kd::net
