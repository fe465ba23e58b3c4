/*
 * Keeps fax jobs in memory and in the queue folder: one "<id>.job" key=value file and one
 * "<id>.tif" image per job, plus a "next-id" counter file. Restore rebuilds the job map at start,
 * and Add and ReserveId take new jobs. A scheduler thread marks each due job as in progress on
 * disk and starts a Run thread, which drives the provider's start, send, status and end calls. End
 * then removes the job, schedules a retry, or fails it. lock_ guards the job map, the runner
 * threads and the next number, and wake_ rouses the scheduler after changes.
 */
#include "platform/faxservice/queue.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/text/control.h"
#include "base/text/utf.h"
#include "platform/faxservice/faxd_log.h"
#include "platform/faxservice/wire.h"
#include "platform/system/files.h"
#include "platform/system/folders.h"

namespace kd::faxd {

namespace {

using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;
// A status buffer larger than this is not believed.
constexpr DWORD kMaxStatusBytes = 64 * 1024;
// A job file is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxJobFileBytes = 64 * 1024;
// Written as the first key of every job file. ParseJobFile refuses any other value, so Restore
// sets such a file aside as .bad.
constexpr char kJobFileFormat[] = "1";
// Holds the next job number followed by a single newline.
constexpr char kCounterName[] = "next-id";

// Returns TRUE for every call and keeps no state.
BOOL SendCallback(HANDLE, HCALL, DWORD, DWORD) {
    return TRUE;
}

// Milliseconds since the Unix epoch, the unit used for next-try and submitted in the job file.
int64_t UnixMs(WallClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The job number a name "<digits><suffix>" stands for; 0 for any other name.
uint32_t IdOf(const std::string& name, const char* suffix) {
    // For example, "17.job" with suffix ".job" gives 17. The bare suffix, a name with another
    // suffix, or a number of 0 all give 0, which callers treat as no job.
    const size_t n = std::strlen(suffix);
    if (name.size() <= n || name.compare(name.size() - n, n, suffix) != 0) return 0;
    uint64_t id = 0;
    if (!kd::fax::wire::ParseNumber(name.substr(0, name.size() - n), 0xFFFFFFFFu, &id)) return 0;
    return static_cast<uint32_t>(id);
}

bool EndsWith(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

std::string JobFileText(const Job& job) {
    // The wall clock, not the monotonic one: the next try must mean the same after a restart.
    const auto wallDue =
        WallClock::now() + std::chrono::duration_cast<WallClock::duration>(job.due - Clock::now());
    const JobParams& p = job.params;
    std::string out;
    // Values are written unchanged, one key=value per line. A value holding a newline or other
    // control character makes ParseJobFile refuse the file at the next start.
    auto put = [&](const char* key, const std::string& value) {
        out += key;
        out += '=';
        out += value;
        out += '\n';
    };
    put("format", kJobFileFormat);
    put("id", std::to_string(job.id));
    put("uid", std::to_string(job.uid));
    put("user", job.user);
    put("to", p.recipientNumber);
    put("to-name", p.recipientName);
    put("tsid", p.tsid);
    put("sender", p.senderName);
    put("company", p.senderCompany);
    put("dept", p.senderDept);
    put("billing", p.billingCode);
    put("report-to", p.deliveryReportAddress);
    put("document", p.documentName);
    put("size", std::to_string(job.size));
    put("queue-status", std::to_string(job.queueStatus));
    put("state", std::to_string(job.state));
    put("tries", std::to_string(job.tries));
    put("ended", job.ended ? "1" : "0");
    // Clamped at 0 so the value fits the unsigned number ParseJobFile reads back.
    put("next-try", std::to_string(std::max<int64_t>(0, UnixMs(wallDue))));
    put("submitted", std::to_string(std::max<int64_t>(0, UnixMs(job.submitted))));
    return out;
}

bool ParseJobFile(const std::string& text, Job* out, std::string* why) {
    std::map<std::string, std::string> fields;
    size_t at = 0;
    // Every line, the last included, must end in a newline. An empty text gives no fields and then
    // fails below for the missing format key.
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            *why = "the last line is cut short";
            return false;
        }
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos || kd::text::HasControlCharacter(line)) {
            *why = "a line is not key=value text";
            return false;
        }
        // emplace reports false for a repeated key, and that refuses the whole file.
        if (!fields.emplace(line.substr(0, eq), line.substr(eq + 1)).second) {
            *why = "the key " + line.substr(0, eq) + " appears twice";
            return false;
        }
    }
    Job job;
    // take removes each key it reads, so whatever remains after the chain below is a key the
    // format does not know.
    auto take = [&](const char* key, std::string* value) {
        auto it = fields.find(key);
        if (it == fields.end()) return false;
        *value = it->second;
        fields.erase(it);
        return true;
    };
    auto number = [&](const char* key, uint64_t max, uint64_t* value) {
        std::string v;
        return take(key, &v) && kd::fax::wire::ParseNumber(v, max, value);
    };
    std::string format;
    uint64_t id = 0, uid = 0, size = 0, queueStatus = 0, state = 0, tries = 0, ended = 0,
             nextTry = 0, submitted = 0;
    JobParams& p = job.params;
    // The chain stops at the first missing or out-of-range field. id 0 is refused because 0 means
    // no job, the uid limit leaves out 0xFFFFFFFF, and the two time fields are capped so that
    // milliseconds times a million stays within int64_t.
    const bool ok =
        take("format", &format) && format == kJobFileFormat && number("id", 0xFFFFFFFFu, &id) &&
        id != 0 && number("uid", 0xFFFFFFFEu, &uid) && take("user", &job.user) &&
        take("to", &p.recipientNumber) && take("to-name", &p.recipientName) &&
        take("tsid", &p.tsid) && take("sender", &p.senderName) &&
        take("company", &p.senderCompany) && take("dept", &p.senderDept) &&
        take("billing", &p.billingCode) && take("report-to", &p.deliveryReportAddress) &&
        take("document", &p.documentName) && number("size", UINT64_MAX, &size) &&
        number("queue-status", 0xFFFFFFFFu, &queueStatus) && number("state", 0xFFFFFFFFu, &state) &&
        number("tries", 1000000, &tries) && number("ended", 1, &ended) &&
        number("next-try", INT64_MAX / 1000000, &nextTry) &&
        number("submitted", INT64_MAX / 1000000, &submitted);
    if (!ok) {
        *why = "a field is missing or not valid";
        return false;
    }
    if (!fields.empty()) {
        *why = "unknown key " + fields.begin()->first;
        return false;
    }
    job.id = static_cast<uint32_t>(id);
    job.uid = static_cast<uid_t>(uid);
    job.size = size;
    job.queueStatus = static_cast<uint32_t>(queueStatus);
    job.state = static_cast<uint32_t>(state);
    // Not stored in the file; it stays 0 until the next status poll.
    job.deviceStatus = 0;
    job.tries = static_cast<int>(tries);
    job.ended = ended != 0;
    const auto wallNow = WallClock::now();
    const WallClock::time_point wallDue{std::chrono::milliseconds(nextTry)};
    // A past due time becomes due now instead of a negative delay. A wall due 5 s ago gives
    // Clock::now(), and one 10 s ahead gives Clock::now() plus 10 s.
    job.due = Clock::now() +
              std::chrono::duration_cast<Clock::duration>(std::max(wallDue, wallNow) - wallNow);
    // Stays a wall time because EndUnsendable and the scheduler compare it with WallClock::now().
    job.submitted = WallClock::time_point{std::chrono::milliseconds(submitted)};
    *out = std::move(job);
    return true;
}

// Maps a job's FS_ state to the FPS_ device status shown for it; only these two values differ.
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

Queue::Queue(Providers& providers, QueueTiming timing, std::string folder)
    : providers_(providers), timing_(timing), folder_(std::move(folder)) {}

Queue::~Queue() {
    // Stop copes with a queue that never started: the scheduler is then not joinable and runners_
    // is empty.
    Stop();
}

std::string Queue::JobPath(uint32_t id) const {
    return kd::sys::JoinPath(folder_, std::to_string(id) + ".job");
}

std::string Queue::ImagePath(uint32_t id) const {
    return kd::sys::JoinPath(folder_, std::to_string(id) + ".tif");
}

bool Queue::Save(const Job& job) {
    if (kd::sys::WriteFileAtomic(JobPath(job.id), JobFileText(job), 0600)) return true;
    const int e = errno;
    Log("job %u: cannot write its job file: %s", job.id, std::strerror(e));
    // errno is restored after Log so the caller sees the write's own error; Add returns it to its
    // caller.
    errno = e;
    return false;
}

// Runs before Start, with no scheduler thread yet. The folder is listed before lock_ is taken, and
// both jobs_ and nextId_ are filled under the lock.
bool Queue::Restore() {
    DIR* d = opendir(folder_.c_str());
    if (d == nullptr) return false;
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(d);

    std::lock_guard<std::mutex> guard(lock_);
    uint32_t highest = 0;
    uint64_t counter = 0;
    for (const std::string& name : names) {
        const std::string path = kd::sys::JoinPath(folder_, name);
        if (name == kCounterName) {
            std::string text;
            // The counter must be a number followed by exactly one newline. On any failure the
            // counter counts as 0, and numbering continues above the highest job file.
            if (!kd::sys::ReadWholeFile(path, text, 64) || text.empty() || text.back() != '\n' ||
                !kd::fax::wire::ParseNumber(text.substr(0, text.size() - 1), 0xFFFFFFFFu,
                                            &counter)) {
                Log("the job counter %s does not parse; numbering goes on above the queued jobs",
                    path.c_str());
                counter = 0;
            }
            continue;
        }
        const uint32_t id = IdOf(name, ".job");
        if (id == 0) continue;
        std::string text, why;
        Job job;
        if (!kd::sys::ReadWholeFile(path, text, kMaxJobFileBytes)) {
            why = std::strerror(errno);
        } else if (ParseJobFile(text, &job, &why) && job.id != id) {
            why = "it names job " + std::to_string(job.id);
        }
        if (!why.empty()) {
            const std::string aside = path + ".bad";
            // When the rename fails, the file stays in place, but its job is still left out of
            // jobs_.
            const bool moved = rename(path.c_str(), aside.c_str()) == 0;
            // Its image goes aside with it, for whoever looks into the damage.
            const std::string image = ImagePath(id);
            rename(image.c_str(), (image + ".bad").c_str());
            Log("job file %s does not parse (%s); %s", path.c_str(), Shown(why).c_str(),
                moved ? "set aside as .bad" : "left in place");
            highest = std::max(highest, id);  // its number stays taken
            continue;
        }
        highest = std::max(highest, id);
        // An ended job keeps no image path, since Fail had already removed its image.
        job.file = job.ended ? std::string() : ImagePath(id);
        if (job.queueStatus == JS_INPROGRESS) {
            // The service ended during this try; whether the provider got the job out is not
            // known, and the client's own guard keeps a fax from reaching its server twice.
            Log("job %u: try %d was cut short when the service ended; it is tried again", id,
                job.tries);
            // Due at once, so the scheduler's first pass tries the job again.
            job.queueStatus = JS_RETRYING;
            job.due = Clock::now();
        }
        jobs_[id] = std::move(job);
    }
    // Whatever else lies here was left by a write cut short: an image without its job (the
    // service ended before the job was queued), a temporary file of a replacement.
    int removed = 0;
    // Deletes every name that is not the counter, a job file or a .bad file, except an image whose
    // job is loaded and still waiting. For example, "12.tif" stays while job 12 waits, but goes
    // when job 12 has ended or is absent.
    for (const std::string& name : names) {
        if (name == kCounterName || IdOf(name, ".job") != 0 || EndsWith(name, ".bad")) continue;
        const uint32_t id = IdOf(name, ".tif");
        auto it = jobs_.find(id);
        if (id != 0 && it != jobs_.end() && !it->second.ended) continue;
        if (unlink(kd::sys::JoinPath(folder_, name).c_str()) == 0) ++removed;
    }
    if (removed > 0) Log("%d file(s) that no queued job owns removed from the queue", removed);
    std::vector<uint32_t> imageless;
    for (auto& [id, job] : jobs_)
        if (!job.ended && access(job.file.c_str(), F_OK) != 0) imageless.push_back(id);
    for (uint32_t id : imageless) {
        auto it = jobs_.find(id);
        if (it == jobs_.end()) continue;
        Log("job %u: its image is gone", id);
        Fail(it->second, JS_FAILED);
    }
    // The largest of the current value, the stored counter and one above the highest job file,
    // kept to 32 bits. With counter 40 and highest 52 it gives 53; with highest 0xFFFFFFFF the sum
    // masks to 0, which becomes 1.
    nextId_ = std::max<uint64_t>({nextId_, counter, uint64_t(highest) + 1}) & 0xFFFFFFFFu;
    if (nextId_ == 0) nextId_ = 1;
    if (!jobs_.empty()) Log("%zu job(s) of an earlier run taken up", jobs_.size());
    return true;
}

void Queue::Start() {
    // Called once, after Restore; the thread runs until Stop sets stopping_.
    scheduler_ = std::thread([this] { Scheduler(); });
}

void Queue::Stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Set under lock_, which the scheduler holds while it checks the flag and until it waits,
        // so the notify below cannot fall between that check and the wait.
        stopping_ = true;
    }
    wake_.notify_all();
    if (scheduler_.joinable()) scheduler_.join();
    // The runners are moved out under the lock and joined outside it, because each runner's End
    // takes lock_ before it returns.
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
    const uint32_t id = nextId_;
    // Wraps from 0xFFFFFFFF to 1, so 0 is never handed out.
    const uint32_t next = id == 0xFFFFFFFFu ? 1 : id + 1;
    // Kept before the number is handed out: a number once given is never given again.
    if (!kd::sys::WriteFileAtomic(kd::sys::JoinPath(folder_, kCounterName),
                                  std::to_string(next) + "\n", 0600)) {
        const int e = errno;
        Log("cannot keep the next job number: %s", std::strerror(e));
        errno = e;
        // 0 means failure with errno set; nextId_ is unchanged, so the next call offers the same
        // number again.
        return 0;
    }
    nextId_ = next;
    return id;
}

