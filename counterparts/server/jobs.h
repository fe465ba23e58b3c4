// Fax jobs the server knows by their Job-GUID: the ones it has taken over (answer 210), which walk
// through the states of their scenario by themselves as time passes, and the ones it sends while
// their sender waits on the line, whose state is what the server has done with them so far. A
// status query reports where a job stands, a cancellation stops it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "counterparts/server/scenario.h"

namespace ksim {

// What a status query reports, plus whether the job can still change.
struct JobStatus {
    int status = 0;
    int repeatCount = 0;
    int repeatMax = 0;
    long long dateChanged = 0;  // seconds since 1970 counted in the server's local time
    bool open = true;           // not yet in its last state and not cancelled
};

class JobQueue {
  public:
    explicit JobQueue(size_t capacity) : capacity_(capacity) {}
    // Takes a job over; a job of the same GUID is replaced (a client sending it again).
    // False when the queue is full.
    bool Add(const std::string& guid, std::vector<QueueState> states, int repeatMax);
    // A fax whose document is arriving: from here on the server knows the job, at work (120).
    // An earlier job of the same GUID is kept aside for Forget. False when the queue is full.
    bool Receiving(const std::string& guid);
    // The document did not arrive whole, or the fax was refused before it was sent: the server
    // knows the GUID as it did before Receiving.
    void Forget(const std::string& guid);
    // The transmission of a received fax ended with `status`.
    void Transmitted(const std::string& guid, int status);
    // False when the job is unknown.
    bool Query(const std::string& guid, JobStatus* out);
    enum class Cancel { kCancelled, kAlreadyFinal, kUnknown };
    Cancel CancelJob(const std::string& guid, JobStatus* out);

    // Default life of a job without a scenario: taken over, sent one second later.
    static std::vector<QueueState> DefaultStates();

  private:
    struct Job {
        std::chrono::steady_clock::time_point taken;
        std::chrono::system_clock::time_point takenWall;
        std::vector<QueueState> states;
        int repeatMax = 0;
        bool cancelled = false;
        int cancelledCount = 0;
        std::chrono::system_clock::time_point cancelledWall;
        // Sent while the sender waited: the state is what happened, not a scenario's plan.
        bool direct = false;
        int directStatus = 120;
        int directCount = 0;  // transmissions made
        std::chrono::system_clock::time_point changedWall;
        std::shared_ptr<const Job> earlier;  // what the server knew of the GUID before
    };
    JobStatus StatusOf(const Job& job) const;

    std::mutex mu_;
    std::map<std::string, Job> jobs_;
    size_t capacity_;
};

// Wall-clock time as seconds since 1970 in the local time of this machine.
long long LocalSeconds(std::chrono::system_clock::time_point t);

}  // namespace ksim
