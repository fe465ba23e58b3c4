/*
 * Keeps a mutex-guarded map from Job-GUID to job record, bounded by a capacity, and answers status
 * queries and cancellations from it. Jobs taken over through Add carry a timed list of scenario
 * states, and StatusOf picks the current one from the time elapsed since the job was taken, so
 * these jobs move on without any timer. Jobs started through Receiving begin at 120 and change
 * only through Transmitted, and Forget rolls them back to the record saved in earlier. Every
 * public method takes mu_, and StatusOf relies on the caller holding it.
 */
#include "counterparts/server/jobs.h"

#include <time.h>

namespace ksim {

// The zone offset tm_gmtoff, which includes daylight saving, is added to the UTC seconds, so local
// wall time is counted as if it were UTC. For example, 1000 UTC seconds in a zone at +3600 gives
// 4600.
long long LocalSeconds(std::chrono::system_clock::time_point t) {
    time_t secs = std::chrono::system_clock::to_time_t(t);
    struct tm local {};
    localtime_r(&secs, &local);
    return static_cast<long long>(secs) + local.tm_gmtoff;
}

std::vector<QueueState> JobQueue::DefaultStates() {
    return {{0, 120, 0}, {1000, 200, 1}};
}

bool JobQueue::Add(const std::string& guid, std::vector<QueueState> states, int repeatMax) {
    std::lock_guard<std::mutex> lock(mu_);
    // A new GUID is refused when the queue is full, but a known GUID can always be replaced.
    // Because a fresh Job is assigned, the replacement also clears any cancellation and direct
    // state.
    if (!jobs_.count(guid) && jobs_.size() >= capacity_) return false;
    Job job;
    job.taken = std::chrono::steady_clock::now();
    job.takenWall = std::chrono::system_clock::now();
    job.states = std::move(states);
    job.repeatMax = repeatMax;
    jobs_[guid] = std::move(job);
    return true;
}

bool JobQueue::Receiving(const std::string& guid) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = jobs_.find(guid);
    if (it == jobs_.end() && jobs_.size() >= capacity_) return false;
    Job job;
    job.taken = std::chrono::steady_clock::now();
    job.takenWall = std::chrono::system_clock::now();
    job.direct = true;
    job.changedWall = job.takenWall;
    // The previous record, together with its own earlier chain, is moved into a shared const copy.
    // Repeated Receiving calls therefore nest, and each Forget undoes one level.
    if (it != jobs_.end()) job.earlier = std::make_shared<const Job>(std::move(it->second));
    jobs_[guid] = std::move(job);
    return true;
}

void JobQueue::Forget(const std::string& guid) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = jobs_.find(guid);
    // Only direct jobs can be forgotten. A job added through Add, or an unknown GUID, is left
    // untouched.
    if (it == jobs_.end() || !it->second.direct) return;
    if (it->second.earlier)
        it->second = Job(*it->second.earlier);
    else
        jobs_.erase(it);
}

void JobQueue::Transmitted(const std::string& guid, int status) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = jobs_.find(guid);
    if (it == jobs_.end() || !it->second.direct) return;
    Job& job = it->second;
    job.directStatus = status;
    job.directCount = 1;
    job.changedWall = std::chrono::system_clock::now();
    // After this the saved record is gone, so a later Forget erases the GUID instead of restoring
    // anything.
    job.earlier.reset();
}

JobStatus JobQueue::StatusOf(const Job& job) const {
    JobStatus s;
    s.repeatMax = job.repeatMax;
    // Cancellation takes precedence over both kinds of job. It reports 201 with the repeat count
    // frozen at the moment of cancellation, and the job is closed.
    if (job.cancelled) {
        s.status = 201;
        s.repeatCount = job.cancelledCount;
        s.dateChanged = LocalSeconds(job.cancelledWall);
        s.open = false;
        return s;
    }
    // A direct job always reports a repeatMax of 1, whatever the stored repeatMax is. It stays
    // open while its status is below 200, which means 120 until Transmitted sets one.
    if (job.direct) {
        s.status = job.directStatus;
        s.repeatCount = job.directCount;
        s.repeatMax = 1;
        s.dateChanged = LocalSeconds(job.changedWall);
        s.open = job.directStatus < 200;
        return s;
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - job.taken)
                       .count();
    // The last index whose afterMs has passed wins, and index 0 is used if none has. With states
    // at 0 and 1000 ms, an elapsed time of 400 gives index 0 and 1500 gives index 1.
    size_t current = 0;
    for (size_t i = 0; i < job.states.size(); ++i)
        if (job.states[i].afterMs <= elapsed) current = i;
    const QueueState& st = job.states[current];
    s.status = st.status;
    s.repeatCount = st.repeatCount;
    // The reported change time is when the state was planned to begin (takenWall plus afterMs),
    // not the time of the query.
    s.dateChanged = LocalSeconds(job.takenWall + std::chrono::milliseconds(st.afterMs));
    s.open = current + 1 < job.states.size() || st.status < 200;
    return s;
}

bool JobQueue::Query(const std::string& guid, JobStatus* out) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = jobs_.find(guid);
    if (it == jobs_.end()) return false;
    *out = StatusOf(it->second);
    return true;
}

JobQueue::Cancel JobQueue::CancelJob(const std::string& guid, JobStatus* out) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = jobs_.find(guid);
    if (it == jobs_.end()) return Cancel::kUnknown;
    // The status is read under the same lock that changes the job, so the repeat count frozen
    // below is the one current at cancellation.
    JobStatus now = StatusOf(it->second);
    // A job already in its final state keeps that state, and the caller receives it unchanged.
    if (!now.open) {
        *out = now;
        return Cancel::kAlreadyFinal;
    }
    it->second.cancelled = true;
    it->second.cancelledCount = now.repeatCount;
    it->second.cancelledWall = std::chrono::system_clock::now();
    *out = StatusOf(it->second);
    return Cancel::kCancelled;
}

}  // namespace ksim
