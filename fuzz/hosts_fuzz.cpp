// The private hosts file parser on arbitrary bytes: it must not crash, every entry it makes must
// be a real name with a real address, and the address's text must read back as the same address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/hosts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto entries = kd::net::ParseHosts(text);
    if (entries.size() > size / 2 + 1) std::abort();
    for (const auto& e : entries) {
        if (e.name.empty() || e.name.front() == '#' || e.name.size() > kd::net::kHostsMaxLine)
            std::abort();
        if (e.name.find_first_of(std::string_view(" \t\r\n\0", 5)) != std::string::npos)
            std::abort();
        if (e.address.family != kFamilyIPv4 && e.address.family != kFamilyIPv6) std::abort();
        char buf[64];
        NetAddress back;
        if (!ParseAddress(AddressText(buf, sizeof buf, e.address), &back) ||
            !SameAddress(back, e.address))
            std::abort();
        NetAddress found;
        if (!kd::net::LookupHosts(entries, e.name, kResolveAny, &found)) std::abort();
    }
    return 0;
}
