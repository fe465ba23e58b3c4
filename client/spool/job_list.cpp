#include "client/spool/job_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "client/spool/number_handover.h"
#include "common/cpp/csection/csection.h"
#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"
#include "platform/system/files.h"
#include "platform/system/folders.h"

namespace kd::spool {
namespace {

constexpr int kLockTimeoutMs = 30000;
constexpr size_t kGrowStep = 1024;

FileStamp StampOf(const struct stat& st) {
    FileStamp s;
    s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.size = static_cast<uint64_t>(st.st_size);
    s.inode = static_cast<uint64_t>(st.st_ino);
    return s;
}

bool IsJobFileName(std::string_view name) {
    return name.size() > 4 && name[0] != '.' && EndsWithNoCase(name, ".kdj");
}

uint32_t LatestTime(const SpoolJob& j) {
    return std::max({j.date, j.updt, j.send});
}

// Newest first; then GUID without case; then DCNR.
bool SortsBefore(const SpoolJob& a, const SpoolJob& b) {
    uint32_t ta = LatestTime(a), tb = LatestTime(b);
    if (ta != tb) return ta > tb;
    int c = strcasecmp(a.guid.c_str(), b.guid.c_str());
    if (c != 0) return c < 0;
    return a.dcnr < b.dcnr;
}

class Held {
  public:
    explicit Held(JobList& list) : list_(list), ok_(list.Enter()) {}
    ~Held() {
        if (ok_) list_.Leave();
    }
    bool ok() const { return ok_; }

