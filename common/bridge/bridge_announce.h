// Who placed a request? Our requesters announce each request they place (its slot and serial) to
// the client of their own user over the client's endpoint, whose peer credentials the kernel
// vouches for. The block is the user's own, so the announcement no longer decides whether a
// request is started; it names the requesting process, so that the client leaves a request whose
// requester has ended unstarted and frees its slot at once.
#pragma once

#include <cstdint>
#include <string>

// The copy-data kind of an announcement. Its payload: the slot index and the serial, each a
// little-endian 32-bit word. The reply is 1 when the client took note of it.
inline constexpr uint32_t kBridgeAnnounceKind = 0x6B620001u;

struct BridgeAnnouncement {
    uint32_t slot = 0;
    uint32_t serial = 0;
};

std::string EncodeBridgeAnnouncement(const BridgeAnnouncement& a);
// False for a payload that is not exactly two words.
bool DecodeBridgeAnnouncement(const std::string& payload, BridgeAnnouncement* a);

// Announces a request to the running client of this user. True when it took note; false when no
// client of this user runs (or it refused).
bool AnnounceBridgeRequest(int slot, uint32_t serial);
