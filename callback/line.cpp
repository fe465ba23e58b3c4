/*
 * Keeps the provider's single line and its single call in one process-wide state guarded by a
 * recursive mutex, and turns a dial into a callback request for the client. DialCall claims a slot
 * in the shared bridge block and starts a thread that follows that slot, turning status changes
 * into LINE_CALLSTATE events, while the dialing caller waits until the client picks the request up
 * or fails. Each call gets a generation number, and a thread's reports count only while the record
 * still holds that generation, so Drop, CloseLine, a new call or ClearAll silence an older thread.
 * StopCallThreads stops and joins all threads at shutdown or unload.
 */
#include "callback/line.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "callback/call_states.h"
#include "callback/texts.h"
#include "common/bridge/bridge_block.h"
#include "common/bridge/bridge_slots.h"
#include "common/cpp/textutil.h"
#include "common/fax/transfer_request.h"

namespace kd::callback {
namespace {

// Filled by InitProvider and EnumDevices. Only lineBase and completion are read by the code below.
struct ProviderRecord {
    DWORD version = 0;
    DWORD providerId = 0;
    DWORD lineBase = 0;
    DWORD phoneBase = 0;
    ASYNC_COMPLETION completion = nullptr;
    DWORD_PTR numLines = 0;
    DWORD_PTR numPhones = 0;
    HPROVIDER hProvider = 0;
    LINEEVENT lineCreate = nullptr;
    PHONEEVENT phoneCreate = nullptr;
};

struct CallRecord {
    DWORD state = 0;  // LINECALLSTATE_, 0 when there is no call
    DWORD detail = 0;
    DWORD requestId = 0;
    HTAPICALL htCall = 0;
    char origin[256] = {};  // always empty: the client puts in the user's own number
    char dest[256] = {};
    DWORD countryCode = 0;
    std::vector<uint8_t> params;  // the application's call parameters, when it gave any
    // Taken from nextGeneration, which starts at 1, so a live call never has generation 0.
    uint64_t generation = 0;      // which call this is; 0 when the record is clear
    bool dialed = false;          // a request is placed (or being placed) for this call
};

struct LineRecord {
    HTAPILINE htLine = 0;
    LINEEVENT eventProc = nullptr;
    DWORD lineStates = 0;
    DWORD addressStates = 0;
    CallRecord call;
};

enum class Phase { Waiting, PickedUp, Failed };

// One dialled request and the thread that follows it.
struct CallJob {
    // Copied from the call record when the job is made, and used for every report the thread
    // sends.
    uint64_t generation = 0;
    // Set by StopCallThreads and passed on to the follower through RequesterTiming. An Inactive
    // outcome seen after a stop is not reported.
    std::atomic<bool> stop{false};
    // Set as the thread's last step, so ReapFinished joins only threads that have nothing left to
    // do.
    std::atomic<bool> finished{false};
    std::mutex m;
    std::condition_variable cv;
    // Written once, from Waiting to PickedUp or Failed, under m. DialCall waits on cv for that
    // change.
    Phase phase = Phase::Waiting;
    std::thread thread;
};

// Everything the provider keeps, never destroyed: the host may exit (or unload the library)
// without the provider's shutdown, and a record torn down under a call thread, or a thread
// object destroyed before it was joined, would end the host. The leave handler stops and joins
// the threads instead.
struct ProviderState {
    std::recursive_mutex lock;
    ProviderRecord provider;
    LineRecord line;
    // Only ever incremented, so a generation is never reused for a second call.
    uint64_t nextGeneration = 1;
    std::mutex jobsLock;
    std::vector<std::shared_ptr<CallJob>> jobs;
};

ProviderState& S() {
    static auto* state = new ProviderState;
    return *state;
}

LONG Err(uint32_t code) {
    return static_cast<LONG>(code);
}

void ClearCall() {
    // Callers hold S().lock. Resetting the record also sets the generation to 0, which every older
    // call thread then fails to match.
    S().line.call = CallRecord{};
}

// Sends LINE_CALLSTATE for the call of `generation`, if the record still holds that call and
// its state changes.
void Report(uint64_t generation, CallState s) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    CallRecord& c = S().line.call;
    // A generation of 0, or one the record no longer holds, means the call was dropped, closed or
    // replaced, so nothing is sent.
    if (generation == 0 || c.generation != generation) return;
    // A repeated status produces no second event. For example, two TRANSMITTING updates both map
    // to CONNECTED, and only the first is sent.
    if (c.state == s.state && c.detail == s.detail) return;
    c.state = s.state;
    c.detail = s.detail;
    if (S().line.eventProc)
        S().line.eventProc(S().line.htLine, c.htCall, LINE_CALLSTATE, s.state, s.detail,
                           LINEMEDIAMODE_INTERACTIVEVOICE);
}

// The first decision wins. A later call finds the phase already set and changes nothing, so a
// waiting DialCall is woken exactly once.
void Decide(CallJob* job, Phase phase) {
    std::lock_guard<std::mutex> g(job->m);
    if (job->phase != Phase::Waiting) return;
    job->phase = phase;
    job->cv.notify_all();
}

void CallThread(CallJob* job, TransferRequest* block, int slot, uint32_t serial,
                RequesterTiming timing) {
    bool picked = false;
    try {
        // The first progress callback is taken as the client's pickup. It releases the waiting
        // DialCall and sends DIALING before the mapped status, so the application always sees
        // DIALING first.
        auto progress = [&](uint32_t status, uint32_t) {
            if (!picked) {
                picked = true;
                Decide(job, Phase::PickedUp);
                Report(job->generation, {LINECALLSTATE_DIALING, 0});
            }
            Report(job->generation, CallStateForStatus(status));
        };
        BridgeResult r = FollowBridgeSlot(block, slot, serial, timing, progress);
        switch (r.outcome) {
            // On a normal end, the final status is mapped. For example, FS_BUSY becomes
            // DISCONNECTED with the BUSY mode.
            case BridgeOutcome::Finished:
                Report(job->generation, CallStateForStatus(r.status));
                break;
            case BridgeOutcome::Inactive:
                // When the follow ended because of a stop, the host is shutting down and no
                // disconnect is reported.
                if (!job->stop.load())
                    Report(job->generation,
                           {LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNAVAIL});
                break;
            case BridgeOutcome::BlockLost:
                // A lost block ends a call that had been picked up as a plain disconnect. Without
                // a pickup, the DialCall error already tells the application.
                if (picked) Report(job->generation, CallStateForStatus(0));
                break;
            case BridgeOutcome::NoBlock:
            case BridgeOutcome::NoSlot:
            case BridgeOutcome::NotPickedUp:
                break;
        }
    } catch (...) {
        // Out of memory while following: the request is left to the client's clean-up.
    }
    // Without a pickup, DialCall is released with Failed and returns an error.
    if (!picked) Decide(job, Phase::Failed);
    job->finished.store(true);
}

// Joins the threads that have ended. Called with the jobs lock held.
void ReapFinished() {
    // The join is immediate because finished is set as the thread's last step. Jobs that are still
    // running stay in the list.
    for (auto it = S().jobs.begin(); it != S().jobs.end();) {
        if ((*it)->finished.load()) {
            if ((*it)->thread.joinable()) (*it)->thread.join();
            it = S().jobs.erase(it);
        } else {
            ++it;
        }
    }
}

uint32_t PickupPolls() {
    const char* v = std::getenv(kPickupPollsEnv);
    if (v != nullptr && *v != '\0') {
        size_t used = 0;
        long n = ParseDecimalPrefix(v, &used);
        // Only a whole decimal from 1 to 300 is taken. For example, "45" gives 45, while "45x",
        // "0" or "500" fall back to 300.
        if (used > 0 && v[used] == '\0' && n >= 1 && n <= 300) return static_cast<uint32_t>(n);
    }
    return 300;
}

// Steps 2 to 6 of a dial, for the call of `generation`.
LONG DialCall(uint64_t generation, DRV_REQUESTID requestId, const char16_t* dest,
              DWORD countryCode) {
    char to[256];
    // The destination is narrowed before the lock is taken, so the conversion runs outside it.
    NarrowText(dest, to, sizeof to);
    TransferRequest request{};
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        CallRecord& c = S().line.call;
        // A generation mismatch means the call was dropped or replaced between MakeCall or Dial
        // and this point.
        if (c.generation != generation || c.state == 0) return Err(LINEERR_INVALCALLHANDLE);
        // One request per call: a second dial would place a second callback.
        if (c.dialed || c.state != LINECALLSTATE_IDLE) return Err(LINEERR_INVALCALLSTATE);
        c.dialed = true;
        StrCopy(c.dest, sizeof c.dest, to);
        c.requestId = requestId;
        c.countryCode = countryCode;
        StrCopy(request.from, sizeof request.from, c.origin);
        StrCopy(request.to, sizeof request.to, c.dest);
    }
    request.kind = kKindCallback;
    request.tag = 0;  // the driver call handle

