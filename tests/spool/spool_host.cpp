// The tray process's fax spooler on its own, for tests that kill it and start it again and for
// the benchmark: the spool watch and the send scheduler started as the client starts them, with
// the fax documents library's loader and headline copy, but without windows.
//
//   spool_host [--time-scale N] [--epoch-ms MS]
//
// With --time-scale N the spooler's clock runs N times faster than the wall clock, so its own
// waits (the quiet second of the watch, the settling after new jobs, the pause between passes)
// last an N-th of their time. --epoch-ms is the moment from which the fast clock counts; hosts
// started one after another with the same epoch see one time that only moves forward. Prints
// "spooler running" once started and ends on SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "client/faxdoc/headline.h"
#include "client/faxdoc/loaders.h"
#include "client/protocol/protocol_state.h"
#include "client/spool/clock.h"
#include "client/spool/send_scheduler.h"
#include "common/cpp/log.h"
#include "net/net.h"
#include "tests/harness/client_parts.h"

// fontconfig loses a buffer while it reads its configuration, once per process: not ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

int64_t WallMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

class ScaledClock final : public kd::spool::SpoolClock {
  public:
    ScaledClock(uint32_t scale, int64_t epochMs) : scale_(scale), epochMs_(epochMs) {}
    uint32_t Now() override {
        const int64_t ms = epochMs_ + (WallMs() - epochMs_) * scale_;
        return static_cast<uint32_t>(ms / 1000);
    }
    uint64_t Ticks() override {
        using namespace std::chrono;
        const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
        return static_cast<uint64_t>(ms) * scale_;
    }
    void Sleep(uint32_t ms, const std::atomic<bool>& running) override {
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::microseconds(ms * 1000ull / scale_);
        while (running.load()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= end) return;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                end - now, std::chrono::milliseconds(20)));
        }
    }

  private:
    const uint32_t scale_;
    const int64_t epochMs_;
};

bool ParseNumber(const char* text, uint64_t max, uint64_t* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v == 0 || v > max) return false;
    *out = v;
    return true;
}

int Usage() {
    std::fprintf(stderr, "usage: spool_host [--time-scale N] [--epoch-ms MS]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t scale = 1;
    uint64_t epoch = static_cast<uint64_t>(WallMs());
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--time-scale") == 0 && hasValue) {
            if (!ParseNumber(argv[++i], 1000, &scale)) return Usage();
        } else if (std::strcmp(argv[i], "--epoch-ms") == 0 && hasValue) {
            if (!ParseNumber(argv[++i], UINT64_MAX / 2, &epoch)) return Usage();
        } else {
            return Usage();
        }
    }
    // The signals that end the host are taken by sigwait below, never by a thread of the spooler.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    SetLogMode(LogUser);
    LogPrintf("spool host started, time scale %u", static_cast<unsigned>(scale));
    if (!NetInit()) LogPrintf("error: the socket layer did not start");
    // The tray's server test has learned the server's protocol by the time a fax goes out.
    SetServerProtocolVersion(0x20);
    static ScaledClock clock(static_cast<uint32_t>(scale), static_cast<int64_t>(epoch));
    if (!kd::spool::StartFaxSpooler(kd::test::ClientSchedulerParts(), clock)) {
        std::fprintf(stderr, "spool_host: the spooler did not start\n");
        return 1;
    }
    std::printf("spooler running\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    LogPrintf("spool host: signal %d", signal);
    kd::spool::StopFaxSpooler();
    LogPrintf("spool host stopped");
    return 0;
}
