// Adding and removing the port monitor: the backend copied into place when the copy there is
// older, registered with the scheduler, and its name recorded; or the record and the file
// removed.
#include "tools/portlinker/port_monitor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "common/cpp/log.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"
#include "platform/registry/registry.h"
#include "platform/system/folders.h"
#include "tools/portlinker/scheduler.h"

namespace kd::portlinker {

namespace {

using kd::reg::Root;

// MonitorKey appends the monitor's name; "X" gives "...\\Monitors\\X".
constexpr const char* kMonitorsKey = "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\";
constexpr const char* kDriverValue = "Driver";
// The longest name or file name that IsValidName accepts.
constexpr size_t kMaxName = 255;

// The last-write time in seconds; 0 for a file that is missing (or no regular file).
time_t WriteTime(const std::string& path) {
    struct stat st {};
    // Because a missing file gives 0, any existing source counts as newer than a missing target in
    // AddCommand.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return st.st_mtime;
}

// Copies `from` over `to` through a temporary file beside it, so the server never runs half a
// backend; the copy keeps the source's last-write time, which decides the next add.
int CopyBackend(const std::string& from, const std::string& to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    struct stat st {};
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = errno ? errno : EINVAL;
        close(in);
        return err;
    }
    // The temporary file sits in the target's folder, so the rename stays on one file system. For
    // a target "/b/k" and pid 42 it is "/b/.portlinker-42.new"; with no '/' in `to`, the prefix is
    // empty and the current folder is used.
    std::string tmp =
        to.substr(0, to.rfind('/') + 1) + ".portlinker-" + std::to_string(getpid()) + ".new";
    // O_EXCL with O_NOFOLLOW fails on any existing name, a symlink included, instead of writing
    // through it.
    int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (out < 0) {
        int err = errno;
        close(in);
        return err;
    }
    int err = 0;
    char buf[65536];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0) break;
        // Short writes are resumed where they stopped; a write that returns 0 is reported as
        // ENOSPC.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                err = w < 0 ? errno : ENOSPC;
                break;
            }
            done += w;
        }
        if (err) break;
    }
    close(in);
    // Access and modification times are taken from the source, so the next add sees equal times
    // and does not copy again until the source is newer.
    timespec times[2] = {st.st_atim, st.st_mtim};
    if (!err && fchmod(out, 0700) != 0) err = errno;
    if (!err && futimens(out, times) != 0) err = errno;
    if (!err && fsync(out) != 0) err = errno;
    if (close(out) != 0 && !err) err = errno;
    if (!err && rename(tmp.c_str(), to.c_str()) != 0) err = errno;
    // The target is replaced only when every step succeeded; on any error the temporary file goes
    // and the target stays as it was.
    if (err) unlink(tmp.c_str());
    return err;
}

// The owner and mode CUPS wants of a backend that must run as root: root's, not writable by
// anybody else, and only root may run it.
int PutInPlace(const std::string& path) {
    // O_NOFOLLOW makes a symlink at the path fail instead of changing the file it points to. Owner
    // and mode are changed only when they differ.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno;
    struct stat st {};
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = ENOENT;
    else if ((st.st_uid != 0 || st.st_gid != 0) && fchown(fd, 0, 0) != 0)
        err = errno;
    else if ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0)
        err = errno;
    close(fd);
    return err;
}

void Print(std::FILE* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Each message is flushed at once.
void Print(std::FILE* out, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(out, fmt, ap);
    va_end(ap);
    std::fflush(out);
}

}  // namespace

std::string MonitorKey(const std::string& name) {
    return kMonitorsKey + name;
}

std::string BackendFolder() {
    // A non-empty CUPS_SERVERBIN takes precedence over the default folder.
    const char* serverBin = std::getenv("CUPS_SERVERBIN");
    if (serverBin && *serverBin) return kd::sys::JoinPath(serverBin, "backend");
    return kd::sys::MachinePath("/usr/lib/cups/backend");
}

std::string FileNamePart(std::string_view path) {
    // Both separators count, so "C:\\x\\mon.dll" gives "mon.dll"; a path without either is
    // returned whole.
    size_t cut = path.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

bool IsValidName(std::string_view name) {
    // Keeps each name a single part of a path or key: no dot names, separators, control characters
    // or DEL.
    if (name.empty() || name.size() > kMaxName || name == "." || name == "..") return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) < 32 || c == 127 || c == '/' || c == '\\') return false;
    return true;
}

