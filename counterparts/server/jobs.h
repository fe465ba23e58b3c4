// Fax jobs the server has taken over (answer 210). A job walks through the states of its
// scenario by itself as time passes; a status query reports where it stands, a cancellation
// stops it.
#pragma once

#include <chrono>
#include <map>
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
    };
    JobStatus StatusOf(const Job& job) const;

    std::mutex mu_;
    std::map<std::string, Job> jobs_;
    size_t capacity_;
};

// Wall-clock time as seconds since 1970 in the local time of this machine.
long long LocalSeconds(std::chrono::system_clock::time_point t);

}  // namespace ksim
