#include "client/app/bridge_poll.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "client/app/spooled_document.h"
#include "client/protocol/status_texts.h"
#include "client/protocol/transmit.h"
#include "common/bridge/bridge_announce.h"
#include "common/bridge/bridge_block.h"
#include "common/bridge/bridge_process.h"
#include "common/bridge/bridge_slots.h"
#include "common/cpp/log.h"
#include "common/cpp/textutil.h"
#include "common/fax/fax_states.h"

namespace kd::client {

namespace {

constexpr uint32_t kMirrorMs = 20;
// Transfers end by their own time limits long before this; past it the slot is given up.
constexpr uint32_t kMirrorLimit = 4u * 3600u * 1000u / kMirrorMs;

struct BridgeJob {
    Transmitter transmit;
    BridgeSlotWriter writer;
    TransferRequest request;
    int index;
    int document = -1;  // the fax document, opened once; the transfer reads it by descriptor
    ~BridgeJob() {
        if (document >= 0) close(document);
    }
};

// A destination the transfer would take for a local file operation: an absolute path, or a name
// whose extension is one of the local document types. A slash inside a number ("0221/9876") is
// how people write numbers here and stays a number.
bool IsLocalDestination(const char* to) {
    std::string_view t(to);
    if (!t.empty() && t[0] == 'T') t.remove_prefix(1);
    if (!t.empty() && t[0] == '/') return true;
    const size_t slash = t.rfind('/'), dot = t.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return false;
    const std::string_view ext = t.substr(dot + 1);
    for (const char* e : {"sff", "tif", "tiff"})
        if (EqualsNoCase(ext, e)) return true;
    return false;
}

void BridgeTransferThread(void* parameter) {
    BridgeJob* job = static_cast<BridgeJob*>(parameter);
    TransferRequest& r = job->request;
    ThreadHandle* transfer = job->transmit.Start(&r);
    if (transfer == nullptr) {
        LogSystemError("pthread_create(TransmitFileThread):", static_cast<uint32_t>(errno));
        job->writer.Finish(FS_FATAL_ERROR, 0, 0);
        delete job;
        return;
    }
    uint32_t status = LoadField(r.status), code = LoadField(r.code),
             count = LoadField(r.provisionalCount);
    uint32_t rounds = 0;
    bool ended = false;
    while (!(ended = WaitThread(transfer, kMirrorMs)) && ++rounds < kMirrorLimit) {
        uint32_t s = LoadField(r.status), c = LoadField(r.code), n = LoadField(r.provisionalCount);
        if (s == status && c == code && n == count) continue;
        status = s;
        code = c;
        count = n;
        // Once its requester has given it up, the transfer runs to its end on the private copy
        // and the slot hears nothing more.
        job->writer.Update(status, code, count);
    }
    if (!ended) {
        LogPrintf("bridge request in slot %d: transfer still running, slot given up", job->index);
        job->writer.Finish(FS_FATAL_ERROR, LoadField(r.code), LoadField(r.provisionalCount));
        CloseThread(transfer);
        return;  // the transfer still works on the record; it stays allocated
    }
    CloseThread(transfer);
    if (!job->writer.Finish(LoadField(r.status), LoadField(r.code), LoadField(r.provisionalCount),
                            &r))
        LogPrintf("bridge request in slot %d ended after its requester gave it up", job->index);
    FreeTransferBody(r);  // the response body lives in this process only
    delete job;
}

}  // namespace

BridgePoller::BridgePoller(Transmitter transmit, Starter starter, BridgePollTiming timing)
    : transmit_(std::move(transmit)),
      starter_(starter != nullptr ? starter
                                  : [](ThreadEntry e, void* p) { return StartThread(e, p); }),
      timing_(timing) {}

bool BridgePoller::TryOpen() {
    // Whichever of the user's processes comes first makes the user's block.
    block_ = OpenBridgeBlock(kBridgeBlockSize, true);
    if (block_ == nullptr && errno == kBridgeErrorIncompatible && !incompatibleLogged_) {
        LogPrintf("%s", kBridgeIncompatibleLog);
        incompatibleLogged_ = true;
    }
    return block_ != nullptr;
}

void BridgePoller::OpenAtStart() {
    TryOpen();
}

uint32_t BridgePoller::Announce(const kd::ipc::Message& m) {
    BridgeAnnouncement a;
    // The endpoint serves only this user; the check stays here so that nothing else can make a
    // request ours.
    if (m.peerUid != static_cast<uint32_t>(geteuid()) || !DecodeBridgeAnnouncement(m.payload, &a) ||
        a.slot >= kBridgeSlotCount || a.serial <= kPlainPending || (a.serial & kSlotWriting) != 0)
        return 0;
    const uint64_t start = ProcessStartTime(m.peerPid);
    if (start == 0) return 0;  // gone already
    std::lock_guard<std::mutex> guard(announceLock_);
    announced_[a.slot] = Requester{a.serial, m.peerPid, start};
    return 1;
}

BridgePoller::Requester BridgePoller::AnnouncedFor(int index, uint32_t serial) {
    std::lock_guard<std::mutex> guard(announceLock_);
    const Requester& r = announced_[static_cast<size_t>(index)];
    return r.serial == serial ? r : Requester{};
}

void BridgePoller::Tick() {
    if (block_ == nullptr) {
        if (!TryOpen()) return;
        LogPrintf("service provider started");
    }
    // Its owner can cut the block short; the slots are touched only while it is whole.
    uint64_t size = 0;
    switch (CheckBridgeBlock(block_, &size)) {
        case BridgeBlockHealth::Closed:
            return;
        case BridgeBlockHealth::CutShort:
            if (!cutShort_)
                LogPrintf("error: shared memory cut short to %llu bytes, provider requests wait",
                          static_cast<unsigned long long>(size));
            cutShort_ = true;
            return;
        case BridgeBlockHealth::Remapped:
            if (!cutShort_) LogPrintf("error: shared memory was cut short meanwhile");
            cutShort_ = true;
            break;
        case BridgeBlockHealth::Whole:
            break;
    }
    if (cutShort_) {
        LogPrintf("shared memory whole again");
        cutShort_ = false;
    }
    if (backoff_ > 0) {
        --backoff_;
        return;
    }
    for (uint32_t i = 0; i < kBridgeSlotCount; ++i) Look(static_cast<int>(i));
}

// How long a slot has stood unchanged, in ticks: what the grace periods count.
int BridgePoller::Age(int index) {
    // Word by word with atomic loads: writers in other threads and processes change the slot
    // while we look, and a look that catches them halfway only starts the count again.
    static_assert(sizeof(TransferRequest) % sizeof(uint32_t) == 0);
    auto* words = reinterpret_cast<uint32_t*>(&block_[index]);
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < sizeof(TransferRequest) / sizeof(uint32_t); ++i)
        h = (h ^ std::atomic_ref<uint32_t>(words[i]).load(std::memory_order_relaxed)) *
            1099511628211ull;
    SlotWatch& w = watch_[static_cast<size_t>(index)];
    if (w.fingerprint != h) w = SlotWatch{h, 0};
    return ++w.ticks;
}

