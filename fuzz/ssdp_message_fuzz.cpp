// The discovery datagram parser on arbitrary bytes: no crash, nothing kept beyond the caps, no
// control character in any value it hands on, and a device table that stays within its caps
// whatever the announcements say.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/ssdp/device_table.h"
#include "net/ssdp/ssdp_message.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

kd::ssdp::DeviceTable& Table() {
    static kd::ssdp::DeviceTable table;  // kept across inputs, so the caps are tried
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kd::ssdp;
    std::string_view datagram(reinterpret_cast<const char*>(data), size);
    Message m;
    std::string why;
    if (!ParseMessage(datagram, &m, &why)) {
        Check(!why.empty());
        return 0;
    }
    Check(size <= kMaxDatagram);
    for (int h = 0; h < kHeaderCount; ++h) {
        Check(m.values[h].size() <= kMaxLineLength);
        Check(m.present[h] || m.values[h].empty());
        for (char c : m.values[h])
            Check(c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F));
    }
    Announcement a;
    if (!ReadAnnouncement(m, &a, &why)) return 0;
    Check(!a.usn.empty() && a.usn.size() <= kMaxUsnLength && a.server.size() <= 64);
    for (char c : a.usn) Check(c > ' ' && c <= '~');
    for (char c : a.server) Check(c >= ' ' && c <= '~');

    // One of 40 senders, picked by the input, so both caps are reached.
    NetAddress from;
    from.family = kFamilyIPv4;
    from.address[0] = 10;
    from.address[3] = static_cast<uint8_t>(size % 40);
    static int64_t now = 0;
    Table().Apply(a, from, ++now, 0);
    Check(Table().size() <= DeviceTable::kCapacity);
    return 0;
}