int Queue::CheckQuotaLocked(uid_t uid, uint64_t bytes, const UserQuota& quota) {
    uint64_t jobs = 0, queued = 0;
    for (const auto& [id, job] : jobs_) {
        if (job.uid != uid || job.ended) continue;
        ++jobs;
        queued += job.size;
    }
    // Counts only the user's jobs that have not ended. With a quota of 3 jobs and 10 MB, and 2
    // jobs of 6 MB queued, a 3 MB job passes while a 5 MB job gets EDQUOT. The separate bytes
    // check refuses a huge size even if queued + bytes wraps around.
    if (jobs + 1 > quota.jobs || queued + bytes > quota.bytes || bytes > quota.bytes) return EDQUOT;
    return 0;
}

int Queue::CheckQuota(uid_t uid, uint64_t bytes, const UserQuota& quota) {
    std::lock_guard<std::mutex> guard(lock_);
    return CheckQuotaLocked(uid, bytes, quota);
}

int Queue::Add(Job job, const UserQuota& quota) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The check and the insert happen under one lock, so two submissions by the same user
        // cannot both pass on the same count.
        if (const int e = CheckQuotaLocked(job.uid, job.size, quota); e != 0) return e;
        job.due = Clock::now();
        job.submitted = WallClock::now();
        // The job enters the map only after its file is written; a failed write returns errno and
        // queues nothing.
        if (!Save(job)) return errno;
        const uint32_t id = job.id;
        jobs_[id] = std::move(job);
    }
    wake_.notify_all();
    return 0;
}

