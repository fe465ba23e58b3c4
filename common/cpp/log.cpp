// The line writer: one open, one append and one close per line, so several processes can share
// a log file and an archived file is never held open.
#include "common/cpp/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/cpp/csection/csection.h"
#include "common/cpp/log_file.h"
#include "common/cpp/log_internal.h"
#include "common/cpp/textutil.h"
#include "platform/system/folders.h"
#include "platform/system/session_lock.h"

namespace {

constexpr size_t kMessageSize = 224;  // a cut message is 219 characters and " ..."
constexpr size_t kCutLength = 219;
constexpr int kWriterWaitMs = 30000;
constexpr const char* kNoLogLock = "MutexNoLog";

enum State : int { kUninitialised, kReady, kOff };

std::atomic<uint32_t> gMode{LogMachine};
std::atomic<int> gState{kUninitialised};
std::atomic<bool> gEcho{false};
std::atomic<int> gLastError{0};
std::atomic<int> gWriterWaitMs{kWriterWaitMs};
// Set with the path at the first line: the mode a new log file gets, and the size past which it
// is archived (-1: never).
std::atomic<unsigned> gFileMode{0600};
std::atomic<long long> gLimit{-1};
// One rotation at a time in this process, and one attempt a minute: the archive name carries
// the minute, so a second attempt within it could not make an archive anyway.
std::atomic<bool> gRotating{false};
std::atomic<long long> gRotationMinute{-1};

// Guards the first-line initialisation; the log path is written once under it before gState
// becomes kReady and only read afterwards.
// The texts are never destroyed: threads that run on by themselves may still log while the exit
// handlers take the other statics down.
std::mutex gInitMutex;
std::string& gPath = *new std::string;  // empty: no folder could be used
std::string& gFolderProblem = *new std::string;
std::mutex gModuleMutex;  // the registered module, read while the path is computed
std::string& gModule = *new std::string;

std::mutex& WriterLock() {
    static auto* m = new std::mutex;  // stays usable while other statics log at exit
    return *m;
}

// Lines written while this thread is already inside the writer (the wait diagnostics of the
// writer lock, the failure report) go out directly: waiting on the writer lock again could
// recurse forever or deadlock.
thread_local int tInWriter = 0;
// Lines logged by the first-line initialisation itself (a malformed maxlogfilesize) are kept
// until the log path is known.
thread_local std::vector<std::string>* tPending = nullptr;

std::string ErrorText(int err) {
    char buf[256];
    const char* s = strerror_r(err, buf, sizeof buf);  // GNU form: may return a static text
    std::string text = s ? s : "";
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\r' || text.back() == '\n' || text.back() == '.'))
        text.pop_back();
    return text;
}

// Reports why the log file cannot take lines: to the system log and, as a line of its own, where
// the lost lines go. A failure that repeats is reported once, until a different one occurs.
void ReportWriteFailure(int err, const std::string& why) {
    try {
        if (gLastError.exchange(err) == err) return;
        std::string reason = ErrorText(err);
        if (!why.empty() && why != reason) reason += ": " + why;
        std::string text = StrFormat("\n'%s'\n(%u) %s\n", gPath.c_str(), static_cast<unsigned>(err),
                                     reason.c_str());
        ReportEventText(1, 4, 0xC00203F5u, text.c_str());
        if (gPath.empty())
            LogPrintf("log not written: %s", why.c_str());
        else
            LogPrintf("log file '%s' not written (error %u): %s", gPath.c_str(),
                      static_cast<unsigned>(err), reason.c_str());
    } catch (...) {
        // out of memory: nothing to report with
    }
}

// Writes the line to the open log and closes it. Returns the size of the log after the line
// (where the append left the file offset), or -1 with `err`.
long long AppendLine(int fd, const char* line, size_t len, int& err) {
    ssize_t w = write(fd, line, len);
    err = w < 0 ? errno : ENOSPC;  // a short write to a regular file means the disk is full
    bool ok = w == static_cast<ssize_t>(len);
    long long size = ok ? static_cast<long long>(lseek(fd, 0, SEEK_CUR)) : -1;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
        size = -1;
    }
    if (ok) err = 0;
    return size;
}

