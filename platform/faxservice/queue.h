// The fax service's queue: jobs with their submitter, parameters and fax image, run through a
// device provider's FaxDev entry points on threads of their own, several at once. A job that
// ends with the line unavailable is tried again after a pause, a few times; any other failure
// ends it, and so does a job nobody could send within its lifetime. Finished jobs leave the
// queue; failed ones stay listed (without their image) until newer failures push them out.
//
// The queue survives the service: beside each image "<id>.tif" lies its job file "<id>.job"
// (parameters, state, tries, next try), replaced atomically at every change of state, and the
// file "next-id" keeps job numbers from repeating. A job whose try was under way when the
// service died is tried again at the next start.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/faxservice/fax_interface.h"
#include "platform/faxservice/providers.h"

namespace kd::faxd {

struct JobParams {
    std::string recipientNumber, recipientName, tsid, senderName, senderCompany, senderDept,
        billingCode, deliveryReportAddress, documentName;
};

struct Job {
    uint32_t id = 0;
    uid_t uid = 0;
    std::string user;  // "host\name" of the submitter
    JobParams params;
    std::string file;  // the fax image in the queue folder; empty once removed
    uint64_t size = 0;
    uint32_t queueStatus = JS_PENDING;
    uint32_t deviceStatus = 0;  // FPS_, 0 while no device works on the job
    uint32_t state = 0;         // the provider's last FS_ state
    int tries = 0;
    bool running = false;
    bool ended = false;  // failed for good; listed until pushed out
    std::chrono::steady_clock::time_point due{};
    std::chrono::system_clock::time_point submitted{};  // bounds the job's lifetime
};

// A job file's text, and the job it describes (false with the reason for a file that does not
// parse). The image's path is not stored: it follows from the job's number and folder.
std::string JobFileText(const Job& job);
bool ParseJobFile(const std::string& text, Job* job, std::string* why);

// What one user may keep queued at once (jobs not yet sent or ended).
struct UserQuota {
    uint32_t jobs = 50;
    uint64_t bytes = 200ull << 20;
};

struct QueueTiming {
    int maxTries = 3;                              // tries of a job ended FS_LINE_UNAVAILABLE
    std::chrono::milliseconds retryDelay{120000};  // pause before the next try
    std::chrono::milliseconds statusPoll{200};     // FaxDevReportStatus while a job runs
    size_t maxRunning = 16;                        // jobs on provider threads at once
    size_t keepEnded = 64;                         // failed jobs still listed
    // A job still unsent this long after its submission ends (no device, or none that works).
    std::chrono::milliseconds lifetime{std::chrono::hours(48)};
};

// The device status clients see for a provider's state.
uint32_t DeviceStatusOf(uint32_t fsState);

class Queue {
  public:
    // `folder` holds the images and job files (the service's own, mode 0700).
    Queue(Providers& providers, QueueTiming timing, std::string folder);
    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Takes up the jobs of an earlier run from the folder, before Start. Job files that do not
    // parse are set aside ("<name>.bad") and logged; images without a job and files a write left
    // half done are removed. False with errno when the folder cannot be read.
    bool Restore();
    void Start();
    // Lets running jobs end (their providers' own limits bound that) and stops.
    void Stop();
    // An id for a job about to be submitted (its image is named after it); 0 with errno when the
    // next number cannot be kept on disk.
    uint32_t ReserveId();
    // 0 when `uid` may queue another job of `bytes`, else EDQUOT.
    int CheckQuota(uid_t uid, uint64_t bytes, const UserQuota& quota);
    // Queues a job whose image is in place: 0, EDQUOT when it exceeds its user's quota, or the
    // errno of the job file's write. On failure nothing of the job is queued; its image is the
    // caller's to remove.
    int Add(Job job, const UserQuota& quota);
    // The image path of job `id`.
    std::string ImagePath(uint32_t id) const;
    std::vector<Job> Snapshot();

  private:
    std::string JobPath(uint32_t id) const;
    // Replaces the job's file; false (logged) when that fails. Called with lock_ held.
    bool Save(const Job& job);
    int CheckQuotaLocked(uid_t uid, uint64_t bytes, const UserQuota& quota);
    void EndUnsendable(const std::chrono::system_clock::time_point& now);
    void Fail(Job& job, uint32_t queueStatus);
    void Scheduler();
    void Run(uint32_t id, Provider* device);
    uint32_t Poll(Provider* device, HANDLE handle, uint32_t id);
    void End(uint32_t id, BOOL sent, uint32_t state);

    Providers& providers_;
    QueueTiming timing_;
    const std::string folder_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::map<uint32_t, Job> jobs_;
    uint32_t nextId_ = 1;
    bool stopping_ = false;
    bool noDeviceLogged_ = false;
    std::thread scheduler_;
    std::map<uint32_t, std::thread> runners_;
    std::vector<uint32_t> finishedRunners_;
};

}  // namespace kd::faxd
