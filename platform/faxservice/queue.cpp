#include "platform/faxservice/queue.h"

#include <unistd.h>

#include <atomic>

#include "platform/faxservice/faxd_log.h"
#include "platform/faxservice/text16.h"

namespace kd::faxd {

namespace {

using Clock = std::chrono::steady_clock;
// A status buffer larger than this is not believed.
constexpr DWORD kMaxStatusBytes = 64 * 1024;

BOOL SendCallback(HANDLE, HCALL, DWORD, DWORD) {
    return TRUE;
}

}  // namespace

uint32_t DeviceStatusOf(uint32_t state) {
    switch (state) {
        case FS_INITIALIZING:
            return FPS_INITIALIZING;
        case FS_USER_ABORT:
            return FPS_ABORTING;
        default:
            // The other states have the same values in both lists.
            return state;
    }
}

Queue::Queue(Providers& providers, QueueTiming timing) : providers_(providers), timing_(timing) {}

Queue::~Queue() {
    Stop();
}

void Queue::Start() {
    scheduler_ = std::thread([this] { Scheduler(); });
}

void Queue::Stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (scheduler_.joinable()) scheduler_.join();
    std::map<uint32_t, std::thread> runners;
    {
        std::lock_guard<std::mutex> guard(lock_);
        runners.swap(runners_);
    }
    for (auto& [id, t] : runners)
        if (t.joinable()) t.join();
}

uint32_t Queue::ReserveId() {
    std::lock_guard<std::mutex> guard(lock_);
    return nextId_++;
}

void Queue::Add(Job job) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        job.due = Clock::now();
        const uint32_t id = job.id;
        jobs_[id] = std::move(job);
    }
    wake_.notify_all();
}

std::vector<Job> Queue::Snapshot() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Job> out;
    out.reserve(jobs_.size());
    for (const auto& [id, job] : jobs_) out.push_back(job);
    return out;
}

void Queue::Scheduler() {
    std::unique_lock<std::mutex> lock(lock_);
    while (!stopping_) {
        // Threads of jobs that have ended are joined here, outside their own run.
        for (uint32_t id : finishedRunners_) {
            auto it = runners_.find(id);
            if (it == runners_.end()) continue;
            std::thread t = std::move(it->second);
            runners_.erase(it);
            lock.unlock();
            t.join();
            lock.lock();
        }
        finishedRunners_.clear();

        const auto now = Clock::now();
        auto next = now + std::chrono::seconds(2);
        bool due = false;
        for (auto& [id, job] : jobs_) {
            if (job.running || job.ended) continue;
            if (job.due <= now)
                due = true;
            else if (job.due < next)
                next = job.due;
        }
        if (due) {
            // Registrations may have changed since the last job: a provider registered by the
            // installer is taken into use without a restart of the service.
            lock.unlock();
            providers_.Refresh();
            Provider* device = providers_.Device();
            lock.lock();
            if (device == nullptr) {
                if (!noDeviceLogged_) Log("no fax device registered, queued jobs wait");
                noDeviceLogged_ = true;
            } else {
                noDeviceLogged_ = false;
                for (auto& [id, job] : jobs_) {
                    if (stopping_ || runners_.size() >= timing_.maxRunning) break;
                    if (job.running || job.ended || job.due > Clock::now()) continue;
                    job.running = true;
                    ++job.tries;
                    job.queueStatus = JS_INPROGRESS;
                    const uint32_t jobId = id;
                    runners_[jobId] = std::thread([this, jobId, device] { Run(jobId, device); });
                }
            }
        }
        wake_.wait_until(lock, next);
    }
}

uint32_t Queue::Poll(Provider* device, HANDLE handle, uint32_t id) {
    DWORD required = 0;
    device->reportStatus(handle, nullptr, 0, &required);
    if (required < sizeof(FAX_DEV_STATUS) || required > kMaxStatusBytes) return 0;
    // Room for the strings behind the structure, aligned as the structure wants.
    std::vector<uint64_t> buffer((required + sizeof(uint64_t) - 1) / sizeof(uint64_t) + 1);
    auto* status = reinterpret_cast<FAX_DEV_STATUS*>(buffer.data());
    if (!device->reportStatus(handle, status, static_cast<DWORD>(buffer.size() * sizeof(uint64_t)),
                              &required))
        return 0;
    const uint32_t state = status->StatusId;
    std::lock_guard<std::mutex> guard(lock_);
    auto it = jobs_.find(id);
    if (it != jobs_.end() && it->second.state != state) {
        it->second.state = state;
        it->second.deviceStatus = DeviceStatusOf(state);
        Log("job %u: status %s", id, StateName(state).c_str());
    }
    return state;
}

