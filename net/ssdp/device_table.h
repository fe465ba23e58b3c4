// The table of servers heard of, keyed by their unique service name (USN), in key order. Pure:
// the caller passes the time and holds the lock.
//
// Anyone on the network can announce, so the table defends itself:
// - at most kCapacity devices in all; a new USN beyond that is refused, so a flood cannot push
//   out the servers already known (they leave only by their own byebye or by expiry);
// - at most kPerSender devices from one address; a further USN from it replaces that sender's
//   longest-silent device, so one sender churns only its own share;
// - a known USN is refreshed, changed or removed only from the address it was first heard from:
//   someone else who repeats it cannot take a server's place or say goodbye in its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "net/net.h"
#include "net/ssdp/ssdp_message.h"

namespace kd::ssdp {

// Change flags, as the change callback receives them.
enum : uint32_t {
    kDeviceAdded = 1,
    kDeviceRemoved = 2,
    kDeviceUpdated = 4,
    kDeviceStateChanged = 8,  // always with kDeviceUpdated
};

struct Device {
    std::string usn;
    NetAddress address;    // where the announcement came from
    int64_t seen = 0;      // the ageing clock at the last announcement or response
    int64_t lastSeen = 0;  // seconds since 1970 of the same moment, for people to read
    uint32_t state = 0;    // bit value 1: available to clients
    std::string server;    // the SERVER header as announced (printable)
};

// What one announcement did.
struct Outcome {
    uint32_t flags = 0;               // change flags; 0 when nothing changed
    std::vector<std::string> events;  // "added <usn> (notify)", "removed <usn> (replaced)", ...
    std::string ignored;              // why nothing changed, when it did not
};

class DeviceTable {
  public:
    static constexpr size_t kCapacity = 256;
    static constexpr size_t kPerSender = 16;
    // A device not heard of for this long is removed (seconds of the ageing clock).
    static constexpr int64_t kMaxAge = 2160;

    Outcome Apply(const Announcement& a, const NetAddress& from, int64_t now, int64_t wallNow);
    // Removes every device whose last announcement is more than kMaxAge before `now`; returns
    // them.
    std::vector<Device> Expire(int64_t now);

    // In key order. With `availableOnly` only devices whose state has bit value 1.
    std::vector<Device> Devices(bool availableOnly = false) const;
    // The addresses of the matching devices, in key order, as many as fit; returns the number
    // of matching devices (also those that did not fit; `out` may be null to count).
    int Servers(NetAddress* out, int capacity, bool availableOnly) const;
    const Device* Find(const std::string& usn) const;
    size_t size() const { return devices_.size(); }

  private:
    size_t CountFrom(const NetAddress& from) const;
    std::map<std::string, Device> devices_;
};

}  // namespace kd::ssdp
