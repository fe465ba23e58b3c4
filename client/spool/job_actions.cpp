/*
 * Carries out the user's actions on one spooled fax job: cancel, restart or copy, delete, open its
 * document in a viewer, and save it as PDF or TIFF. Each action goes through the JobList for the
 * folder, the clock, file paths and Write. File names pass IsPlainFileName before they are joined
 * to the folder.
 */
#include "client/spool/job_actions.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/text/control.h"
#include "client/spool/trash.h"
#include "common/cpp/log.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"
#include "common/cpp/timetext.h"
#include "platform/system/files.h"
#include "platform/system/folders.h"

extern char** environ;

namespace kd::spool {
namespace {

constexpr int kMaxCopyNumber = 999;
// How long the opener may take to hand the file to a viewer.
constexpr int kOpenerWaitMs = 10000;

bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Moves one related file of a job to the trash when it is there.
void TrashIfPresent(const std::string& path) {
    if (!Exists(path)) return;
    if (!MoveToTrash(path)) {
        int e = errno;
        LogPrintf("MoveToTrash = %d (%s): %s", e, path.c_str(), std::strerror(e));
    }
}

// Replaces the text after the last dot with "log". So "a.b.kdj" gives "a.b.log", and a name
// without a dot just gains ".log".
std::string CompanionLog(const std::string& jobFile) {
    size_t dot = jobFile.rfind('.');
    return (dot == std::string::npos ? jobFile : jobFile.substr(0, dot)) + ".log";
}

}  // namespace

// With asyn set, the job is only marked as asked to cancel, with the request time in send.
// Otherwise it is cancelled and closed at once. The result is whether Write succeeded.
bool CancelFaxJob(JobList& list, SpoolJob& job) {
    if (job.asyn) {
        job.stat = kStateCancelRequested;
        job.send = list.clock().Now();
    } else {
        job.stat = kStateCancelled;
        job.tcnt |= kJobClosed;
        job.send = 0;
    }
    return list.Write(job);
}

// Strips up to two extensions and takes the first absent name from base.000.kdj to base.999.kdj.
// For example, "fax.001.kdj" with fax.000.kdj and fax.001.kdj present gives "fax.002.kdj". The
// result is empty when all 1000 are taken.
std::string CopyJobFileName(const std::string& folder, const std::string& jobFile) {
    std::string base = jobFile;
    for (int cut = 0; cut < 2; ++cut) {
        size_t dot = base.rfind('.');
        if (dot != std::string::npos) base.resize(dot);
    }
    for (int i = 0; i <= kMaxCopyNumber; ++i) {
        char suffix[16];
        StrPrintf(suffix, sizeof suffix, ".%03d.kdj", i);
        std::string name = base + suffix;
        if (!Exists(kd::sys::JoinPath(folder, name))) return name;
    }
    return {};
}

// A sent job, or any job when asCopy is set, gets a new file name, GUID, date and key, with its
// transfer and stamp cleared. Every job then has its status and counters zeroed before it is
// written.
bool RestartFaxJob(JobList& list, SpoolJob& job, bool asCopy) {
    if (job.stat == kStateSent || asCopy) {
        std::string name = CopyJobFileName(list.folder(), job.jobFile);
        // With every copy number taken, writing over one of them would destroy another job.
        if (name.empty()) {
            LogPrintf("no free copy name for job file %s", job.jobFile.c_str());
            return false;
        }
        char guid[64];
        // An empty text means failure; nothing in the job has been changed yet.
        if (NewGuidText(guid, sizeof guid)[0] == '\0') {
            LogSystemError("NewGuidText:", static_cast<uint32_t>(errno));
            return false;
        }
        job.jobFile = name;
        job.guid = guid;
        job.date = list.clock().Now();
        job.jobKey = ComputeJobKey(job.guid, job.dcnr);
        job.transfer = nullptr;
        job.used = 0;
        job.stamp = {};
    }
    job.odlg = 0;
    job.stat = 0;
    job.tcnt = 0;
    job.lcon = 0;
    job.asyn = 0;
    job.updt = 0;
    // The user asks for a new send: whatever an interrupted attempt left is not followed.
    job.atmp = 0;
    return list.Write(job);
}

// The document is trashed only when Unlist reports that no other job shares it. Returns true even
// when a move failed; those failures are only logged.
bool DeleteFaxJob(JobList& list, const SpoolJob& job) {
    bool shared = false;
    list.Unlist(job, &shared);
    if (!shared && IsPlainFileName(job.file)) TrashIfPresent(list.PathOf(job.file));
    if (IsPlainFileName(job.jobFile)) {
        TrashIfPresent(list.PathOf(job.jobFile));
        TrashIfPresent(list.PathOf(CompanionLog(job.jobFile)));
    }
    return true;
}

// Runs xdg-open, found through PATH, on the document and polls every 20 ms for up to 10 s. The
// result is true on exit status 0 or when it is still running at the deadline.
bool OpenFaxDocument(JobList& list, const SpoolJob& job) {
    if (!IsPlainFileName(job.file)) return false;
    std::string path = list.PathOf(job.file);
    std::string program = "xdg-open";
    char* argv[] = {program.data(), path.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
    if (rc != 0) {
        LogSystemError("xdg-open:", static_cast<uint32_t>(rc));
        return false;
    }
    // The opener hands the file to a viewer and ends; a viewer that stays does not hold us.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOpenerWaitMs);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            if (!ok) LogPrintf("xdg-open %s failed (status %d)", path.c_str(), status);
            return ok;
        }
        if (r < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            // Still busy: it started, which is all the caller asked; reap it in the background.
            std::thread([pid] {
                int s = 0;
                waitpid(pid, &s, 0);
            }).detach();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The name is "Fax_", the date as year-month-day_hour-minute-second, then "_" and the number if
// there is one. A number "30/12" ends the name in "_30_12".
std::string ProposedSaveName(const SpoolJob& job) {
    char date[64];
    FormatTime(static_cast<TimeValue>(job.date), date, sizeof date, "%Y-%m-%d_%H-%M-%S");
    std::string name = std::string("Fax_") + date;
    if (!job.nmbr.empty()) name += "_" + job.nmbr;
    // A number may hold a slash; a file name may not.
    name = kd::text::ReplaceControlCharacters(name, '_');
    for (char& c : name)
        if (c == '/') c = '_';
    return name;
}

// The target's extension, in any case, picks the form. .pdf must get 1 from toPdf. .tif copies the
// bytes atomically with mode 0644. Any other extension writes nothing and returns false.
bool SaveFaxDocumentAs(JobList& list, const SpoolJob& job, const std::string& path,
                       const PdfConverter& toPdf) {
    if (!IsPlainFileName(job.file)) return false;
    const std::string image = list.PathOf(job.file);
    if (EndsWithNoCase(path, ".pdf")) {
        if (!toPdf) {
            LogPrintf("no PDF writer given, %s not written", path.c_str());
            return false;
        }
        return toPdf(image.c_str(), path.c_str()) == 1;
    }
    if (EndsWithNoCase(path, ".tif")) {
        std::string data;
        if (!kd::sys::ReadWholeFile(image, data) || !kd::sys::WriteFileAtomic(path, data, 0644)) {
            LogSystemError("save fax document:", static_cast<uint32_t>(errno));
            return false;
        }
        return true;
    }
    return false;
}

}  // namespace kd::spool
