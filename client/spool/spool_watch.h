// The spool watch: a thread that keeps a job list in step with the spool folder. It scans once a
// second while the folder is quiet and holds back while files are being written into it, so a
// job is read when its writer has finished.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/spool/clock.h"
#include "client/spool/job_list.h"

struct ThreadHandle;

namespace kd::spool {

// When the next scan is due, from the times of the changes seen and of the last scan (ticks in
// milliseconds): one second after the last change, or one second after the last scan while
// nothing changes. A folder that never falls quiet is still scanned five seconds after its first
// unscanned change, so a busy writer elsewhere in the folder cannot keep new jobs out for long.
class WatchRhythm {
  public:
    static constexpr uint64_t kQuietMs = 1000;
    static constexpr uint64_t kLongestHoldMs = 5000;

    explicit WatchRhythm(uint64_t now) : lastScan_(now) {}
    void Changed(uint64_t now);
    void Scanned(uint64_t now);
    // Milliseconds until the next scan is due; 0 when it is due now.
    uint64_t WaitMs(uint64_t now) const;

  private:
    uint64_t lastScan_;
    uint64_t lastChange_ = 0;
    uint64_t firstChange_ = 0;
    bool pending_ = false;
};

class SpoolWatch {
  public:
    SpoolWatch(JobList& list, SpoolClock& clock = SystemClock());
    ~SpoolWatch();
    SpoolWatch(const SpoolWatch&) = delete;
    SpoolWatch& operator=(const SpoolWatch&) = delete;

    // Starts the thread; it scans at once. False (logged) when it cannot start.
    bool Start();
    // Asks the thread to end and waits up to 2000 ms. True when it has ended or never ran.
    bool Stop();
    // Scans done so far.
    uint64_t scans() const { return scans_.load(); }

  private:
    static void Entry(void* self);
    void Run();

    JobList& list_;
    SpoolClock& clock_;
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> scans_{0};
    int wakeFd_ = -1;
    ThreadHandle* thread_ = nullptr;
};

// ---- The process's spool watch ------------------------------------------------------------------

// "$XDG_DATA_HOME/KELDORA/spool".
std::string GetSpoolFolder();
// Creates the spool folder and starts the watch on it: the tray process with no notification
// and options 0, the administration process with its notification and kOptionSort |
// kOptionCompact. False (logged, and the user told) when the folder cannot be made.
bool StartSpoolWatch(std::function<void()> notify, uint32_t options,
                     SpoolClock& clock = SystemClock());
bool StopSpoolWatch();
bool GetSpoolJob(SpoolJob& out, size_t index);
size_t GetJobCount();
uint32_t GetLastChangeTime();
uint32_t GetLastAdditionTime();
// release 0 holds the scans and takes the list lock (the administration window around actions
// on several jobs); release 1 gives both back.
void HoldSpoolScan(int release);

}  // namespace kd::spool