    // A failed request releases the call, so the line takes the next one.
    auto fail = [&](uint32_t code) {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        // The call is cleared only if it is still this dial's call, so a newer call made meanwhile
        // is left alone.
        if (S().line.call.generation == generation) ClearCall();
        return Err(code);
    };
    TransferRequest* block = OpenBridgeBlock(kBridgeBlockSize, true);
    if (block == nullptr) return fail(LINEERR_RESOURCEUNAVAIL);
    const uint32_t serial = NewBridgeSerial();
    // A negative slot means no slot could be claimed, and the call is released with a resource
    // error.
    const int slot = ClaimBridgeSlot(block, request, serial);
    if (slot < 0) return fail(LINEERR_RESOURCEUNAVAIL);

    auto job = std::make_shared<CallJob>();
    job->generation = generation;
    RequesterTiming timing;
    timing.pickupPolls = PickupPolls();
    timing.stop = &job->stop;
    try {
        job->thread = std::thread(CallThread, job.get(), block, slot, serial, timing);
    } catch (...) {
        // Without a thread, nothing would follow the claimed slot, so it is freed here.
        FreeBridgeSlot(block[slot]);
        return fail(LINEERR_OPERATIONFAILED);
    }
    {
        std::lock_guard<std::mutex> g(S().jobsLock);
        // The list is reaped before the new job is added, so it holds only threads that have not
        // finished yet.
        ReapFinished();
        S().jobs.push_back(job);
    }
    std::unique_lock<std::mutex> lk(job->m);
    // This waits without S().lock held, so the thread's reports can proceed. It ends only after
    // the thread's Decide, which follows a pickup or the end of the follow.
    job->cv.wait(lk, [&] { return job->phase != Phase::Waiting; });
    if (job->phase == Phase::PickedUp) return 0;
    lk.unlock();
    return fail(LINEERR_RESOURCEUNAVAIL);
}

}  // namespace

