// Time as the spooler sees it. The watch and the scheduler take it from here, so tests set the
// time and never sleep to wait for a pass.
#pragma once

#include <atomic>
#include <cstdint>

namespace kd::spool {

class SpoolClock {
  public:
    virtual ~SpoolClock() = default;
    // Wall-clock seconds since 1970 UTC, the unit of the job file's times.
    virtual uint32_t Now() = 0;
    // Milliseconds of a monotonic clock.
    virtual uint64_t Ticks() = 0;
    // Waits `ms` milliseconds, or less once `running` turns false.
    virtual void Sleep(uint32_t ms, const std::atomic<bool>& running) = 0;
};

// The system's clocks; sleeps in steps of 100 ms so that a stop is seen soon.
SpoolClock& SystemClock();

}  // namespace kd::spool
