// The provider bridge's shared block: 128 request records in a named shared memory object, one
// per user. The block of uid U is "/sp_shared.U", with the semaphores "/sp_shared.U_mutex" (1) and
// "/sp_shared.U_event" (0) beside it; all three belong to U and have mode 0600, so whatever is in
// a block was written by that user's own processes or by root. A user's processes open their own
// block; root (the fax service) opens the block of any user whose fax it hands on, makes it when
// it is missing and hands it to that user. An object under one of these names with another owner,
// other mode bits or of another type is refused, logged and never used. The mutex and the event
// must exist for the block to count as available; nobody waits on them.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "common/fax/transfer_request.h"

// errno after a refused open: the object exists but is smaller than the caller's block.
inline constexpr int kBridgeErrorIncompatible = 0x20000001;
inline constexpr const char kBridgeIncompatibleLog[] =
    "error initializing shared memory: incompatible application components";

// Where the three objects of a user's block live (files in /dev/shm), for tests and clean-up.
struct BridgeObjectPaths {
    std::string block, mutex, event;
};
BridgeObjectPaths BridgeObjects(uid_t user = geteuid());

// Maps the block of `user` and checks (or, with `create`, makes) its semaphores. Returns the
// first slot or null with errno set: ENOENT in open mode when nobody has made it yet (or it is
// still empty), EACCES when an object under its names is not the user's own (logged once), EPERM
// when a process other than root asks for another user's block. Once it succeeded, later calls
// for the same user return the same address; after a refusal for size they return null until
// CloseBridgeBlock. A block left half made (empty, or without its semaphores) is completed by the
// next opener: sized by a creator, semaphores made by anyone.
TransferRequest* OpenBridgeBlock(uint32_t size, bool create, uid_t user = geteuid());

// Its owner can cut a block short under a view that root maps too. Reaching into a lost part of
// the view does not kill the process: private zero pages take its place (read as free slots,
// writes go nowhere) until the block is whole again.
enum class BridgeBlockHealth {
    Closed,    // not open
    Whole,     // the object is at least as large as the view
    CutShort,  // the object is smaller than the view: leave the slots alone
    Remapped,  // whole again after part of the view had been replaced; mapped afresh now
};
// Looks at the size of the object mapped at `block` (and maps it again when it is whole after a
// cut). `size` receives the object's size.
BridgeBlockHealth CheckBridgeBlock(const TransferRequest* block, uint64_t* size = nullptr);
// True while the object mapped at `block` holds the whole slot `index`.
bool BridgeSlotIntact(const TransferRequest* block, int index);

// Unmaps the user's block; the next open starts afresh.
void CloseBridgeBlock(uid_t user = geteuid());
// Removes the user's three names (the objects live on while someone holds them). For tests and
// the tool's clean-up.
void RemoveBridgeObjects(uid_t user = geteuid());