std::vector<Job> Queue::Snapshot() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Job> out;
    out.reserve(jobs_.size());
    // Copies are returned so callers can read them without holding lock_.
    for (const auto& [id, job] : jobs_) out.push_back(job);
    return out;
}

// Expects lock_ to be held; it is called from Restore, EndUnsendable and End.
void Queue::Fail(Job& job, uint32_t queueStatus) {
    job.queueStatus = queueStatus;
    job.ended = true;
    // The job file says "ended" before the image goes: a job is never tried without its image.
    if (!Save(job)) unlink(JobPath(job.id).c_str());
    if (!job.file.empty()) unlink(job.file.c_str());
    job.file.clear();
    // Only the newest failures stay listed.
    size_t ended = 0;
    for (auto& [jid, j] : jobs_) ended += j.ended;
    // jobs_ is ordered by id, so the lowest-numbered ended jobs go first. With keepEnded 2 and
    // ended jobs 3, 8 and 9, job 3's file and entry are removed.
    for (auto e = jobs_.begin(); e != jobs_.end() && ended > timing_.keepEnded;) {
        if (e->second.ended) {
            unlink(JobPath(e->first).c_str());
            e = jobs_.erase(e);
            --ended;
        } else {
            ++e;
        }
    }
}

// A running job is skipped even past its lifetime; it ends through End instead.
void Queue::EndUnsendable(const WallClock::time_point& now) {
    std::vector<uint32_t> expired;
    for (auto& [id, job] : jobs_)
        if (!job.running && !job.ended && job.submitted + timing_.lifetime <= now)
            expired.push_back(id);
    for (uint32_t id : expired) {
        auto it = jobs_.find(id);
        if (it == jobs_.end()) continue;  // pushed out by an earlier one
        Log("job %u: not sent within %lld s of its submission, ended", id,
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::seconds>(timing_.lifetime).count()));
        Fail(it->second, JS_FAILED);
    }
}

