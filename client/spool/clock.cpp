/*
 * Supplies the spooler's real clock. Now reads wall-clock seconds and Ticks reads a monotonic
 * millisecond count. Sleep waits against Ticks and checks `running` before each step. SystemClock
 * hands out one shared instance, built on first use.
 */
#include "client/spool/clock.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace kd::spool {
namespace {

class RealClock final : public SpoolClock {
  public:
    uint32_t Now() override { return static_cast<uint32_t>(std::time(nullptr)); }
    uint64_t Ticks() override {
        using namespace std::chrono;
        return static_cast<uint64_t>(
            duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }
    void Sleep(uint32_t ms, const std::atomic<bool>& running) override {
        uint64_t end = Ticks() + ms;
        while (running.load()) {
            uint64_t now = Ticks();
            if (now >= end) return;
            // At most 100 ms per step; 250 ms left sleeps 100, 100, then 50.
            uint64_t step = end - now < 100 ? end - now : 100;
            std::this_thread::sleep_for(std::chrono::milliseconds(step));
        }
    }
};

}  // namespace

SpoolClock& SystemClock() {
    static RealClock clock;
    return clock;
}

}  // namespace kd::spool