void ToStandardError(const char* line, size_t len) {
    ssize_t w = write(STDERR_FILENO, line, len);
    (void)w;  // nowhere to report a failing echo
}

// Returns the size of the log after the line, or -1. A line the log file cannot take goes to
// standard error, which the service manager or the session keeps.
long long WriteLine(const char* line, size_t len) {
    struct Depth {
        Depth() { ++tInWriter; }
        ~Depth() { --tInWriter; }
    } depth;
    const bool nested = tInWriter > 1;
    // Opened before the writer lock is taken: whatever the open meets, the other threads' lines
    // must not wait for it.
    std::string why;
    int err = 0;
    int fd = -1;
    if (gPath.empty()) {
        err = ENOENT;
        why = gFolderProblem;
    } else {
        fd = kd::logging::OpenLogFile(gPath, gFileMode.load(), &why);
        if (fd < 0) err = errno;
    }
    // Lines written while this thread is already inside the writer go out without the lock.
    // A give-up writes the line anyway: appends are whole lines (O_APPEND, one write call), so
    // the lock only orders them; it must not be released, since another thread holds it.
    bool locked = !nested && KD_LOCK_ENTER(WriterLock(), gWriterWaitMs.load());
    long long size = fd >= 0 ? AppendLine(fd, line, len, err) : -1;
    const bool echo = gEcho.load(std::memory_order_relaxed);
    if (echo || size < 0) ToStandardError(line, len);
    if (locked) KD_LOCK_LEAVE(WriterLock());
    if (size < 0) ReportWriteFailure(err, why);
    return size;
}

// A line took the log past its limit: archive it now rather than at the next start, so a
// process that runs for weeks, or a peer that makes it log a lot, cannot fill the disk. Other
// threads go on writing meanwhile; the rotation copes with writers as it does with other
// processes.
void RotateWhileRunning(long long size) {
    long long limit = gLimit.load();
    if (limit < 0 || size <= limit) return;
    long long minute = static_cast<long long>(time(nullptr) / 60);
    if (gRotationMinute.load() == minute) return;
    bool idle = false;
    if (!gRotating.compare_exchange_strong(idle, true)) return;
    struct Done {
        ~Done() { gRotating.store(false); }
    } done;
    gRotationMinute.store(minute);
    kd::logging::RotateIfNeeded(gPath, limit, gFileMode.load());
}

// Echo only when asked for: a desktop start has its standard streams in the session journal,
// which is no place for a second copy of the log.
bool EchoWanted() {
    const char* v = std::getenv("KELDORA_LOG_STDERR");
    return v && *v && std::strcmp(v, "0") != 0;
}

// First line of the process. Returns false when logging is off for the rest of its life.
bool Initialise(std::vector<std::string>& pending) {
    std::lock_guard<std::mutex> g(gInitMutex);
    int state = gState.load(std::memory_order_acquire);
    if (state != kUninitialised) return state == kReady;
    if (kd::sys::SessionLock::IsHeld(kNoLogLock)) {
        gMode.store(LogOff);
        gState.store(kOff, std::memory_order_release);
        return false;
    }
    struct PendingScope {
        explicit PendingScope(std::vector<std::string>& p) { tPending = &p; }
        ~PendingScope() { tPending = nullptr; }
    } scope(pending);
    std::string folder, refused;
    char path[4096];
    if (kd::logging::FindLogFolder(folder, refused) && GetLogFilePath(path, sizeof path, nullptr)) {
        gPath = path;
        // A folder before it was not trusted: say so where the lines now go.
        if (!refused.empty()) LogPrintf("%s", refused.c_str());
    } else {
        gFolderProblem = refused.empty() ? ErrorText(errno) : refused;
    }
    gFileMode.store(kd::logging::LogFileModeFor(gPath));
    gLimit.store(kd::logging::LogSizeLimit());
    kd::logging::RotateIfNeeded(gPath, gLimit.load(), gFileMode.load());
    // Locks and the endpoint are refused in an untrusted runtime folder; say so where the user
    // will look for why the client does not start.
    std::string runtimeProblem = kd::sys::RuntimeDirProblem();
    if (!runtimeProblem.empty()) LogPrintf("%s", runtimeProblem.c_str());
    gEcho.store(EchoWanted());
    gState.store(kReady, std::memory_order_release);
    return true;
}

}  // namespace

