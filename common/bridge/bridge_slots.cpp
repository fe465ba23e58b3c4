#include "common/bridge/bridge_slots.h"

#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <thread>

#include "base/text/control.h"
#include "common/bridge/bridge_announce.h"
#include "common/bridge/bridge_block.h"
#include "common/bridge/bridge_process.h"
#include "common/cpp/textutil.h"
#include "common/fax/fax_states.h"

namespace {

// How long a requester that gives a request up waits for a client's write in progress before it
// leaves the slot to that writer.
constexpr auto kFreeWaitStep = std::chrono::milliseconds(5);
// `thread` while a slot is being wiped: marked, so writers and other freers keep away.
constexpr uint32_t kWiping = kSlotWriting;

// Sequentially consistent throughout: a requester that gives up stores `pending` and then reads
// `thread`, a writer stores `thread` and then reads `pending`, and one of them must see the
// other's store.
bool Exchange(uint32_t& field, uint32_t expected, uint32_t desired) {
    return std::atomic_ref<uint32_t>(field).compare_exchange_strong(expected, desired,
                                                                    std::memory_order_seq_cst);
}
uint32_t LoadSeq(const uint32_t& field) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(field)).load(std::memory_order_seq_cst);
}
void StoreSeq(uint32_t& field, uint32_t value) {
    std::atomic_ref<uint32_t>(field).store(value, std::memory_order_seq_cst);
}
// A text field of a slot that others may be looking at, terminated: byte by byte with atomic
// stores, so a look at the slot meanwhile reads some mix of old and new text but never races.
template <size_t N>
void StoreText(char (&to)[N], const char (&from)[N]) {
    for (size_t i = 0; i + 1 < N; ++i)
        std::atomic_ref<char>(to[i]).store(from[i], std::memory_order_relaxed);
    std::atomic_ref<char>(to[N - 1]).store('\0', std::memory_order_relaxed);
}

// The texts in front of the words.
constexpr size_t kTextBytes = offsetof(TransferRequest, body);

void ZeroWords(TransferRequest& r) {
    for (uint32_t* w : {&r.body, &r.bodyLength, &r.code, &r.provisionalCount, &r.pending, &r.done,
                        &r.thread, &r.tag, &r.kind, &r.options})
        StoreField(*w, 0);
}

// Zeroes a slot whose `thread` the caller holds marked: everything, `thread` next to last and
// `status` last, which frees it for the next claim.
void Wipe(TransferRequest& s) {
    std::memset(static_cast<void*>(&s), 0, kTextBytes);
    for (uint32_t* w : {&s.body, &s.bodyLength, &s.code, &s.provisionalCount, &s.pending, &s.done,
                        &s.tag, &s.kind, &s.options})
        StoreField(*w, 0);
    StoreSeq(s.thread, 0);
    StoreSeq(s.status, 0);
}

// Takes `thread` from the unmarked value `seen` (or from a marked one whose writer is known to
// be dead) and wipes the slot. False when someone else got there first.
bool TakeAndWipe(TransferRequest& s, uint32_t seen) {
    if (LoadSeq(s.status) == 0 || !Exchange(s.thread, seen, kWiping)) return false;
    if (LoadSeq(s.status) == 0) {
        // Freed meanwhile by someone else; it may be claimed again already.
        Exchange(s.thread, kWiping, 0);
        return false;
    }
    Wipe(s);
    return true;
}

template <size_t N>
void CopyText(char (&to)[N], const char (&from)[N]) {
    StrCopy(to, N, std::string(from, strnlen(from, N)));
}

void Sleep(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

uint32_t NewBridgeSerial() {
    uint32_t v = 0;
    for (int i = 0; i < 4 && v <= kPlainPending; ++i) {
        if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
            v = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&v));
        }
        v &= ~kSlotWriting;
    }
    return v <= kPlainPending ? kPlainPending + 1 : v;
}

int ClaimBridgeSlot(TransferRequest* block, const TransferRequest& request, uint32_t serial) {
    if (block == nullptr || serial == 0 || (serial & kSlotWriting) != 0) return -1;
    for (uint32_t i = 0; i < kBridgeSlotCount; ++i) {
        TransferRequest& s = block[i];
        if (LoadField(s.status) != 0 || !Exchange(s.status, 0, FS_INITIALIZING)) continue;
        // Ours now: nobody else writes a slot whose status is not 0 and whose pending is 0.
        std::memset(static_cast<void*>(&s), 0, kTextBytes);
        ZeroWords(s);
        CopyText(s.file, request.file);
        CopyText(s.fromName, request.fromName);
        CopyText(s.from, request.from);
        CopyText(s.toName, request.toName);
        CopyText(s.to, request.to);
        CopyText(s.jobGuid, request.jobGuid);
        CopyText(s.tsid, request.tsid);
        CopyText(s.email, request.email);
        CopyText(s.clip, request.clip);
        StoreField(s.kind, request.kind);
        StoreField(s.options, request.options);
        StoreField(s.tag, request.tag);
        StoreField(s.done, 0);
        StoreField(s.pending, serial);  // last: the client may look from here on
        return static_cast<int>(i);
    }
    return -1;
}

