#include "client/spool/folder_changes.h"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iterator>

#include "common/cpp/log.h"
#include "common/cpp/sysutil.h"

namespace kd::spool {
namespace {

// Every way a name's file can come, go or get another version: written in place, replaced by a
// rename, truncated, its times set. The folder's own removal or move ends the watch.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;

// File systems whose files other machines change: inotify reports only what this machine does.
bool IsSharedFileSystem(const std::string& folder) {
    struct statfs fs {};
    if (statfs(folder.c_str(), &fs) != 0) return false;
    switch (static_cast<uint32_t>(fs.f_type)) {
        case NFS_SUPER_MAGIC:
        case SMB_SUPER_MAGIC:
        case CIFS_SUPER_MAGIC:
        case SMB2_SUPER_MAGIC:
        case FUSE_SUPER_MAGIC:
        case V9FS_MAGIC:
        case CEPH_SUPER_MAGIC:
        case AFS_SUPER_MAGIC:
        case AFS_FS_MAGIC:
        case CODA_SUPER_MAGIC:
        case OCFS2_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

}  // namespace

FolderChanges::FolderChanges(std::string folder, NameFilter filter)
    : folder_(std::move(folder)), filter_(filter) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) LogSystemError("inotify_init1:", static_cast<uint32_t>(errno));
}

FolderChanges::~FolderChanges() {
    if (fd_ >= 0) close(fd_);
}

bool FolderChanges::WatchLocked() {
    if (wd_ >= 0) return true;
    if (fd_ < 0) return false;
    if (IsSharedFileSystem(folder_)) {
        if (!remoteLogged_)
            LogPrintf("spool directory %s is on a shared file system: always read in full",
                      folder_.c_str());
        remoteLogged_ = true;
        return false;
    }
    wd_ = inotify_add_watch(fd_, folder_.c_str(), kWatchMask);
    if (wd_ < 0) {
        // Tried again before every scan; told once until it works again.
        if (!watchFailLogged_) LogSystemError("inotify_add_watch:", static_cast<uint32_t>(errno));
        watchFailLogged_ = true;
        return false;
    }
    watchFailLogged_ = false;
    return true;
}

void FolderChanges::AddLocked(std::string_view name) {
    if (all_ || (filter_ && !filter_(name))) return;
    if (names_.size() >= kMaxPendingNames) {
        all_ = true;
        names_.clear();
        return;
    }
    names_.emplace(name);
}

FolderChanges::Drained FolderChanges::DrainLocked() {
    Drained d;
    if (fd_ < 0) return d;
    alignas(struct inotify_event) char buf[65536];
    // The queue holds at most the kernel's limit of events; each read takes at least one.
    for (;;) {
        ssize_t got = read(fd_, buf, sizeof buf);
        if (got <= 0) break;
        d.any = true;
        for (char* p = buf; p < buf + got;) {
            auto* ev = reinterpret_cast<struct inotify_event*>(p);
            p += sizeof(struct inotify_event) + ev->len;
            if (ev->mask & IN_Q_OVERFLOW) {
                // Events were dropped: which names changed is no longer known.
                all_ = true;
                names_.clear();
                continue;
            }
            if (ev->wd != wd_) continue;  // left over from a watch that has ended
            if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                // A moved folder would still report, but from its new place; a new folder under
                // the old name needs a new watch.
                if (!(ev->mask & IN_IGNORED)) inotify_rm_watch(fd_, wd_);
                wd_ = -1;
                all_ = true;
                names_.clear();
                lostUntold_ = true;
                continue;
            }
            if (ev->len > 0) AddLocked(std::string_view(ev->name));
        }
    }
    return d;
}

FolderChanges::Drained FolderChanges::Drain() {
    std::lock_guard<std::mutex> g(mutex_);
    Drained d = DrainLocked();
    d.lost = lostUntold_;
    lostUntold_ = false;
    return d;
}

FolderChanges::Batch FolderChanges::Take() {
    std::lock_guard<std::mutex> g(mutex_);
    DrainLocked();
    // A watch begun now knows nothing of earlier changes, so its first batch is "all"; events
    // that come between here and the caller's read of the folder are in the next batch.
    if (wd_ < 0 && !WatchLocked()) all_ = true;
    Batch b;
    b.all = all_;
    if (!all_) {
        b.names.reserve(names_.size());
        for (auto it = names_.begin(); it != names_.end();)
            b.names.push_back(std::move(names_.extract(it++).value()));
    }
    names_.clear();
    all_ = wd_ < 0;
    return b;
}

void FolderChanges::Mark(std::string_view name) {
    std::lock_guard<std::mutex> g(mutex_);
    AddLocked(name);
}

void FolderChanges::MarkAll() {
    std::lock_guard<std::mutex> g(mutex_);
    all_ = true;
    names_.clear();
}

}  // namespace kd::spool
