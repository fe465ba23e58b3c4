// The send scheduler: the tray process's thread that drives every spooled job to a final state.
// About once a second it looks at each job: asks for a missing destination, starts transfers to
// the server within the limits, follows them, counts attempts, plans repeats, backs off while the
// server is busy, and polls the server for jobs it has taken over. Every change goes to the job
// file first.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "client/protocol/transmit.h"
#include "client/spool/clock.h"
#include "client/spool/document_parts.h"
#include "client/spool/job_list.h"
#include "common/fax/transfer_request.h"

struct ThreadHandle;

namespace kd::spool {

// The texts of the states the administration window shows; null for the others.
const char* GetJobStateText(uint32_t code);

// Applies the server's status answer (the finished request's body, JSON) to the job and frees
// the body. True when the body was a JSON object.
bool ProcessResponseData(SpoolJob& job, TransferRequest& request);

// The notification bits of a request for the NotifyPolicy setting: table A for polls and
// asynchronous sends, table B for ordinary sends (`attempt` is this attempt's number, from 1).
uint32_t NotifyBitsPolls(uint32_t policy);
uint32_t NotifyBitsSend(uint32_t policy, uint32_t attempt, uint32_t repeatMax);

// What the scheduler takes from the layers above the spooler; every member is required.
struct SchedulerParts {
    // Carries out the sends and polls.
    Transmitter transmit;
    // Stamps the headline on an outgoing fax (FaxNoBanner 0, not sent through the queue).
    HeadlineCopier copyWithHeadline;
};

class SendScheduler {
  public:
    // A scheduler on `list` with its parts. With a part missing the result is null and *error
    // names the part: a spooler that cannot stamp its faxes does not start.
    static std::unique_ptr<SendScheduler> Make(JobList& list, SchedulerParts parts,
                                               std::string* error,
                                               SpoolClock& clock = SystemClock());
    // Stops the thread and waits for the transfers that still run (bounded, logged).
    ~SendScheduler();
    SendScheduler(const SendScheduler&) = delete;
    SendScheduler& operator=(const SendScheduler&) = delete;

    // Reads FaxConcurrentMax, FaxNewSendConnsMax and FaxNewQueryConnsMax (the thread does it
    // at its start).
    void ReadLimits();
    // One pass over the job list at the clock's time. False when it was skipped because a job
    // was added less than three seconds ago.
    bool Pass();
    // The pause before the next pass: 1000 ms, or 5000 ms more after each pass that met a busy
    // server, at most 30000 ms.
    uint32_t NextInterval();
    bool backOff() const { return backOff_; }
    // Transfers started by this scheduler that have not been finished by a pass.
    int running() const { return running_.load(); }

    bool Start();
    // Clears the running flag and waits for the thread (at most `waitMs`).
    bool Stop(uint32_t waitMs = 5000);

  private:
    struct PassCounts {
        uint32_t now = 0;
        int active = 0;
        uint32_t sends = 0;
        uint32_t polls = 0;
    };
    static void Entry(void* self);
    void Run();
    void HandleJob(SpoolJob& job, PassCounts& pass);
    bool AskForDestination(SpoolJob& job);
    void FinishTransfer(SpoolJob& job, PassCounts& pass);
    // The end of an ordinary send with `code`: counts the attempt, plans the repeat or closes.
    void EndAttempt(SpoolJob& job, uint32_t code, uint32_t now);
    // Applies the server's answer about an interrupted attempt (the finished query `r`).
    void FollowInterrupted(SpoolJob& job, TransferRequest& r, uint32_t now);
    // Applies a status answer about a job the server owns: its fields, the next poll, the end.
    void ApplyServerJob(SpoolJob& job, TransferRequest& r, uint32_t now);
    bool DocumentReadable(const SpoolJob& job, std::string& why);
    bool SendFax(SpoolJob& job, uint32_t now);
    void Release(TransferRequest* request, const std::string& image);
    void ReapOrphans();

    SendScheduler(JobList& list, SchedulerParts parts, SpoolClock& clock);

    JobList& list_;
    const SchedulerParts parts_;
    SpoolClock& clock_;
    uint32_t concurrentMax_ = 1;
    bool unlimited_ = false;
    uint32_t newSendMax_ = 10;
    uint32_t newQueryMax_ = 10;
    bool backOff_ = false;
    uint32_t interval_ = 1000;
    std::atomic<bool> runningFlag_{false};
    std::atomic<int> running_{0};
    std::set<uint64_t> unanswered_;  // jobs whose destination nobody could be asked for
    std::set<uint64_t> asked_;       // interrupted jobs the server was asked about already
    ThreadHandle* thread_ = nullptr;
};

// ---- The tray process's spooler -----------------------------------------------------------------

// Starts the spool watch (no notification, options 0) and the scheduler on it with `parts`; logs
// "print spooler started". False when either cannot start; a missing part is logged and nothing
// starts.
bool StartFaxSpooler(SchedulerParts parts, SpoolClock& clock = SystemClock());
// Stops the scheduler and then the watch.
bool StopFaxSpooler();
// The session ends (log-off or shut-down): the scheduler stops at its next turn.
void SetFaxSpoolerEndOfSession();

}  // namespace kd::spool