  private:
    JobList& list_;
    bool ok_;
};

JobList* g_processList = nullptr;

}  // namespace

JobList* ProcessJobList() {
    return g_processList;
}

void SetProcessJobList(JobList* list) {
    g_processList = list;
}

ReadOutcome ReadJobFile(const std::string& folder, const std::string& name, SpoolJob& job,
                        FileStamp& stamp, JobFileError* why) {
    struct stat st {};
    JobFileError e = JobFileError::kNone;
    const ReadOutcome outcome = kd::fax::ReadJobFile(kd::sys::JoinPath(folder, name), job, &st, &e);
    if (why) *why = e;
    if (outcome == ReadOutcome::kUnreadable) return outcome;
    stamp = StampOf(st);
    job.used = 1;
    job.jobFile = name;
    job.stamp = stamp;
    job.jobKey = e == JobFileError::kNone ? ComputeJobKey(job.guid, job.dcnr) : 0;
    return outcome;
}

bool WriteJobFileAt(const std::string& folder, const SpoolJob& job, FileStamp* written) {
    const std::string path = kd::sys::JoinPath(folder, job.jobFile);
    struct stat st {};
    if (!IsPlainFileName(job.jobFile) || !kd::fax::WriteJobFile(path, job, &st)) {
        int e = errno;
        LogPrintf("error updating job file %s: %s", path.c_str(), std::strerror(e));
        return false;
    }
    if (written) *written = StampOf(st);
    return true;
}

JobList::JobList(std::string folder, SpoolClock& clock)
    : folder_(std::move(folder)), clock_(clock), changes_(folder_, &IsJobFileName) {}

std::string JobList::PathOf(const std::string& name) const {
    return kd::sys::JoinPath(folder_, name);
}

bool JobList::Enter() {
    const std::thread::id me = std::this_thread::get_id();
    if (owner_.load() == me) {
        ++depth_;
        return true;
    }
    if (!KD_LOCK_ENTER(lock_, kLockTimeoutMs)) return false;
    owner_.store(me);
    depth_ = 1;
    return true;
}

void JobList::Leave() {
    if (owner_.load() != std::this_thread::get_id() || depth_ <= 0) return;
    if (--depth_ > 0) return;
    owner_.store(std::thread::id());
    KD_LOCK_LEAVE(lock_);
}

bool JobList::Get(size_t index, SpoolJob& out) {
    Held h(*this);
    if (!h.ok() || index >= jobs_.size() || !jobs_[index].used) return false;
    out = jobs_[index];
    return true;
}

size_t JobList::Count() {
    Held h(*this);
    return jobs_.size();
}

size_t JobList::Capacity() {
    Held h(*this);
    return jobs_.capacity();
}

bool JobList::Write(SpoolJob& job) {
    NormalizeJob(job);
    Held h(*this);
    if (!h.ok()) return false;
    auto it = byName_.find(job.jobFile);
    SpoolJob* entry = it != byName_.end() ? &jobs_[it->second] : nullptr;
    if (entry && !entry->used) {
        LogPrintf("job file %s has gone, not written again", job.jobFile.c_str());
        return false;
    }
    // The file is written while the lock keeps the scan out: a scan between the entry's update
    // and the rename would read the file's older version back into the entry, and the job would
    // look unfinished again (and be sent again).
    FileStamp written;
    const bool ok = WriteJobFileAt(folder_, job, &written);
    // A file that could not be written keeps its old version; the list goes on with the new
    // state all the same, until the file changes.
    if (ok) job.stamp = written;
    if (entry) {
        *entry = job;
        entry->used = 1;
    }
    return ok;
}

void JobList::Hold(bool release) {
    if (release) {
        Leave();
        scanning_ = true;
    } else {
        scanning_ = false;
        Enter();
    }
}

void JobList::RebuildIndex() {
    byName_.clear();
    byName_.reserve(jobs_.size());
    for (size_t i = 0; i < jobs_.size(); ++i) byName_.emplace(jobs_[i].jobFile, i);
}

void JobList::AddNew(SpoolJob&& job, std::vector<SpoolJob>& toWrite) {
    if (jobs_.size() == jobs_.capacity()) jobs_.reserve(jobs_.capacity() + kGrowStep);
    if (job.nmbr.empty() || job.nmbr.find('?') != std::string::npos) {
        if (ApplyNewJobNumberRules(RegGetNumber("ClientOptions"), job)) toWrite.push_back(job);
    }
    byName_.emplace(job.jobFile, jobs_.size());
    jobs_.push_back(std::move(job));
}

struct JobList::ScanState {
    bool full = true;
    ScanResult r;
    // A full scan collects the rejected files it still meets; the rest are gone.
    ByName<FileStamp> rejected;
    std::vector<SpoolJob> toWrite;
};

// One name of the folder, as the scan sees it: a job file that is new, changed or as it was, or
// a name that has no job file (any more).
void JobList::Look(ScanState& s, int dirFd, std::string_view name) {
    // Names from the folder and from events are file names, never longer than NAME_MAX.
    char cname[NAME_MAX + 1];
    if (name.size() > NAME_MAX) return;
    std::memcpy(cname, name.data(), name.size());
    cname[name.size()] = '\0';

    auto known = byName_.find(name);
    // A changed name counts as if the whole folder were scanned: unlisted until it is seen.
    if (!s.full && known != byName_.end()) jobs_[known->second].used = 0;
    struct stat st {};
    if (fstatat(dirFd, cname, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        if (!s.full)
            if (auto bad = rejected_.find(name); bad != rejected_.end()) rejected_.erase(bad);
        return;
    }
    const FileStamp stamp = StampOf(st);
    if (known != byName_.end() && jobs_[known->second].stamp == stamp) {
        jobs_[known->second].used = 1;
        return;
    }
    auto bad = rejected_.find(name);
    if (bad != rejected_.end() && bad->second == stamp) {
        if (s.full) s.rejected.emplace(name, stamp);
        return;
    }
    const std::string nameText(name);
    SpoolJob job;
    FileStamp readStamp;
    JobFileError why = JobFileError::kNone;
    ReadOutcome outcome = ReadJobFile(folder_, nameText, job, readStamp, &why);
    if (outcome == ReadOutcome::kUnreadable) {
        changes_.Mark(name);  // tried again at the next scan
        return;
    }
    if (outcome == ReadOutcome::kInvalid) {
        LogPrintf("job file %s ignored: %s", nameText.c_str(), JobFileErrorText(why));
        (s.full ? s.rejected : rejected_).insert_or_assign(nameText, readStamp);
        return;
    }
    if (!s.full && bad != rejected_.end()) rejected_.erase(bad);
    if (known != byName_.end()) {
        SpoolJob& entry = jobs_[known->second];
        job.transfer = entry.transfer;  // the running transfer outlives a new reading
        entry = std::move(job);
        ++s.r.changed;
    } else {
        AddNew(std::move(job), s.toWrite);
        ++s.r.added;
    }
}

bool JobList::ReadWholeFolder(ScanState& s) {
    int dirFd = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        LogSystemError("error reading spool directory:", static_cast<uint32_t>(errno));
        return false;
    }
    // Large reads of the folder: a few calls for ten thousand names instead of hundreds. The
    // buffer lives for this read only; full reads are rare once the watch runs.
    std::vector<char> buffer(256 * 1024);
    bool ok = true;
    for (;;) {
        ssize_t got = getdents64(dirFd, buffer.data(), buffer.size());
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            LogSystemError("error reading spool directory:", static_cast<uint32_t>(errno));
            ok = false;
            break;
        }
        for (ssize_t at = 0; at < got;) {
            auto* de = reinterpret_cast<struct dirent64*>(buffer.data() + at);
            at += de->d_reclen;
            if (de->d_type != DT_REG && de->d_type != DT_UNKNOWN) continue;
            if (IsJobFileName(de->d_name)) Look(s, dirFd, de->d_name);
        }
    }
    close(dirFd);
    return ok;
}

