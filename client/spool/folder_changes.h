// Which entries of a folder changed since they were last looked at, as inotify reports them, so
// that a scan of a quiet folder of many files looks at none of them. Where the names cannot be
// trusted (no watch, the kernel's event queue overflowed, the watch was lost with its folder, a
// network file system whose other clients' changes no event reports) the batch says "all" and the
// caller reads the whole folder.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kd::spool {

class FolderChanges {
  public:
    // Only names the filter accepts are kept: the others cannot change what the caller lists.
    using NameFilter = bool (*)(std::string_view name);
    // Beyond this many pending names a full read of the folder is cheaper and the memory stays
    // bounded while scans are held.
    static constexpr size_t kMaxPendingNames = 4096;

    FolderChanges(std::string folder, NameFilter filter);
    ~FolderChanges();
    FolderChanges(const FolderChanges&) = delete;
    FolderChanges& operator=(const FolderChanges&) = delete;

    // The descriptor to poll for events; -1 when inotify is not available.
    int fd() const { return fd_; }

    struct Drained {
        bool any = false;   // at least one event came
        bool lost = false;  // the folder itself went away or was moved: the watch has ended
    };
    // Reads every event that has come, without waiting.
    Drained Drain();

    struct Batch {
        bool all = true;  // the names are not known: read the whole folder
        std::vector<std::string> names;
    };
    // What changed since the last Take. Starts the watch when there is none; the first batch of a
    // new watch is "all", since what changed before it began is not known.
    Batch Take();
    // The name is looked at again in the next batch (a file that could not be read this time).
    void Mark(std::string_view name);
    // The next batch is "all" (a scan that could not read the folder).
    void MarkAll();

  private:
    bool WatchLocked();
    Drained DrainLocked();
    void AddLocked(std::string_view name);

    const std::string folder_;
    const NameFilter filter_;
    std::mutex mutex_;
    int fd_ = -1;
    int wd_ = -1;
    bool all_ = true;
    bool remoteLogged_ = false;
    bool watchFailLogged_ = false;
    // A loss that a Take drained is still told to the next Drain, whose caller makes the folder
    // again.
    bool lostUntold_ = false;
    std::unordered_set<std::string> names_;
};

}  // namespace kd::spool