void LogPrintf(const char* fmt, ...) {
    if (gMode.load(std::memory_order_relaxed) == LogOff) return;
    if (gState.load(std::memory_order_acquire) == kOff) return;

    time_t now = time(nullptr);
    struct tm tmv {};
    localtime_r(&now, &tmv);
    char stamp[32];
    StrPrintf(stamp, sizeof stamp, "%02d.%02d.%04d %02d:%02d:%02d", tmv.tm_mday, tmv.tm_mon + 1,
              tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);

    char msg[kMessageSize] = "";
    int need = 0;
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        need = StrVPrintf(msg, sizeof msg, fmt, ap);
        va_end(ap);
    }
    if (need < 0) StrCopy(msg, sizeof msg, "");
    if (need >= static_cast<int>(kMessageSize)) {
        msg[Utf8PrefixLength(msg, kCutLength)] = '\0';
        StrAppend(msg, sizeof msg, " ...");
    }
    // One call, one line.
    for (char* p = msg; *p; ++p)
        if (static_cast<unsigned char>(*p) < 32) *p = ' ';

    char line[260];
    int len = StrPrintf(line, sizeof line, "[%s] %s\r\n", stamp, msg);
    if (len <= 0) return;

    try {
        if (gState.load(std::memory_order_acquire) == kUninitialised) {
            if (tPending) {  // logged from inside the initialisation
                tPending->emplace_back(line, static_cast<size_t>(len));
                return;
            }
            std::vector<std::string> pending;
            if (!Initialise(pending)) return;
            long long size = WriteLine(line, static_cast<size_t>(len));
            for (const auto& p : pending) size = WriteLine(p.data(), p.size());
            RotateWhileRunning(size);
            return;
        }
        long long size = WriteLine(line, static_cast<size_t>(len));
        if (tInWriter == 0) RotateWhileRunning(size);
    } catch (...) {
        // Out of memory: the line is lost, the caller never notices.
    }
}

void SetLogMode(uint32_t mode) {
    gMode.store(mode);
    if (mode != LogOff) return;
    static std::once_flag once;
    std::call_once(once, [] {
        // Held until the process ends; when another process holds it already, logging in the
        // session is off anyway.
        if (auto lock = kd::sys::SessionLock::Acquire(kNoLogLock)) lock->HoldForProcessLifetime();
    });
}

uint32_t GetLogMode() {
    return gMode.load();
}

void SetLogModule(const char* modulePath) {
    try {
        std::lock_guard<std::mutex> g(gModuleMutex);
        gModule = modulePath ? modulePath : "";
    } catch (...) {
        // out of memory: the module stays
    }
}

namespace kd::logging {

std::string ModulePath() {
    {
        std::lock_guard<std::mutex> g(gModuleMutex);
        if (!gModule.empty()) return gModule;
    }
    return kd::sys::ProgramPath();
}

void ResetForTest() {
    std::lock_guard<std::mutex> g(gInitMutex);
    gMode.store(LogMachine);
    gState.store(kUninitialised);
    gEcho.store(false);
    gLastError.store(0);
    gFileMode.store(0600);
    gLimit.store(-1);
    gRotationMinute.store(-1);
    gWriterWaitMs.store(kWriterWaitMs);
    gPath.clear();
    gFolderProblem.clear();
    std::lock_guard<std::mutex> m(gModuleMutex);
    gModule.clear();
}

std::mutex& WriterLockForTest() {
    return WriterLock();
}

void SetWriterWaitForTest(int timeoutMs) {
    gWriterWaitMs.store(timeoutMs);
}

}  // namespace kd::logging