// The steps run in order: the backend's owner and mode are set, the scheduler must list it, and
// then the record is written. EEXIST means the record already names this file.
int RegisterMonitor(const std::string& name, const std::string& fileName) {
    if (!IsValidName(name) || !IsValidName(fileName)) return EINVAL;
    std::string path = kd::sys::JoinPath(BackendFolder(), fileName);
    if (int err = PutInPlace(path)) return err;
    if (int err = SchedulerListsBackend(fileName)) return err;
    kd::reg::Value driver;
    if (kd::reg::GetValue(Root::LocalMachine, MonitorKey(name), kDriverValue, driver) &&
        driver == kd::reg::StringValue(kDriverValue, fileName))
        return EEXIST;
    if (!kd::reg::SetValue(Root::LocalMachine, MonitorKey(name),
                           kd::reg::StringValue(kDriverValue, fileName)))
        return errno ? errno : EIO;
    return 0;
}

// ENOENT when no record exists. The record is deleted only when no queue prints through the
// recorded backend; EBUSY also logs the queue that does.
int UnregisterMonitor(const std::string& name) {
    if (!IsValidName(name)) return EINVAL;
    kd::reg::Value driver;
    if (!kd::reg::GetValue(Root::LocalMachine, MonitorKey(name), kDriverValue, driver))
        return ENOENT;
    std::string queue;
    if (int err = QueuesUsingBackend(driver.data, &queue)) {
        if (err == EBUSY)
            LogPrintf("port monitor %s: queue %s prints through it", name.c_str(), queue.c_str());
        return err;
    }
    if (!kd::reg::DeleteTree(Root::LocalMachine, MonitorKey(name))) return errno ? errno : EIO;
    return 0;
}

int AddCommand(const std::string& libraryPath, const std::string& name, std::FILE* out) {
    std::string fileName = FileNamePart(libraryPath);
    std::string target = kd::sys::JoinPath(BackendFolder(), fileName);
    time_t sourceTime = WriteTime(libraryPath);
    time_t targetTime = WriteTime(target);
    Print(out, "add port monitor '%s'\n", name.c_str());
    if (!IsValidName(fileName) || !IsValidName(name)) {
        Print(out, "register failed: error code %u\n", static_cast<unsigned>(EINVAL));
        return 1;
    }
    bool copied = false;
    // Worked cases (times in seconds): source 100 with target missing or 90 is copied, while a
    // target of 100 is kept. With the source missing, an existing target is registered as is, and
    // if both are missing the add fails.
    if (sourceTime != 0) {
        if (targetTime < sourceTime) {
            Print(out, "copy '%s' to '%s'\n", libraryPath.c_str(), target.c_str());
            if (int err = CopyBackend(libraryPath, target)) {
                Print(out, "copy failed: error code %u\n", static_cast<unsigned>(err));
                return 1;
            }
            copied = true;
        }
    } else if (targetTime == 0) {
        Print(out, "add port monitor: file '%s' not found\n", libraryPath.c_str());
        return 1;
    }
    Print(out, "register port monitor '%s'\n", name.c_str());
    int err = RegisterMonitor(name, fileName);
    if (err == 0) return 0;
    // An existing record counts as success, and a file copied this run stays in place.
    if (err == EEXIST) {
        Print(out, "add port monitor: already present\n");
        return 0;
    }
    Print(out, "register failed: error code %u\n", static_cast<unsigned>(err));
    // Only a copy this run made goes again: a backend that was there before is not ours to take.
    if (copied) unlink(target.c_str());
    return 1;
}

int DelCommand(const std::string& libraryPath, const std::string& name, std::FILE* out) {
    std::string target = kd::sys::JoinPath(BackendFolder(), FileNamePart(libraryPath));
    Print(out, "remove port monitor '%s'\n", name.c_str());
    // The record goes first, and a failure there stops the run before the file is touched; after
    // that, a failed delete only warns and the exit code stays 0.
    if (int err = UnregisterMonitor(name)) {
        Print(out, "removing failed: error code %u\n", static_cast<unsigned>(err));
        return 1;
    }
    Print(out, "delete file '%s'\n", target.c_str());
    // An invalid file name is never unlinked; the warning then shows EINVAL instead of errno.
    if (!IsValidName(FileNamePart(libraryPath)) || unlink(target.c_str()) != 0) {
        Print(out, "warning: delete failed: error code %u\n",
              static_cast<unsigned>(IsValidName(FileNamePart(libraryPath)) ? errno : EINVAL));
    }
    return 0;
}

}  // namespace kd::portlinker
