/*
 * Process-wide values shared by all connections: the server's protocol version and option bits,
 * the count of open connections and the time of the last contact, each an atomic read or written
 * on its own.
 */
#include "client/protocol/protocol_state.h"

#include <atomic>

namespace {
std::atomic<uint8_t> g_version{0x09};
std::atomic<uint32_t> g_optionBits{0};
std::atomic<int> g_active{0};
std::atomic<int64_t> g_lastContact{0};
}  // namespace

uint8_t ServerProtocolVersion() {
    return g_version.load();
}
void SetServerProtocolVersion(uint8_t version) {
    g_version.store(version);
}
uint32_t ServerOptionBits() {
    return g_optionBits.load();
}
void SetServerOptionBits(uint32_t bits) {
    g_optionBits.store(bits);
}
int ActiveConnections() {
    return g_active.load();
}
void AddActiveConnection() {
    g_active.fetch_add(1);
}
void RemoveActiveConnection() {
    int now = g_active.load();
    // The compare-and-swap loop decrements only while the count is above zero, so an extra remove
    // leaves 0 rather than going negative.
    while (now > 0 && !g_active.compare_exchange_weak(now, now - 1)) {
    }
}
time_t LastContact() {
    return static_cast<time_t>(g_lastContact.load());
}
void SetLastContact(time_t when) {
    g_lastContact.store(static_cast<int64_t>(when));
}
