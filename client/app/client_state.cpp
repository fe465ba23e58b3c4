#include "client/app/client_state.h"

#include <cstring>

#include "client/protocol/transmit.h"
#include "common/cpp/log.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"
#include "common/fax/fax_states.h"

namespace kd::client {

ClientState& State() {
    static ClientState state;
    return state;
}

int SlotTable::FirstFree() const {
    for (int i = 0; i < kSlotCount; ++i)
        if (LoadField(slots_[i].thread) == 0) return i;
    return -1;
}

int SlotTable::BusyCount() const {
    int n = 0;
    for (const TransferRequest& s : slots_) n += LoadField(s.thread) != 0;
    return n;
}

SlotTable& PrivateSlots() {
    static SlotTable table;
    return table;
}

uint32_t StartCallbackRequest(const Transmitter& transmit, uint32_t dataKind,
                              const std::string& payload) {
    if (State().shutdownPending.load() != 0 || State().ending.load() || dataKind != 2) return 0;
    SlotTable& table = PrivateSlots();
    int index = table.FirstFree();
    if (index < 0) return 0;
    TransferRequest& slot = table.at(index);
    FreeTransferBody(slot);  // an answer the last callback on this slot left behind
    slot = TransferRequest{};
    // The number arrives with its terminator; anything after the first zero is not part of it.
    std::string_view number(payload.data(), strnlen(payload.data(), payload.size()));
    StrCopy(slot.to, sizeof slot.to, number);
    slot.status = FS_INITIALIZING;
    slot.done = 0;
    slot.kind = kKindCallback;
    LogPrintf("callback requested to %s", slot.to);
    // Taken before the thread starts, so a quick transfer's clearing is never overwritten.
    StoreField(slot.thread, 1);
    ThreadHandle* thread = transmit.Start(&slot);
    if (thread == nullptr) {
        LogSystemError("pthread_create(TransmitFileThread):", static_cast<uint32_t>(errno));
        StoreField(slot.thread, 0);
        return 0;
    }
    CloseThread(thread);  // it runs on by itself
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
