// The slot protocol of the shared block, for both sides.
//
// A slot is claimed by a compare-and-exchange of `status` from 0, so two requesters never take
// the same one. The requester marks it pending with a serial number of its own (never 0) in
// `pending`; the client takes it by exchanging that serial for 0 and from then on carries it in
// `thread`. Every later write of the client first exchanges `thread` from the serial to the
// serial with kSlotWriting set and clears the bit afterwards; a slot is freed only by whoever
// exchanges an unmarked `thread` (or the marked one of a writer known to be dead) for the wiping
// mark. A requester that gives up while a live writer holds the mark leaves `pending` at
// kSlotAbandoned, and the writer frees the slot as it leaves. So no write of a transfer can reach
// a slot once it has been freed, whoever uses it next.
//
// The client that takes a slot writes its process id into `body` and the low 32 bits of its
// start time into `bodyLength`: fields that mean something only inside the client and that the
// transfer of a shared slot never uses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/fax/transfer_request.h"

inline constexpr uint32_t kSlotWriting = 0x80000000u;
// `pending` of a request from a provider that follows the plain slot protocol and nothing more.
// Our own requesters write a serial above it instead.
inline constexpr uint32_t kPlainPending = 1;
// `pending` of a running request whose requester gave up while the client was writing.
inline constexpr uint32_t kSlotAbandoned = 0xFFFFFFFFu;

// ---- Requester ----------------------------------------------------------------------------------

struct RequesterTiming {
    uint32_t pollMs = 100;
    uint32_t pickupPolls = 300;  // about 30 seconds for a client to pick the request up
    uint32_t idlePolls = 6000;   // about 10 minutes without a change of status or count
    // Announce the request to the client of this user while waiting for the pick-up (again every
    // second until it took note), so that the client knows the requesting process and leaves the
    // request alone once that has ended.
    bool announce = true;
    // Act as a provider that knows the plain slot protocol and nothing more: `pending` 1 and no
    // announcement.
    bool plain = false;
    // When set, looked at on every poll: true ends the wait as not picked up, or the following
    // as given up (Inactive), and frees the slot. For requesters that must stop early.
    const std::atomic<bool>* stop = nullptr;
};

enum class BridgeOutcome {
    Finished,     // the client set done; status holds the final state
    NoBlock,      // the block is not mapped
    NoSlot,       // all slots busy
    NotPickedUp,  // no client took it in time
    Inactive,     // no change for the inactivity limit
    BlockLost,    // the block was cut short or wiped under the request
};

struct BridgeResult {
    BridgeOutcome outcome = BridgeOutcome::NoBlock;
    int slot = -1;
    uint32_t status = 0;
    uint32_t code = 0;
    uint32_t provisionalCount = 0;
    std::string from, to;  // as the client completed them (Finished only)
};

// Called for the first state seen after pick-up and for every change of status or count.
using BridgeProgress = std::function<void(uint32_t status, uint32_t provisionalCount)>;
// Called once the slot is claimed and filled, with its index.
using BridgeClaimed = std::function<void(int slot)>;
// Called once the client of this user took note of the announcement.
using BridgeAnnounced = std::function<void()>;

// A serial number for `pending`: random, 2 to 0x7fffffff.
uint32_t NewBridgeSerial();

// Claims the first free slot and fills it from `request`: its texts (each cut to its width and
// terminated), kind, options and tag; status FS_INITIALIZING, done 0, pending `serial`. The
// index, or -1 when every slot is busy.
int ClaimBridgeSlot(TransferRequest* block, const TransferRequest& request, uint32_t serial);
// Waits for the pick-up and follows the slot until done, the pick-up wait or the inactivity
// limit; frees the slot in every case.
BridgeResult FollowBridgeSlot(TransferRequest* block, int slot, uint32_t serial,
                              const RequesterTiming& timing, const BridgeProgress& progress,
                              const BridgeAnnounced& announced = {});
// Claim and follow in one.
BridgeResult PlaceBridgeRequest(TransferRequest* block, const TransferRequest& request,
                                const RequesterTiming& timing, const BridgeProgress& progress,
                                const BridgeClaimed& claimed = {},
                                const BridgeAnnounced& announced = {});
// Makes a slot free: takes `thread` from the client unless a live client is in the middle of a
// write, zeroes everything and clears `status` last. Waits up to `wait` for such a write to end;
// after that the slot is left to the writer, which frees it when it leaves (false then).
bool FreeBridgeSlot(TransferRequest& slot,
                    std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
// True when the client that took the slot is known to have ended (its id and start time in
// `body` and `bodyLength` name no running process).
bool BridgeWriterGone(const TransferRequest& slot);

// ---- Client -------------------------------------------------------------------------------------

// A private copy of a slot that is checked for what the client may trust: every text ends
// within its width and holds no control character (C0, DEL, C1), kind is 0, 1 or 2. The result
// fields start afresh (status FS_INITIALIZING, no body, no token). False with the reason when the
// slot does not hold a valid request.
bool CopyBridgeRequest(const TransferRequest& slot, TransferRequest* copy, std::string* why);

// The client's side of one slot.
class BridgeSlotWriter {
  public:
    BridgeSlotWriter(TransferRequest* slot, uint32_t serial) : slot_(slot), serial_(serial) {}
    // Takes the pending request carrying the serial. False when it is no longer there (given up
    // by its requester, or taken by another client).
    bool Acquire();
    // Writes the progress fields. False when the slot is no longer this request's; nothing is
    // written then or later.
    bool Update(uint32_t status, uint32_t code, uint32_t provisionalCount);
    // The final write: the fields, done 1 and thread 0. False as for Update. With `completed`,
    // the request's `from`, `to` and `options` as the transfer completed them are written back
    // too, so the provider sees the numbers that really went to the server.
    bool Finish(uint32_t status, uint32_t code, uint32_t provisionalCount,
                const TransferRequest* completed = nullptr);
    bool lost() const { return lost_; }

  private:
    bool Enter();
    void Leave();
    TransferRequest* slot_;
    uint32_t serial_;
    bool lost_ = false;
};
