#include "common/bridge/bridge_announce.h"

#include "platform/ipc/ipc.h"

namespace {

// The client answers an announcement on its endpoint's own thread at once; a copy-data request
// of the dial box ahead of it may hold the endpoint for a few seconds.
constexpr int kAnnounceTimeoutMs = 2000;

void PutWord(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t GetWord(const std::string& in, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return v;
}

}  // namespace

std::string EncodeBridgeAnnouncement(const BridgeAnnouncement& a) {
    std::string out;
    PutWord(out, a.slot);
    PutWord(out, a.serial);
    return out;
}

bool DecodeBridgeAnnouncement(const std::string& payload, BridgeAnnouncement* a) {
    if (payload.size() != 8) return false;
    a->slot = GetWord(payload, 0);
    a->serial = GetWord(payload, 4);
    return true;
}

bool AnnounceBridgeRequest(int slot, uint32_t serial) {
    if (slot < 0) return false;
    const std::string payload = EncodeBridgeAnnouncement({static_cast<uint32_t>(slot), serial});
    uint32_t reply = 0;
    return kd::ipc::SendCopyData(kd::ipc::kClientWindowClass, kBridgeAnnounceKind, payload.data(),
                                 payload.size(), &reply, kAnnounceTimeoutMs) &&
           reply == 1;
}
