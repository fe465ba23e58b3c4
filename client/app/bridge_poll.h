// The client's pick-up of provider requests from the shared block, once per timer tick: open the
// block when a provider has made it, then start a transfer for every pending slot.
//
// A request from the block comes from another process, possibly of another user. It runs on a
// private, checked copy of the slot; progress goes back into the slot only while the slot still
// carries the same request. It never writes files here: a local file destination ends as a
// bad address, and a document is sent only from the fax service's spool folder.
#pragma once

#include <cstdint>

#include "client/protocol/transfer_request.h"
#include "common/cpp/sysutil.h"

namespace kd::client {

// The server code a request gets when its destination is a local file.
inline constexpr uint32_t kCodeBridgeBadAddress = 604;
// Ticks without a pick-up after a thread could not start or a fax belongs to another session.
inline constexpr int kBridgeBackoffTicks = 5;

class BridgePoller {
  public:
    // How the transfer thread of a slot is started (StartThread in the program).
    using Starter = ThreadHandle* (*)(ThreadEntry entry, void* parameter);
    explicit BridgePoller(Starter starter = nullptr);

    // At the client's start: opens the block if a provider has made it. Logs the incompatible
    // error when the block is too small.
    void OpenAtStart();
    // One timer tick.
    void Tick();

    bool open() const { return block_ != nullptr; }
    int backoff() const { return backoff_; }

  private:
    bool TryOpen();
    void PickUp(int index);

    Starter starter_;
    TransferRequest* block_ = nullptr;
    int backoff_ = 0;
    bool incompatibleLogged_ = false;
    bool cutShort_ = false;  // the block was found smaller than its view; logged once
};

// The poller of the running client.
BridgePoller& ClientBridge();

}  // namespace kd::client