// Holds lock_ throughout, letting it go only to join finished runners, to refresh providers, and
// while waiting on wake_.
void Queue::Scheduler() {
    std::unique_lock<std::mutex> lock(lock_);
    while (!stopping_) {
        // Threads of jobs that have ended are joined here, outside their own run. The list is
        // taken whole: runners that end while the lock is let go add to a fresh one.
        std::vector<uint32_t> finished;
        finished.swap(finishedRunners_);
        for (uint32_t id : finished) {
            auto it = runners_.find(id);
            if (it == runners_.end()) continue;
            std::thread t = std::move(it->second);
            runners_.erase(it);
            lock.unlock();
            // Joining without the lock lets a runner that is still inside End take lock_ and
            // finish.
            t.join();
            lock.lock();
        }

        EndUnsendable(WallClock::now());
        const auto now = Clock::now();
        const auto wallNow = WallClock::now();
        // Waits at most 2 s, and less when a waiting job becomes due or reaches its lifetime, so
        // EndUnsendable runs on time.
        auto next = now + std::chrono::seconds(2);
        bool due = false;
        for (auto& [id, job] : jobs_) {
            if (job.running || job.ended) continue;
            if (job.due <= now)
                due = true;
            else if (job.due < next)
                next = job.due;
            const auto expires = now + std::chrono::duration_cast<Clock::duration>(
                                           job.submitted + timing_.lifetime - wallNow);
            if (expires < next) next = expires;
        }
        if (due) {
            // Registrations may have changed since the last job: a provider registered by the
            // installer is taken into use without a restart of the service.
            lock.unlock();
            // Refresh and Device take the providers' mutex and may load libraries, so lock_ is let
            // go around them. Jobs may change meanwhile, which is why each job is checked again
            // below.
            providers_.Refresh();
            Provider* device = providers_.Device();
            lock.lock();
            if (device == nullptr) {
                if (!noDeviceLogged_) Log("no fax device registered, queued jobs wait");
                noDeviceLogged_ = true;
            } else {
                noDeviceLogged_ = false;
                for (auto& [id, job] : jobs_) {
                    // maxRunning caps the runner threads; jobs beyond it wait for a later pass.
                    if (stopping_ || runners_.size() >= timing_.maxRunning) break;
                    if (job.running || job.ended || job.due > Clock::now()) continue;
                    // The try is on disk before the provider sees the job, so a service that
                    // dies during it tries again at its next start.
                    const uint32_t before = job.queueStatus;
                    ++job.tries;
                    job.queueStatus = JS_INPROGRESS;
                    if (!Save(job)) {
                        // A failed write undoes the try and defers the job by retryDelay, so the
                        // job never reaches the provider without its in-progress mark on disk.
                        --job.tries;
                        job.queueStatus = before;
                        job.due = Clock::now() + timing_.retryDelay;
                        continue;
                    }
                    job.running = true;
                    const uint32_t jobId = id;
                    // The id and device pointer are copied into the thread. The Provider stays
                    // valid because the providers' loaded list never shrinks.
                    runners_[jobId] = std::thread([this, jobId, device] { Run(jobId, device); });
                }
            }
        }
        wake_.wait_until(lock, next);
    }
}

