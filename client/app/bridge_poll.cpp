#include "client/app/bridge_poll.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "client/app/spooled_document.h"
#include "client/protocol/fax_states.h"
#include "client/protocol/status_texts.h"
#include "client/protocol/transmit.h"
#include "common/bridge/bridge_block.h"
#include "common/bridge/bridge_slots.h"
#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "common/cpp/textutil.h"

namespace kd::client {

namespace {

constexpr uint32_t kMirrorMs = 20;
// Transfers end by their own time limits long before this; past it the slot is given up.
constexpr uint32_t kMirrorLimit = 4u * 3600u * 1000u / kMirrorMs;

struct BridgeJob {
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
    ThreadHandle* transfer = StartThread(TransmitFileThread, &r);
    if (transfer == nullptr) {
        LogSystemError("ThreadStart(TransmitFileThread):", static_cast<uint32_t>(errno));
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

BridgePoller::BridgePoller(Starter starter)
    : starter_(starter != nullptr ? starter
                                  : [](ThreadEntry e, void* p) { return StartThread(e, p); }) {}

bool BridgePoller::TryOpen() {
    block_ = OpenBridgeBlock(kBridgeBlockSize, false);
    if (block_ == nullptr && errno == kBridgeErrorIncompatible && !incompatibleLogged_) {
        LogPrintf("%s", kBridgeIncompatibleLog);
        incompatibleLogged_ = true;
    }
    return block_ != nullptr;
}

void BridgePoller::OpenAtStart() {
    TryOpen();
}

void BridgePoller::Tick() {
    if (block_ == nullptr) {
        if (!TryOpen()) return;
        LogPrintf("service provider started");
    }
    // Anyone can cut the block short; the slots are touched only while it is whole.
    uint64_t size = 0;
    switch (CheckBridgeBlock(&size)) {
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
    for (uint32_t i = 0; i < kBridgeSlotCount; ++i)
        if (LoadField(block_[i].pending) != 0) PickUp(static_cast<int>(i));
}

void BridgePoller::PickUp(int index) {
    TransferRequest& slot = block_[index];
    const uint32_t serial = LoadField(slot.pending);
    if (serial == 0) return;
    if (LoadField(slot.kind) == kKindFax && RegGetNumber("MultiUserEnv") != 0) {
        // Without the local fax service nobody can tell whose fax this is: it stays pending for
        // the client of the session that owns it.
        backoff_ = kBridgeBackoffTicks;
        return;
    }

    auto job = std::make_unique<BridgeJob>(
        BridgeJob{BridgeSlotWriter(&slot, serial), TransferRequest{}, index});
    std::string why;
    const bool valid = CopyBridgeRequest(slot, &job->request, &why);
    if (!job->writer.Acquire()) return;  // given up meanwhile, or another client took it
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

    ThreadHandle* thread = starter_(BridgeTransferThread, job.get());
    if (thread == nullptr) {
        LogSystemError("ThreadStart(TransmitFileThread):", static_cast<uint32_t>(errno));
        backoff_ = kBridgeBackoffTicks;
        job->writer.Finish(FS_FATAL_ERROR, 0, 0);
        return;
    }
    job.release();  // the thread owns it now
    CloseThread(thread);
}

BridgePoller& ClientBridge() {
    static BridgePoller poller;
    return poller;
}

}  // namespace kd::client
