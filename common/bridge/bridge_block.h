// The provider bridge's shared block: 128 request records in the named shared memory object
// "/sp_shared", with the semaphores "/sp_shared_mutex" (1) and "/sp_shared_event" (0) beside it.
// All three are made readable and writable for everyone, so that a provider running as another
// user and the client meet. The mutex and the event must exist for the block to count as
// available; nobody waits on them.
#pragma once

#include <cstdint>

#include "client/protocol/transfer_request.h"

inline constexpr uint32_t kBridgeSlotCount = 128;
inline constexpr uint32_t kBridgeBlockSize = kBridgeSlotCount * sizeof(TransferRequest);
static_assert(kBridgeBlockSize == 232448);

// errno after a refused open: the object exists but is smaller than the caller's block.
inline constexpr int kBridgeErrorIncompatible = 0x20000001;
inline constexpr const char kBridgeIncompatibleLog[] =
    "error initializing shared memory: incompatible application components";

// Maps the block and opens (or, with `create`, creates) its semaphores. Returns the first slot
// or null with errno set (ENOENT in open mode: no provider has created it yet). Once it
// succeeded, later calls return the same address; after a refusal for size they return null
// until CloseBridgeBlock.
TransferRequest* OpenBridgeBlock(uint32_t size, bool create);
// Unmaps the block and closes the semaphores; the next open starts afresh.
void CloseBridgeBlock();
// Removes the three names (the objects live on while someone holds them). For tests and the
// tool's clean-up.
void RemoveBridgeObjects();
