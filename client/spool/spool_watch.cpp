/*
 * Runs the thread that keeps the job list in step with the spool folder, and holds the
 * process-wide list and watch that own it. WatchRhythm decides when the next scan is due. After a
 * change it waits for quiet, but never longer than a cap counted from the burst's first change.
 * With no change it rescans once the quiet time has passed since the last scan. Between scans the
 * thread sleeps in poll on an eventfd, which Stop writes to wake it, and on the folder's change
 * descriptor. The free functions read the list that StartSpoolWatch registers, and answer empty or
 * zero without it.
 */
#include "client/spool/spool_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/cpp/display.h"
#include "common/cpp/log.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"
#include "platform/system/folders.h"

namespace kd::spool {
namespace {

constexpr uint32_t kStopWaitMs = 2000;

}  // namespace

// Only the first change of a burst sets firstChange_, so a steady stream of changes still reaches
// a scan by firstChange_ + kLongestHoldMs.
void WatchRhythm::Changed(uint64_t now) {
    lastChange_ = now;
    if (!pending_) {
        pending_ = true;
        firstChange_ = now;
    }
}

void WatchRhythm::Scanned(uint64_t now) {
    lastScan_ = now;
    pending_ = false;
}

uint64_t WatchRhythm::WaitMs(uint64_t now) const {
    // Changes at t and t+d make the scan due at t+d+kQuietMs, unless t+kLongestHoldMs comes first.
    uint64_t due = pending_ ? std::min(lastChange_ + kQuietMs, firstChange_ + kLongestHoldMs)
                            : lastScan_ + kQuietMs;
    // A due time already passed gives 0, which Run takes as a scan now; subtracting without this
    // check would wrap the unsigned value.
    return due > now ? due - now : 0;
}

SpoolWatch::SpoolWatch(JobList& list, SpoolClock& clock) : list_(list), clock_(clock) {}

SpoolWatch::~SpoolWatch() {
    Stop();
    if (thread_) {
        // The thread uses this object: it must have ended before the object goes.
        WaitThread(thread_, kWaitForever);
        CloseThread(thread_);
    }
    if (wakeFd_ >= 0) close(wakeFd_);
}

bool SpoolWatch::Start() {
    if (thread_) return true;
    // The eventfd is non-blocking, so Stop's write cannot block; its counter makes the first
    // descriptor readable in Run's poll.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        LogSystemError("error starting spool watch thread:", static_cast<uint32_t>(errno));
        return false;
    }
    // The flag is set before the thread exists, since Run checks it at once.
    running_ = true;
    thread_ = StartThread(&SpoolWatch::Entry, this);
    if (!thread_) {
        running_ = false;
        LogSystemError("error starting spool watch thread:", static_cast<uint32_t>(errno));
        return false;
    }
    LogPrintf("spool watch thread started");
    return true;
}

bool SpoolWatch::Stop() {
    if (!thread_) return true;
    running_ = false;
    uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) {
        // The flag alone ends the thread within its next wait.
    }
    // When the thread does not end within kStopWaitMs, thread_ stays set and false is returned; a
    // later Stop or the destructor waits again.
    if (!WaitThread(thread_, kStopWaitMs)) return false;
    CloseThread(thread_);
    thread_ = nullptr;
    return true;
}

void SpoolWatch::Entry(void* self) {
    static_cast<SpoolWatch*>(self)->Run();
}

