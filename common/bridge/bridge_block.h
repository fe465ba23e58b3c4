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
// or null with errno set (ENOENT in open mode: no provider has created it yet, or it is still
// empty). Once it succeeded, later calls return the same address; after a refusal for size they
// return null until CloseBridgeBlock. A block left half made (empty, or without its semaphores)
// is completed by the next opener: sized by a provider, semaphores made by anyone.
TransferRequest* OpenBridgeBlock(uint32_t size, bool create);
// The block is writable by every local user, so anyone can cut it short under a mapped view.
// Reaching into a lost part of the view does not kill the process: private zero pages take its
// place (read as free slots, writes go nowhere) until the block is whole again.
enum class BridgeBlockHealth {
    Closed,    // not open
    Whole,     // the object is at least as large as the view
    CutShort,  // the object is smaller than the view: leave the slots alone
    Remapped,  // whole again after part of the view had been replaced; mapped afresh now
};
// Looks at the object's size (and maps it again when it is whole after a cut). `size` receives
// the object's size.
BridgeBlockHealth CheckBridgeBlock(uint64_t* size = nullptr);
// True while the object holds the whole slot `index`.
bool BridgeSlotIntact(int index);

// Unmaps the block and closes the semaphores; the next open starts afresh.
void CloseBridgeBlock();
// Removes the three names (the objects live on while someone holds them). For tests and the
// tool's clean-up.
void RemoveBridgeObjects();