bool BridgeWriterGone(const TransferRequest& s) {
    const uint32_t pid = LoadField(s.body);
    return pid != 0 && !ProcessRuns(static_cast<pid_t>(pid), LoadField(s.bodyLength));
}

bool FreeBridgeSlot(TransferRequest& s, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const uint32_t t = LoadSeq(s.thread);
        if (t == kWiping) {
            // Someone else frees it right now.
        } else if ((t & kSlotWriting) == 0 || BridgeWriterGone(s)) {
            if (TakeAndWipe(s, t)) return true;
            if (LoadSeq(s.status) == 0) return true;  // freed by another party
            continue;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kFreeWaitStep);
    }
    // A live writer is in the middle of a write. Never take the slot from under it: tell it that
    // nobody waits any more, and it frees the slot itself as it leaves.
    StoreSeq(s.pending, kSlotAbandoned);
    const uint32_t t = LoadSeq(s.thread);
    if ((t & kSlotWriting) == 0 && TakeAndWipe(s, t)) return true;
    return false;
}

BridgeResult FollowBridgeSlot(TransferRequest* block, int index, uint32_t serial,
                              const RequesterTiming& timing, const BridgeProgress& progress,
                              const BridgeAnnounced& onAnnounced) {
    BridgeResult result;
    result.slot = index;
    if (block == nullptr || index < 0 || index >= static_cast<int>(kBridgeSlotCount)) {
        result.outcome = BridgeOutcome::NoBlock;
        return result;
    }
    TransferRequest& s = block[index];

    // A block cut short under us took the request with it: nothing of it is left to follow or
    // to free (the slot may be someone else's by now).
    auto lost = [&] {
        result.outcome = BridgeOutcome::BlockLost;
        return result;
    };

    // Wait for pick-up; on the time limit take the request back, unless the client was faster.
    const bool announce = timing.announce && serial != kPlainPending;
    const uint32_t announceEvery = timing.pollMs >= 1000 ? 1 : 1000 / timing.pollMs;
    bool announced = false;
    bool picked = false;
    auto stopped = [&] { return timing.stop != nullptr && timing.stop->load(); };
    for (uint32_t i = 0; i < timing.pickupPolls && !picked && !stopped(); ++i) {
        if (!BridgeSlotIntact(block, index)) return lost();
        if (LoadField(s.pending) != serial) {
            picked = true;
            break;
        }
        // No client of ours may run yet; the one that starts during the wait still hears it.
        if (announce && !announced && i % announceEvery == 0) {
            announced = AnnounceBridgeRequest(index, serial);
            if (announced && onAnnounced) onAnnounced();
        }
        Sleep(timing.pollMs);
    }
    if (!BridgeSlotIntact(block, index)) return lost();
    if (!picked && LoadField(s.pending) == serial && Exchange(s.pending, serial, 0)) {
        FreeBridgeSlot(s);
        result.outcome = BridgeOutcome::NotPickedUp;
        result.status = FS_INITIALIZING;
        return result;
    }

    uint32_t lastStatus = 0, lastCount = 0;
    bool first = true;
    uint32_t idle = 0;
    while (true) {
        if (!BridgeSlotIntact(block, index)) return lost();
        const uint32_t done = LoadField(s.done);
        const uint32_t status = LoadField(s.status);
        const uint32_t count = LoadField(s.provisionalCount);
        // A request is never without a state: a zero one was wiped with the block.
        if (status == 0) return lost();
        if (first || status != lastStatus || count != lastCount) {
            first = false;
            lastStatus = status;
            lastCount = count;
            idle = 0;
            if (progress) progress(status, count);
        }
        if (done == 1) {
            result.outcome = BridgeOutcome::Finished;
            result.status = status;
            result.code = LoadField(s.code);
            result.provisionalCount = count;
            result.from.assign(s.from, strnlen(s.from, sizeof s.from));
            result.to.assign(s.to, strnlen(s.to, sizeof s.to));
            break;
        }
        if (++idle >= timing.idlePolls || stopped()) {
            result.outcome = BridgeOutcome::Inactive;
            result.status = status;
            result.code = LoadField(s.code);
            result.provisionalCount = count;
            break;
        }
        Sleep(timing.pollMs);
    }
    FreeBridgeSlot(s);
    return result;
}

