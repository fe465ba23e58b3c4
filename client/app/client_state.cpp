#include "client/app/client_state.h"

#include <cstring>

#include "common/cpp/log.h"
#include "common/cpp/textutil.h"

namespace kd::client {

ClientState& State() {
    static ClientState state;
    return state;
}

int SlotTable::FirstFree() const {
    for (int i = 0; i < kSlotCount; ++i)
        if (slots_[i].thread == 0) return i;
    return -1;
}

int SlotTable::BusyCount() const {
    int n = 0;
    for (const CallbackSlot& s : slots_) n += s.thread != 0;
    return n;
}

SlotTable& PrivateSlots() {
    static SlotTable table;
    return table;
}

uint32_t StartCallbackRequest(uint32_t dataKind, const std::string& payload) {
    if (State().shutdownPending.load() != 0 || dataKind != 2) return 0;
    SlotTable& table = PrivateSlots();
    int index = table.FirstFree();
    if (index < 0) return 0;
    CallbackSlot& slot = table.at(index);
    slot = CallbackSlot{};
    // The number arrives with its terminator; anything after the first zero is not part of it.
    std::string_view number(payload.data(), strnlen(payload.data(), payload.size()));
    StrCopy(slot.to, sizeof slot.to, number);
    slot.status = kFsInitializing;
    slot.done = 0;
    slot.kind = 2;
    // The transfer that places the call is the server protocol's; the slot stays taken for it.
    slot.thread = 1;
    LogPrintf("callback requested to %s", slot.to);
    return 1;
}

void ShutdownGuard::Block(bool on) {
    if (on == blocked_) return;
    blocked_ = on;
    if (block_) block_(on ? kShutdownReason : nullptr);
}

bool ShutdownGuard::QueryEndSession(int activeConnections) {
    if (activeConnections <= 0) return true;
    LogPrintf("block shutdown: %d active connections", activeConnections);
    blocked_ = false;  // register the reason again even when the block is already held
    Block(true);
    State().shutdownPending = 1;
    return false;
}

bool ShutdownGuard::Tick(int activeConnections) {
    Block(activeConnections > 0);
    std::atomic<int>& pending = State().shutdownPending;
    if (pending.load() == 0) return false;
    if (activeConnections > 0)
        pending = 1;
    else
        ++pending;
    return pending.load() >= 5;
}

}  // namespace kd::client
