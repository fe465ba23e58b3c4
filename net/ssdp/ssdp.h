// Server discovery: the client listens on the discovery group on every suitable local address
// (following address changes), searches actively, and keeps a table of the KELDORA servers it
// has heard of, so that a client without a configured server finds one.
//
// The client only discovers; it never announces itself. Everything heard is untrusted: see
// ssdp_message.h for the datagram caps and device_table.h for the table's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/net.h"
#include "net/ssdp/device_table.h"

// The role the client starts discovery in.
inline constexpr uint32_t kSsdpRoleDiscover = 2;

// Called with the change flags (kDeviceAdded ...) on the discovery thread, outside the table's
// lock, at most once a second (changes in between are collected). It must not block for long.
using SsdpChangeCallback = std::function<void(uint32_t flags)>;

// Starts discovery unless "disable" in section "ssdp" of the profile is "yes". 1 when started
// (or already running), 0 when switched off. The sockets are opened on the discovery thread, so
// a busy port never holds up the caller.
int SsdpStart(uint32_t roles, SsdpChangeCallback onChange);
// Stops the thread and closes its sockets; the table keeps its contents. Always 1.
int SsdpStop();
// The addresses of the devices (only those announced as available with `availableOnly`), in
// the table's key order, as many as fit; returns the number of matching devices.
int SsdpServers(NetAddress* out, int capacity, bool availableOnly);

namespace kd::ssdp {

struct StartOptions {
    bool honourSetting = true;  // false: start even when the profile switches discovery off
    bool writeLogs = true;      // false: nothing goes to the log or to "ssdp.log" (only reading)
};
int Start(const StartOptions& options, SsdpChangeCallback onChange);
bool Running();

// One datagram as it was heard, and what became of it.
struct Heard {
    int64_t time = 0;  // seconds since 1970
    NetAddress from;
    uint16_t port = 0;
    std::string what;     // the start line and the USN, printable
    std::string outcome;  // "added uuid:... (notify)", "ignored: not a server", ...
};
// The latest kHeardKept datagrams, oldest first, and how many were heard since the start.
constexpr size_t kHeardKept = 512;
std::vector<Heard> RecentlyHeard();
uint64_t HeardCount();

// The addresses listened and searched on now, as "10.1.2.3 (eth0)".
std::vector<std::string> ListeningOn();
// The devices now in the table, in key order; and the ones that expired since the start.
std::vector<Device> Devices();
std::vector<Device> Expired();

// The server a client without FaxServerName uses, and why (English, for the log and the
// tool). A server chosen before stays chosen while it is announced as available, so a newcomer
// cannot take the client over by sorting first; otherwise the first available one in key order.
struct Choice {
    bool found = false;
    Device device;
    std::string why;
};
Choice ChooseServer();
// The chosen server's address as text (AddressText), or empty. The transport asks this when
// FaxServerName is empty; a new choice is logged with its reason.
std::string ChosenServerText();

// Sends the search request again from every address (after a suspend, or on request).
void SearchAgain();

// Test only: the clock that ages the table (seconds); null restores the system's.
void SetClockForTest(int64_t (*now)());
// Test only: forgets the table, the choice and what was heard (discovery must be stopped).
void ResetForTest();

}  // namespace kd::ssdp
