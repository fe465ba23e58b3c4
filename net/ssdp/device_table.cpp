/*
 * Tracks devices seen through SSDP announcements: one entry per USN, bound to the address that
 * first announced it. Apply turns each alive or byebye announcement, from a search reply or a
 * notify, into an Outcome that carries flags, event texts or the reason it was ignored. Expire
 * drops entries whose monotonic `seen` time is too old. A per-sender share and a total capacity
 * bound the table. Devices, Servers, Find and CountFrom only read it, and bit 0 of a device's
 * state marks it available.
 */
#include "net/ssdp/device_table.h"

#include "common/cpp/textutil.h"

namespace kd::ssdp {

Outcome DeviceTable::Apply(const Announcement& a, const NetAddress& from, int64_t now,
                           int64_t wallNow) {
    Outcome o;
    const char* how = a.fromSearch ? "search" : "notify";
    auto it = devices_.find(a.usn);
    // A known USN arriving from any other address is ignored, byebye included, so one sender
    // cannot update or remove another sender's device.
    if (it != devices_.end() && !SameAddress(it->second.address, from)) {
        char text[64];
        o.ignored =
            StrFormat("USN known from %s", AddressText(text, sizeof text, it->second.address));
        return o;
    }
    if (!a.alive) {
        if (it == devices_.end()) {
            o.ignored = "byebye of an unknown USN";
            return o;
        }
        devices_.erase(it);
        o.flags = kDeviceRemoved;
        o.events.push_back(StrFormat("removed %s (byebye)", a.usn.c_str()));
        return o;
    }
    if (it != devices_.end()) {
        Device& d = it->second;
        // StateChanged is added only when the state value differs. `seen` (monotonic) drives
        // expiry, while `lastSeen` keeps wall time.
        o.flags = kDeviceUpdated | (d.state != a.state ? uint32_t{kDeviceStateChanged} : 0u);
        d.seen = now;
        d.lastSeen = wallNow;
        d.state = a.state;
        // An empty server text keeps the one already known.
        if (!a.server.empty()) d.server = a.server;
        o.events.push_back(StrFormat("updated %s (%s)", a.usn.c_str(), how));
        return o;
    }
    // The per-sender share is checked before total capacity. A sender at its share therefore
    // replaces its own longest-silent device even when the table is full, and the outcome then
    // carries both Removed and Added.
    if (CountFrom(from) >= kPerSender) {
        // This sender has its share: its longest-silent device makes room.
        auto oldest = devices_.end();
        for (auto i = devices_.begin(); i != devices_.end(); ++i)
            if (SameAddress(i->second.address, from) &&
                (oldest == devices_.end() || i->second.seen < oldest->second.seen))
                oldest = i;
        o.events.push_back(StrFormat("removed %s (replaced)", oldest->first.c_str()));
        devices_.erase(oldest);
        o.flags |= kDeviceRemoved;
    } else if (devices_.size() >= kCapacity) {
        o.ignored = "table full";
        return o;
    }
    Device d;
    d.usn = a.usn;
    d.address = from;
    d.seen = now;
    d.lastSeen = wallNow;
    d.state = a.state;
    d.server = a.server;
    devices_.emplace(a.usn, std::move(d));
    o.flags |= kDeviceAdded;
    o.events.push_back(StrFormat("added %s (%s)", a.usn.c_str(), how));
    return o;
}

std::vector<Device> DeviceTable::Expire(int64_t now) {
    std::vector<Device> gone;
    for (auto it = devices_.begin(); it != devices_.end();) {
        // Only entries strictly older than kMaxAge go; one exactly kMaxAge old stays.
        if (it->second.seen + kMaxAge < now) {
            gone.push_back(std::move(it->second));
            it = devices_.erase(it);
        } else {
            ++it;
        }
    }
    return gone;
}

std::vector<Device> DeviceTable::Devices(bool availableOnly) const {
    std::vector<Device> out;
    for (const auto& [usn, d] : devices_)
        if (!availableOnly || (d.state & 1u) != 0) out.push_back(d);
    return out;
}

int DeviceTable::Servers(NetAddress* out, int capacity, bool availableOnly) const {
    int n = 0;
    for (const auto& [usn, d] : devices_) {
        if (availableOnly && (d.state & 1u) == 0) continue;
        // Counting continues past `capacity`, so the result is the full number of matches and a
        // null `out` just counts. A sender with several devices appears once per device.
        if (out != nullptr && n < capacity) out[n] = d.address;
        ++n;
    }
    return n;
}

const Device* DeviceTable::Find(const std::string& usn) const {
    auto it = devices_.find(usn);
    return it == devices_.end() ? nullptr : &it->second;
}

size_t DeviceTable::CountFrom(const NetAddress& from) const {
    size_t n = 0;
    for (const auto& [usn, d] : devices_)
        if (SameAddress(d.address, from)) ++n;
    return n;
}

}  // namespace kd::ssdp