void BridgePoller::Look(int index) {
    TransferRequest& slot = block_[index];
    if (LoadField(slot.status) == 0) {
        watch_[static_cast<size_t>(index)] = SlotWatch{};
        owners_[static_cast<size_t>(index)] = Requester{};
        return;
    }
    const int age = Age(index);
    const uint32_t pending = LoadField(slot.pending);
    if (pending == 0 || pending == kSlotAbandoned) {
        Settle(index, pending, age);
        return;
    }

    const Requester who = AnnouncedFor(index, pending);
    if (who.serial != 0 && !ProcessRuns(who.pid, who.start)) {
        Reclaim(index, pending, who.pid);
        return;
    }
    // The block is this user's own: whatever waits in it was placed by a process of this user,
    // or by root for this user (the fax service hands on the faxes this user submitted).
    PickUp(index, pending, who);
}

void BridgePoller::Reclaim(int index, uint32_t pending, int32_t pid) {
    BridgeSlotWriter writer(&block_[index], pending);
    if (!writer.Acquire()) return;
    if (FreeBridgeSlot(block_[index], std::chrono::milliseconds(0)))
        LogPrintf("bridge request in slot %d not started: its requester %d has ended, slot freed",
                  index, static_cast<int>(pid));
    owners_[static_cast<size_t>(index)] = Requester{};
}