BridgeResult PlaceBridgeRequest(TransferRequest* block, const TransferRequest& request,
                                const RequesterTiming& timing, const BridgeProgress& progress,
                                const BridgeClaimed& claimed, const BridgeAnnounced& announced) {
    BridgeResult result;
    if (block == nullptr) return result;
    const uint32_t serial = timing.plain ? kPlainPending : NewBridgeSerial();
    int index = ClaimBridgeSlot(block, request, serial);
    if (index < 0) {
        result.outcome = BridgeOutcome::NoSlot;
        return result;
    }
    if (claimed) claimed(index);
    return FollowBridgeSlot(block, index, serial, timing, progress, announced);
}

// ---- Client -------------------------------------------------------------------------------------

bool CopyBridgeRequest(const TransferRequest& slot, TransferRequest* copy, std::string* why) {
    *copy = TransferRequest{};
    std::memcpy(static_cast<void*>(copy), &slot, kTextBytes);
    copy->kind = LoadField(slot.kind);
    copy->options = LoadField(slot.options);
    copy->tag = LoadField(slot.tag);
    copy->status = FS_INITIALIZING;
    struct Field {
        const char* name;
        const char* text;
        size_t width;
    };
    const Field fields[] = {
        {"file", copy->file, sizeof copy->file},
        {"fromName", copy->fromName, sizeof copy->fromName},
        {"from", copy->from, sizeof copy->from},
        {"toName", copy->toName, sizeof copy->toName},
        {"to", copy->to, sizeof copy->to},
        {"jobGuid", copy->jobGuid, sizeof copy->jobGuid},
        {"tsid", copy->tsid, sizeof copy->tsid},
        {"email", copy->email, sizeof copy->email},
        {"clip", copy->clip, sizeof copy->clip},
    };
    for (const Field& f : fields) {
        const size_t length = strnlen(f.text, f.width);
        if (length == f.width) {
            if (why) *why = std::string("unterminated ") + f.name;
            return false;
        }
        // Every text ends up in a request line or a log line; a line break or another control
        // character written by some other process must not make a line of its own.
        if (kd::text::HasControlCharacter(std::string_view(f.text, length))) {
            if (why) *why = std::string("control character in ") + f.name;
            return false;
        }
    }
    if (copy->kind > 2) {
        if (why) *why = "kind " + std::to_string(copy->kind);
        return false;
    }
    return true;
}

bool BridgeSlotWriter::Acquire() {
    if (!Exchange(slot_->thread, 0, serial_ | kSlotWriting)) return false;
    if (!Exchange(slot_->pending, serial_, 0)) {
        Exchange(slot_->thread, serial_ | kSlotWriting, 0);
        return false;
    }
    // Who writes: a requester that must give up while this process holds the mark can tell a
    // stalled writer from a dead one.
    const pid_t pid = getpid();
    StoreField(slot_->body, static_cast<uint32_t>(pid));
    StoreField(slot_->bodyLength, static_cast<uint32_t>(ProcessStartTime(pid) & 0xFFFFFFFFu));
    Leave();
    return !lost_;
}

bool BridgeSlotWriter::Enter() {
    if (lost_) return false;
    if (!Exchange(slot_->thread, serial_, serial_ | kSlotWriting)) {
        lost_ = true;
        return false;
    }
    if (LoadSeq(slot_->pending) == kSlotAbandoned) {
        Wipe(*slot_);  // given up while we were away; ours to free
        lost_ = true;
        return false;
    }
    return true;
}

void BridgeSlotWriter::Leave() {
    if (!Exchange(slot_->thread, serial_ | kSlotWriting, serial_)) {
        lost_ = true;  // not ours any more
        return;
    }
    // Given up while we wrote: the requester left the slot to us.
    if (LoadSeq(slot_->pending) == kSlotAbandoned && Exchange(slot_->thread, serial_, kWiping)) {
        Wipe(*slot_);
        lost_ = true;
    }
}

bool BridgeSlotWriter::Update(uint32_t status, uint32_t code, uint32_t provisionalCount) {
    if (!Enter()) return false;
    StoreField(slot_->code, code);
    StoreField(slot_->provisionalCount, provisionalCount);
    StoreField(slot_->status, status);
    Leave();
    return !lost_;
}

bool BridgeSlotWriter::Finish(uint32_t status, uint32_t code, uint32_t provisionalCount,
                              const TransferRequest* completed) {
    if (!Enter()) return false;
    if (completed) {
        StoreText(slot_->from, completed->from);
        StoreText(slot_->to, completed->to);
        StoreField(slot_->options, LoadField(completed->options));
    }
    StoreField(slot_->code, code);
    StoreField(slot_->provisionalCount, provisionalCount);
    StoreField(slot_->status, status);
    StoreField(slot_->done, 1);
    Leave();
    if (lost_) return false;
    // The last write: the slot is the requester's from here on.
    Exchange(slot_->thread, serial_, 0);
    lost_ = true;  // nothing more to write
    return true;
}