bool JobList::ReadChangedNames(ScanState& s, const std::vector<std::string>& names) {
    if (names.empty()) return true;
    int dirFd = open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        LogSystemError("error reading spool directory:", static_cast<uint32_t>(errno));
        return false;
    }
    for (const std::string& name : names) Look(s, dirFd, name);
    close(dirFd);
    return true;
}

ScanResult JobList::Scan() {
    if (!scanning_) return {};
    ScanState s;
    {
        Held h(*this);
        if (!h.ok() || !scanning_) return {};
        const auto started = std::chrono::steady_clock::now();
        FolderChanges::Batch batch = changes_.Take();
        const uint64_t ticks = clock_.Ticks();
        s.full = batch.all || ticks - lastFullScan_ >= kFullScanEveryMs;
        bool read;
        if (s.full) {
            for (SpoolJob& j : jobs_) j.used = 0;
            read = ReadWholeFolder(s);
            if (read) {
                rejected_ = std::move(s.rejected);
                lastFullScan_ = ticks;
            }
        } else {
            read = ReadChangedNames(s, batch.names);
        }
        // What this scan could not look at, the next one reads in full.
        if (!read) changes_.MarkAll();

        for (const SpoolJob& j : jobs_)
            if (j.used) ++s.r.jobFiles;
        bool reordered = false;
        if ((options_ & kOptionCompact) &&
            std::any_of(jobs_.begin(), jobs_.end(), [](const SpoolJob& j) { return !j.used; })) {
            auto end = std::stable_partition(jobs_.begin(), jobs_.end(),
                                             [](const SpoolJob& j) { return j.used != 0; });
            jobs_.erase(end, jobs_.end());
            reordered = true;
        }
        // An already sorted list is what sorting would leave, and most scans change nothing.
        if ((options_ & kOptionSort) && !std::is_sorted(jobs_.begin(), jobs_.end(), SortsBefore)) {
            std::stable_sort(jobs_.begin(), jobs_.end(), SortsBefore);
            reordered = true;
        }
        if (reordered) RebuildIndex();
        if (s.r.added || s.r.changed) {
            double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            LogPrintf(
                "spool directory update: %zu job files, %zu added, %zu changed, scanning "
                "time %.3fs",
                s.r.jobFiles, s.r.added, s.r.changed, seconds);
        }
    }
    const ScanResult r = s.r;
    const uint32_t now = clock_.Now();
    if (r.changed) lastChange_ = now;
    if (r.added) lastAddition_ = now;
    // New jobs that took a number from a hand-over file keep it in their file too.
    for (SpoolJob& j : s.toWrite) Write(j);
    if ((r.added || r.changed) && notify_) notify_();
    return r;
}

void JobList::Unlist(const SpoolJob& job, bool* imageShared) {
    bool shared = false;
    Held h(*this);
    for (SpoolJob& e : jobs_) {
        if (!e.used) continue;
        if (e.jobFile == job.jobFile) {
            e.used = 0;
            // Looked at again even if no event comes: a file the trash could not take is
            // listed again, as a full scan would.
            changes_.Mark(e.jobFile);
        } else if (e.file == job.file)
            shared = true;
    }
    if (imageShared) *imageShared = shared;
}

void JobList::SetTransfer(const std::string& jobFile, TransferRequest* request) {
    Held h(*this);
    auto it = byName_.find(jobFile);
    if (it != byName_.end()) jobs_[it->second].transfer = request;
}

std::vector<std::pair<std::string, TransferRequest*>> JobList::OrphanTransfers() {
    std::vector<std::pair<std::string, TransferRequest*>> out;
    Held h(*this);
    for (const SpoolJob& j : jobs_)
        if (!j.used && j.transfer) out.emplace_back(j.jobFile, j.transfer);
    return out;
}

}  // namespace kd::spool
