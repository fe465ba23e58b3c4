// The client's pick-up of provider requests from the shared block, once per timer tick: open (or
// make) this user's block, then start a transfer for every pending slot.
//
// The block is this user's own, so a request in it comes from a process of this user or from
// root. Our requesters announce theirs over the client's endpoint, which names the requesting
// process: a request whose requester has ended is not started. A request runs on a private,
// checked copy of the slot; progress goes back into the slot only while the slot still carries
// the same request. It never writes files here: a local file destination ends as a bad address,
// and a document is sent only from the fax service's spool folder.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "client/protocol/transmit.h"
#include "common/bridge/bridge_announce.h"
#include "common/cpp/sysutil.h"
#include "common/fax/transfer_request.h"
#include "platform/ipc/ipc.h"

namespace kd::client {

// The server code a request gets when its destination is a local file.
inline constexpr uint32_t kCodeBridgeBadAddress = 604;
// Ticks without a pick-up after a thread could not start.
inline constexpr int kBridgeBackoffTicks = 5;

// Grace periods of the pick-up, in timer ticks (seconds in the program).
struct BridgePollTiming {
    // A slot that nobody writes any more and nobody collects (finished, or left half made) is
    // freed after this long.
    int collectTicks = 120;
};

class BridgePoller {
  public:
    // How the transfer thread of a slot is started (StartThread in the program).
    using Starter = ThreadHandle* (*)(ThreadEntry entry, void* parameter);
    // `transmit` carries out the requests picked up.
    explicit BridgePoller(Transmitter transmit, Starter starter = nullptr,
                          BridgePollTiming timing = {});

    // At the client's start: opens this user's block, making it when nobody has yet. Logs the
    // incompatible error when the block is too small.
    void OpenAtStart();
    // One timer tick.
    void Tick();
    // An announcement that arrived at the client's endpoint (copy-data of kBridgeAnnounceKind),
    // on the endpoint's thread. The reply: 1 when it was taken note of.
    uint32_t Announce(const kd::ipc::Message& message);

    bool open() const { return block_ != nullptr; }
    int backoff() const { return backoff_; }

  private:
    // A requester as the kernel named it when it announced its request.
    struct Requester {
        uint32_t serial = 0;  // 0: nobody known
        int32_t pid = 0;
        uint64_t start = 0;
    };
    struct SlotWatch {
        uint64_t fingerprint = 0;  // of the slot's bytes when last looked at
        int ticks = 0;             // ticks it has stood so
    };

    bool TryOpen();
    Requester AnnouncedFor(int index, uint32_t serial);
    int Age(int index);
    void Look(int index);
    void PickUp(int index, uint32_t serial, const Requester& who);
    void Reclaim(int index, uint32_t serial, int32_t pid);
    void Settle(int index, uint32_t pending, int age);

    Transmitter transmit_;
    Starter starter_;
    BridgePollTiming timing_;
    TransferRequest* block_ = nullptr;
    int backoff_ = 0;
    bool incompatibleLogged_ = false;
    bool cutShort_ = false;  // the block was found smaller than its view; logged once
    std::mutex announceLock_;
    std::array<Requester, 128> announced_{};  // by slot, written on the endpoint's thread
    std::array<Requester, 128> owners_{};     // requesters of the requests this client took
    std::array<SlotWatch, 128> watch_{};
};

// True for a message of the endpoint that announces a bridge request (for BridgePoller::Announce).
inline bool IsBridgeAnnouncement(const kd::ipc::Message& m) {
    return m.kind == kd::ipc::MessageKind::CopyData && m.argument == kBridgeAnnounceKind;
}

}  // namespace kd::client