uint32_t Queue::Poll(Provider* device, HANDLE handle, uint32_t id) {
    DWORD required = 0;
    // The first call passes no buffer and only asks for the size. 0 is returned both for a failed
    // query and for no state, and Run then falls back to the stored state.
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
    // Only a change is stored and logged, so repeated polls that report the same state stay
    // silent.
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
        // The job is copied under the lock so that the strings used below stay valid while other
        // threads change jobs_.
        job = jobs_[id];
    }
    Log("job %u: try %d on <%s>", id, job.tries, Shown(device->deviceName).c_str());
    HANDLE handle = nullptr;
    // A failed start counts as an unavailable line, so it is retried until maxTries is reached.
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

    // These strings must outlive the send call, because FAX_SEND holds pointers into them.
    std::u16string file = kd::text::Utf8ToUtf16(job.file);
    std::u16string callerName = kd::text::Utf8ToUtf16(job.params.senderName);
    std::u16string callerNumber = kd::text::Utf8ToUtf16(job.params.tsid);
    std::u16string receiverName = kd::text::Utf8ToUtf16(job.params.recipientName);
    std::u16string receiverNumber = kd::text::Utf8ToUtf16(job.params.recipientNumber);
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
        // With its predicate, wait_for returns true only once done is set. Until then, Poll runs
        // every statusPoll with doneLock released around it.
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
    // A final poll after send picks up the end state the provider reached.
    uint32_t state = Poll(device, handle, id);
    if (state == 0) {
        std::lock_guard<std::mutex> guard(lock_);
        state = jobs_[id].state;
    }
    // Called only after the poller has been joined, so no status call can overlap endJob.
    device->endJob(handle);
    End(id, sent, state);
}