void SpoolWatch::Run() {
    // The first scan also starts the folder's change events; without them the folder is still
    // scanned once a second, as a folder on a network file system must be.
    list_.Scan();
    ++scans_;
    WatchRhythm rhythm(clock_.Ticks());
    FolderChanges& changes = list_.changes();
    // Any event counts as a change of the folder; the names wait for the next scan. A scan may
    // have taken the events that told of the folder's loss, so this is asked after scans too.
    const auto drain = [&] {
        FolderChanges::Drained d = changes.Drain();
        if (d.lost) {
            LogPrintf("spool directory %s went away", list_.folder().c_str());
            kd::sys::MakeDirs(list_.folder(), 0700);
        }
        if (d.any) rhythm.Changed(clock_.Ticks());
    };
    drain();
    while (running_) {
        uint64_t wait = rhythm.WaitMs(clock_.Ticks());
        if (wait == 0) {
            list_.Scan();
            ++scans_;
            rhythm.Scanned(clock_.Ticks());
            drain();
            continue;
        }
        struct pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {changes.fd(), POLLIN, 0}};
        // Each wait lasts at most a second, even when the scan is further off.
        int n = poll(fds, 2, static_cast<int>(std::min<uint64_t>(wait, 1000)));
        if (n < 0) {
            if (errno == EINTR) continue;
            LogSystemError("poll:", static_cast<uint32_t>(errno));
            // A one-second pause keeps a failing poll from spinning.
            clock_.Sleep(1000, running_);
            continue;
        }
        // The wake counter is never read back, so once Stop has written it every later poll would
        // return at once; the loop must end here.
        if (fds[0].revents) break;
        if (fds[1].revents) drain();
    }
    LogPrintf("spool watch thread stopped");
}

// ---- The process's spool watch ------------------------------------------------------------------

namespace {

struct ProcessWatch {
    std::unique_ptr<JobList> list;
    std::unique_ptr<SpoolWatch> watch;
};

ProcessWatch& Process() {
    static ProcessWatch p;
    return p;
}

}  // namespace

std::string GetSpoolFolder() {
    return kd::sys::JoinPath(kd::sys::UserDataHome(), "KELDORA/spool");
}

bool StartSpoolWatch(std::function<void()> notify, uint32_t options, SpoolClock& clock) {
    ProcessWatch& p = Process();
    // A second call keeps the running watch; its notify, options and clock are not used.
    if (p.watch) return true;
    const std::string folder = GetSpoolFolder();
    if (!kd::sys::MakeDirs(folder, 0700)) {
        int e = errno;
        LogSystemError("error accessing spool directory:", static_cast<uint32_t>(e));
        char text[1024];
        StrPrintf(text, sizeof text, "Fehler beim Zugriff auf das Spool-Verzeichnis '%s':\n%s",
                  folder.c_str(), std::strerror(e));
        ShowError(text);
        return false;
    }
    p.list = std::make_unique<JobList>(folder, clock);
    p.list->SetOptions(options);
    p.list->SetNotify(std::move(notify));
    p.watch = std::make_unique<SpoolWatch>(*p.list, clock);
    // A watch that cannot start takes its list with it, so nothing gets registered.
    if (!p.watch->Start()) {
        p.watch.reset();
        p.list.reset();
        return false;
    }
    // The list is registered only once the thread runs; until then the query functions below see
    // null.
    SetProcessJobList(p.list.get());
    return true;
}

bool StopSpoolWatch() {
    ProcessWatch& p = Process();
    if (!p.watch) return true;
    // When the thread does not stop in time, the list stays registered and owned, since the thread
    // may still use it.
    if (!p.watch->Stop()) return false;
    SetProcessJobList(nullptr);
    p.watch.reset();
    p.list.reset();
    return true;
}

bool GetSpoolJob(SpoolJob& out, size_t index) {
    JobList* l = ProcessJobList();
    return l && l->Get(index, out);
}

size_t GetJobCount() {
    JobList* l = ProcessJobList();
    return l ? l->Count() : 0;
}

uint32_t GetLastChangeTime() {
    JobList* l = ProcessJobList();
    return l ? l->LastChangeTime() : 0;
}

uint32_t GetLastAdditionTime() {
    JobList* l = ProcessJobList();
    return l ? l->LastAdditionTime() : 0;
}

void HoldSpoolScan(int release) {
    if (JobList* l = ProcessJobList()) l->Hold(release != 0);
}

}  // namespace kd::spool