void ClearAll() {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    S().provider = ProviderRecord{};
    S().line = LineRecord{};
}

void StopCallThreads() {
    std::vector<std::shared_ptr<CallJob>> jobs;
    {
        std::lock_guard<std::mutex> g(S().jobsLock);
        // The list is taken out under the lock and joined outside it, so registering a new job is
        // not held up by the joins.
        jobs.swap(S().jobs);
    }
    // Every stop flag is set before the first join, so all threads wind down together.
    for (auto& j : jobs) j->stop.store(true);
    for (auto& j : jobs)
        if (j->thread.joinable()) j->thread.join();
}

void InitProvider(DWORD version, DWORD providerId, DWORD lineBase, DWORD phoneBase,
                  DWORD_PTR numLines, DWORD_PTR numPhones, ASYNC_COMPLETION completion) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    S().provider.version = version;
    S().provider.providerId = providerId;
    S().provider.lineBase = lineBase;
    S().provider.phoneBase = phoneBase;
    S().provider.numLines = numLines;
    S().provider.numPhones = numPhones;
    S().provider.completion = completion;
    // A new provider start begins with no line open and no call.
    S().line = LineRecord{};
}

void EnumDevices(DWORD providerId, HPROVIDER hProvider, LINEEVENT lineCreate,
                 PHONEEVENT phoneCreate) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    S().provider.providerId = providerId;
    S().provider.hProvider = hProvider;
    S().provider.lineCreate = lineCreate;
    S().provider.phoneCreate = phoneCreate;
}

DWORD LineDeviceBase() {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    return S().provider.lineBase;
}

void OpenLine(HTAPILINE htLine, LINEEVENT eventProc) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    // Opening resets the record, so a call left from an earlier open is dropped and its thread's
    // reports no longer match.
    S().line = LineRecord{};
    S().line.htLine = htLine;
    S().line.eventProc = eventProc;
}