void Queue::End(uint32_t id, BOOL sent, uint32_t state) {
    // The job file goes first, before the lock (which may wait for other jobs' writes): once it
    // is gone the job is never tried again. While the job runs nobody else writes its file.
    const bool completed = sent && state == FS_COMPLETED;
    // Only a TRUE send together with FS_COMPLETED counts as completed; a TRUE send with any other
    // state goes through the retry or failure paths below.
    if (completed && unlink(JobPath(id).c_str()) != 0)
        Log("job %u: cannot remove its job file: %s", id, std::strerror(errno));
    std::lock_guard<std::mutex> guard(lock_);
    // Queued for joining even when the job has already been erased, so the scheduler still joins
    // this thread.
    finishedRunners_.push_back(id);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    Job& job = it->second;
    job.running = false;
    job.state = state;
    job.deviceStatus = DeviceStatusOf(state);
    if (completed) {
        Log("job %u completed", id);
        if (!job.file.empty()) unlink(job.file.c_str());
        jobs_.erase(it);
        wake_.notify_all();
        return;
    }
    // A try cut short by the service's own end counts as unavailable and goes on after a restart.
    if (state == FS_LINE_UNAVAILABLE && job.tries < timing_.maxTries) {
        // With maxTries 3, tries 1 and 2 are retried here, while an unavailable line on try 3
        // fails as JS_RETRIES_EXCEEDED.
        job.queueStatus = JS_RETRYING;
        job.due = Clock::now() + timing_.retryDelay;
        Save(job);
        Log("job %u: try %d ended with FS_LINE_UNAVAILABLE, next try in %lld ms", id, job.tries,
            static_cast<long long>(timing_.retryDelay.count()));
        wake_.notify_all();
        return;
    }
    Log("job %u failed with %s after %d tr%s", id, StateName(state).c_str(), job.tries,
        job.tries == 1 ? "y" : "ies");
    // Any state other than FS_LINE_UNAVAILABLE fails at once as JS_FAILED.
    Fail(job, state == FS_LINE_UNAVAILABLE ? JS_RETRIES_EXCEEDED : JS_FAILED);
    wake_.notify_all();
}

}  // namespace kd::faxd
