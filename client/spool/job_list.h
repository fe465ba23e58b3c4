// The job list of a process: one entry per job file of the spool folder, kept in step by the
// folder scan. The scheduler, the destination dialog and the administration window read copies
// of entries and put changed jobs back through Write, which also rewrites the job file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "client/spool/clock.h"
#include "client/spool/folder_changes.h"
#include "client/spool/spool_job.h"

namespace kd::spool {

// Scan options of the administration process.
enum : uint32_t {
    kOptionSort = 1,     // newest first after every scan
    kOptionCompact = 2,  // drop entries whose file has gone
};

struct ScanResult {
    size_t jobFiles = 0;
    size_t added = 0;
    size_t changed = 0;
};

// Reads one job file of `folder`: the job and the version (stamp) of the file that was read.
using kd::fax::ReadOutcome;
ReadOutcome ReadJobFile(const std::string& folder, const std::string& name, SpoolJob& job,
                        FileStamp& stamp, JobFileError* why = nullptr);
// Replaces the job file `job.jobFile` in `folder` as a whole (temporary file, flush, rename), so
// a reader meets either the old or the new file. Logs "error updating job file %s" on failure.
// `written` receives the version of the new file.
bool WriteJobFileAt(const std::string& folder, const SpoolJob& job, FileStamp* written = nullptr);

class JobList {
  public:
    explicit JobList(std::string folder, SpoolClock& clock = SystemClock());
    JobList(const JobList&) = delete;
    JobList& operator=(const JobList&) = delete;

    const std::string& folder() const { return folder_; }
    std::string PathOf(const std::string& name) const;
    SpoolClock& clock() { return clock_; }
    void SetOptions(uint32_t options) { options_ = options; }
    // Called after every scan that added or changed a job, with the lock released.
    void SetNotify(std::function<void()> notify) { notify_ = std::move(notify); }

    // The list lock, re-entrant for its holder and taken through the lock diagnostics. Enter is
    // false when the lock could not be had within 30 seconds (logged).
    bool Enter();
    void Leave();

    // A copy of entry `index` when it exists and is used (GetSpoolJob).
    bool Get(size_t index, SpoolJob& out);
    // Entries, used or not (GetJobCount).
    size_t Count();
    size_t Capacity();
    uint32_t LastChangeTime() const { return lastChange_.load(); }
    uint32_t LastAdditionTime() const { return lastAddition_.load(); }

    // WriteJobFile: puts the record into the entry of the same job file and writes the file,
    // both under the lock, and keeps the version written as the entry's: a scan then never
    // takes the entry back to an older file it meets between the two. False when the file
    // cannot be written, and when the job's entry says its file has gone: a job deleted
    // meanwhile is not brought back.
    bool Write(SpoolJob& job);

    // One folder scan. Does nothing while scans are held. Looks only at the files whose names
    // changed since the last scan, and at every file when those are not known.
    ScanResult Scan();
    // The folder's change events, for the watch to poll and drain between scans.
    FolderChanges& changes() { return changes_; }
    // HoldSpoolScan: release false disables scans and takes the lock; true gives both back.
    void Hold(bool release);

    // For deleting a job: marks its entry unused and tells whether another used job shares its
    // image.
    void Unlist(const SpoolJob& job, bool* imageShared);
    // Sets the transfer pointer of the entry of `jobFile` (used or not).
    void SetTransfer(const std::string& jobFile, TransferRequest* request);
    // Entries that are not used but still have a transfer: the scheduler finishes those.
    std::vector<std::pair<std::string, TransferRequest*>> OrphanTransfers();

    // Even with a watch, the whole folder is read at least this often: a file changed through a
    // hard link in another folder, or written through a mapping, sends no event here.
    static constexpr uint64_t kFullScanEveryMs = 60000;

  private:
    // Names as keys, looked up with a view of the folder entry's name without copying it.
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    template <typename T>
    using ByName = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;
    struct ScanState;

    void RebuildIndex();
    void AddNew(SpoolJob&& job, std::vector<SpoolJob>& toWrite);
    bool ReadWholeFolder(ScanState& s);
    bool ReadChangedNames(ScanState& s, const std::vector<std::string>& names);
    void Look(ScanState& s, int dirFd, std::string_view name);

    std::string folder_;
    SpoolClock& clock_;
    uint32_t options_ = 0;
    std::function<void()> notify_;

    std::mutex lock_;
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0;

    std::vector<SpoolJob> jobs_;
    ByName<size_t> byName_;
    // Files that were not valid, with the version that was read, so they are read again only
    // when they change.
    ByName<FileStamp> rejected_;
    FolderChanges changes_;
    uint64_t lastFullScan_ = 0;
    bool everScanned_ = false;
    std::atomic<bool> scanning_{true};
    std::atomic<uint32_t> lastChange_{0};
    std::atomic<uint32_t> lastAddition_{0};
};

// The list of the running spool watch; null while none runs.
JobList* ProcessJobList();
void SetProcessJobList(JobList* list);

}  // namespace kd::spool