void BridgePoller::Settle(int index, uint32_t pending, int age) {
    TransferRequest& slot = block_[index];
    const uint32_t thread = LoadField(slot.thread);
    // A client still works on it (this one or another): its request.
    if (thread != 0 && !BridgeWriterGone(slot)) return;
    // From here on nobody writes the slot. Free it when nobody will collect it: its requester
    // gave it up, is known to have ended, or has let it stand for the whole grace period.
    const Requester& owner = owners_[static_cast<size_t>(index)];
    const char* why = nullptr;
    if (pending == kSlotAbandoned)
        why = "given up by its requester";
    else if (owner.serial != 0 && !ProcessRuns(owner.pid, owner.start))
        why = "its requester has ended";
    else if (age >= timing_.collectTicks)
        why = "nobody collected it";
    if (why == nullptr) return;
    if (FreeBridgeSlot(slot, std::chrono::milliseconds(0)))
        LogPrintf("bridge slot %d freed: %s", index, why);
    owners_[static_cast<size_t>(index)] = Requester{};
    watch_[static_cast<size_t>(index)] = SlotWatch{};
}

void BridgePoller::PickUp(int index, uint32_t serial, const Requester& who) {
    TransferRequest& slot = block_[index];
    auto job = std::make_unique<BridgeJob>(
        BridgeJob{transmit_, BridgeSlotWriter(&slot, serial), TransferRequest{}, index});
    std::string why;
    const bool valid = CopyBridgeRequest(slot, &job->request, &why);
    if (!job->writer.Acquire()) return;  // given up meanwhile, or another client took it
    owners_[static_cast<size_t>(index)] = who;
    TransferRequest& r = job->request;
    if (!valid) {
        LogPrintf("bridge request in slot %d refused: %s", index, why.c_str());
        job->writer.Finish(FS_FATAL_ERROR, 0, 0);
        return;
    }
    if (IsLocalDestination(r.to)) {
        LogPrintf("bridge request in slot %d refused: destination <%s> is a local file", index,
                  r.to);
        job->writer.Finish(FS_BAD_ADDRESS, kCodeBridgeBadAddress, 0);
        return;
    }
    if (r.kind != kKindFax) {
        r.file[0] = '\0';  // only a fax carries a document
    } else if (r.file[0] != '\0') {
        std::string reason;
        job->document = OpenSpooledDocument(r.file, &reason);
        if (job->document < 0) {
            LogPrintf("bridge request in slot %d refused: document <%s>: %s", index, r.file,
                      reason.c_str());
            job->writer.Finish(FS_FATAL_ERROR, kCodeDocumentUnreadable, 0);
            return;
        }
        // The transfer opens this name, which is the file already opened and checked here,
        // whatever happens to the path meanwhile.
        StrCopy(r.file, sizeof r.file, DescriptorPath(job->document));
    }
    // The last look before the server is called: a requester that has ended wants nothing.
    if (who.serial != 0 && !ProcessRuns(who.pid, who.start)) {
        if (FreeBridgeSlot(slot, std::chrono::milliseconds(0)))
            LogPrintf(
                "bridge request in slot %d not started: its requester %d has ended, slot "
                "freed",
                index, static_cast<int>(who.pid));
        owners_[static_cast<size_t>(index)] = Requester{};
        return;
    }

    ThreadHandle* thread = starter_(BridgeTransferThread, job.get());
    if (thread == nullptr) {
        LogSystemError("pthread_create(TransmitFileThread):", static_cast<uint32_t>(errno));
        backoff_ = kBridgeBackoffTicks;
        job->writer.Finish(FS_FATAL_ERROR, 0, 0);
        return;
    }
    job.release();  // the thread owns it now
    CloseThread(thread);
}

}  // namespace kd::client
