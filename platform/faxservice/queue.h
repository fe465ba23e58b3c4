// The fax service's queue: jobs with their submitter, parameters and fax image, run through a
// device provider's FaxDev entry points on threads of their own, several at once. A job that
// ends with the line unavailable is tried again after a pause, a few times; any other failure
// ends it. Finished jobs leave the queue; failed ones stay listed (without their image) until
// newer failures push them out.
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
};

struct QueueTiming {
    int maxTries = 3;                              // tries of a job ended FS_LINE_UNAVAILABLE
    std::chrono::milliseconds retryDelay{120000};  // pause before the next try
    std::chrono::milliseconds statusPoll{200};     // FaxDevReportStatus while a job runs
    size_t maxRunning = 16;                        // jobs on provider threads at once
    size_t keepEnded = 64;                         // failed jobs still listed
};

// The device status clients see for a provider's state.
uint32_t DeviceStatusOf(uint32_t fsState);

class Queue {
  public:
    Queue(Providers& providers, QueueTiming timing);
    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    void Start();
    // Lets running jobs end (their providers' own limits bound that) and stops.
    void Stop();
    // An id for a job about to be submitted (its image is named after it).
    uint32_t ReserveId();
    // Queues a job whose image is in place.
    void Add(Job job);
    std::vector<Job> Snapshot();

  private:
    void Scheduler();
    void Run(uint32_t id, Provider* device);
    uint32_t Poll(Provider* device, HANDLE handle, uint32_t id);
    void End(uint32_t id, BOOL sent, uint32_t state);

    Providers& providers_;
    QueueTiming timing_;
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