void Queue::Run(uint32_t id, Provider* device) {
    Job job;
    {
        std::lock_guard<std::mutex> guard(lock_);
        job = jobs_[id];
    }
    Log("job %u: try %d on <%s>", id, job.tries, Shown(device->deviceName).c_str());
    HANDLE handle = nullptr;
    if (!device->startJob(0, device->deviceIdPrefix, &handle, nullptr, 0)) {
        Log("job %u: FaxDevStartJob failed (%d)", id, errno);
        End(id, FALSE, FS_LINE_UNAVAILABLE);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        Job& j = jobs_[id];
        j.state = FS_INITIALIZING;
        j.deviceStatus = FPS_INITIALIZING;
    }
    Log("job %u: status %s", id, StateName(FS_INITIALIZING).c_str());

    std::u16string file = kd::fax::ToUtf16(job.file);
    std::u16string callerName = kd::fax::ToUtf16(job.params.senderName);
    std::u16string callerNumber = kd::fax::ToUtf16(job.params.tsid);
    std::u16string receiverName = kd::fax::ToUtf16(job.params.recipientName);
    std::u16string receiverNumber = kd::fax::ToUtf16(job.params.recipientNumber);
    FAX_SEND send{};
    send.SizeOfStruct = sizeof send;
    send.FileName = file.data();
    send.CallerName = callerName.data();
    send.CallerNumber = callerNumber.data();
    send.ReceiverName = receiverName.data();
    send.ReceiverNumber = receiverNumber.data();

    // The provider's state is polled on a thread of its own while FaxDevSend blocks this one.
    std::mutex doneLock;
    std::condition_variable doneCv;
    bool done = false;
    std::thread poller([&] {
        std::unique_lock<std::mutex> lock(doneLock);
        while (!doneCv.wait_for(lock, timing_.statusPoll, [&] { return done; })) {
            lock.unlock();
            Poll(device, handle, id);
            lock.lock();
        }
    });
    const BOOL sent = device->send(handle, &send, SendCallback);
    {
        std::lock_guard<std::mutex> guard(doneLock);
        done = true;
    }
    doneCv.notify_all();
    poller.join();
    uint32_t state = Poll(device, handle, id);
    if (state == 0) {
        std::lock_guard<std::mutex> guard(lock_);
        state = jobs_[id].state;
    }
    device->endJob(handle);
    End(id, sent, state);
}

void Queue::End(uint32_t id, BOOL sent, uint32_t state) {
    std::lock_guard<std::mutex> guard(lock_);
    finishedRunners_.push_back(id);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    Job& job = it->second;
    job.running = false;
    job.state = state;
    job.deviceStatus = DeviceStatusOf(state);
    if (sent && state == FS_COMPLETED) {
        Log("job %u completed", id);
        if (!job.file.empty()) unlink(job.file.c_str());
        jobs_.erase(it);
        wake_.notify_all();
        return;
    }
    if (state == FS_LINE_UNAVAILABLE && job.tries < timing_.maxTries && !stopping_) {
        job.queueStatus = JS_RETRYING;
        job.due = Clock::now() + timing_.retryDelay;
        Log("job %u: try %d ended with FS_LINE_UNAVAILABLE, next try in %lld ms", id, job.tries,
            static_cast<long long>(timing_.retryDelay.count()));
        wake_.notify_all();
        return;
    }
    job.queueStatus = state == FS_LINE_UNAVAILABLE ? JS_RETRIES_EXCEEDED : JS_FAILED;
    job.ended = true;
    Log("job %u failed with %s after %d tr%s", id, StateName(state).c_str(), job.tries,
        job.tries == 1 ? "y" : "ies");
    if (!job.file.empty()) unlink(job.file.c_str());
    job.file.clear();
    // Only the newest failures stay listed.
    size_t ended = 0;
    for (auto& [jid, j] : jobs_) ended += j.ended;
    for (auto e = jobs_.begin(); e != jobs_.end() && ended > timing_.keepEnded;) {
        if (e->second.ended) {
            e = jobs_.erase(e);
            --ended;
        } else {
            ++e;
        }
    }
    wake_.notify_all();
}

}  // namespace kd::faxd