void CloseLine() {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    S().line = LineRecord{};
}

void SetStatusMessages(DWORD lineStates, DWORD addressStates) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    S().line.lineStates = lineStates;
    S().line.addressStates = addressStates;
}

LONG MakeCall(DRV_REQUESTID requestId, HTAPICALL htCall, const char16_t* dest, DWORD countryCode,
              const LINECALLPARAMS* params) {
    uint64_t generation = 0;
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        CallRecord& c = S().line.call;
        // A new call is refused while one is active. Only no call, a disconnected call or an
        // unknown state lets the line take another.
        if (c.state != 0 && c.state != LINECALLSTATE_DISCONNECTED &&
            c.state != LINECALLSTATE_UNKNOWN)
            return Err(LINEERR_INUSE);
        ClearCall();
        c.requestId = requestId;
        c.htCall = htCall;
        c.state = LINECALLSTATE_IDLE;  // no event: the call does not exist for TAPI yet
        c.countryCode = countryCode;
        // The parameters are copied only when their stated size is below kMaxCallParams, and the
        // copy covers dwTotalSize bytes.
        if (params != nullptr && params->dwTotalSize < kMaxCallParams) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(params);
            c.params.assign(bytes, bytes + params->dwTotalSize);
        }
        c.generation = generation = S().nextGeneration++;
    }
    // Without a destination, the call stays IDLE and undialed until lineDial supplies one.
    if (dest == nullptr) return 0;
    return DialCall(generation, requestId, dest, countryCode);
}

LONG Dial(DRV_REQUESTID requestId, const char16_t* dest, DWORD countryCode) {
    uint64_t generation = 0;
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        // A dial needs a call made by MakeCall. DialCall then refuses a call that is already
        // dialed or is no longer IDLE.
        if (S().line.call.state == 0) return Err(LINEERR_INVALCALLHANDLE);
        generation = S().line.call.generation;
    }
    return DialCall(generation, requestId, dest, countryCode);
}

LONG Drop(DRV_REQUESTID requestId) {
    ASYNC_COMPLETION completion = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        CallRecord& c = S().line.call;
        // The application is told the call is IDLE, but only if a call exists and an event
        // callback is set.
        if (c.state != 0 && S().line.eventProc)
            S().line.eventProc(S().line.htLine, c.htCall, LINE_CALLSTATE, LINECALLSTATE_IDLE, 0,
                               LINEMEDIAMODE_INTERACTIVEVOICE);
        completion = S().provider.completion;
        // The request in the block goes on; its thread finds the record no longer its own.
        ClearCall();
    }
    // The completion callback runs after the lock is released, so the host's callback does not run
    // under the provider's lock.
    if (completion) completion(requestId, 0);
    return static_cast<LONG>(requestId);
}

void FillCallInfo(LINECALLINFO* info) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    const CallRecord& c = S().line.call;
    info->dwLineDeviceID = S().provider.lineBase + 0;
    info->dwAddressID = 0;
    info->dwBearerMode = LINEBEARERMODE_VOICE;
    info->dwRate = 64000;
    info->dwMediaMode = LINEMEDIAMODE_INTERACTIVEVOICE;
    info->dwAppSpecific = 0;
    info->dwCallID = 0;
    info->dwRelatedCallID = 0;
    DWORD flags = 0;
    constexpr size_t kFlagsEnd = offsetof(LINECALLPARAMS, dwCallParamFlags) + sizeof(DWORD);
    // The flags are read from the saved parameters only if the copy is long enough to contain
    // dwCallParamFlags. Otherwise they are 0.
    if (c.params.size() >= kFlagsEnd)
        std::memcpy(&flags, c.params.data() + offsetof(LINECALLPARAMS, dwCallParamFlags),
                    sizeof flags);
    info->dwCallParamFlags = flags;
    info->DialParams = LINEDIALPARAMS{0, 0, 0, 0};
    info->dwOrigin = LINECALLORIGIN_OUTBOUND;
    info->dwReason = LINECALLREASON_DIRECT;
    info->dwCompletionID = 0;
    info->dwCountryCode = c.countryCode;
    info->dwTrunk = 0xFFFFFFFF;
}

}  // namespace kd::callback
