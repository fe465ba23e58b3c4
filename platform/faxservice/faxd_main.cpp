// keldora-faxd: the machine's fax service. Queues the faxes that local users submit through the
// fax client library and sends them through the registered device providers.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/faxservice/documents.h"
#include "platform/faxservice/fax_paths.h"
#include "platform/faxservice/faxd_log.h"
#include "platform/faxservice/providers.h"
#include "platform/faxservice/queue.h"
#include "platform/faxservice/service.h"
#include "platform/system/folders.h"

namespace {

// Printed to stdout for --help, which exits 0, and to stderr after an unknown argument, which
// exits 2.
const char kUsage[] =
    "usage: keldora-faxd [--foreground] [--machine-root DIR]\n"
    "  --foreground         stay attached to the terminal (as the service manager runs it)\n"
    "  --machine-root DIR   the machine's folders below DIR instead of / (tests)\n";

// Set by the signal handler and handed to Serve as its stop flag. It is atomic so that the
// handler's store is seen by the serving loop on the main thread.
std::atomic<bool> gStop{false};

// Only stores the flag; the actual shutdown runs on the main thread once Serve returns.
void OnSignal(int) {
    gStop.store(true);
}

// A number (milliseconds, megabytes) from the environment, for tests; `fallback` when unset or
// invalid.
long long EnvMs(const char* name, long long fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(v, &end, 10);
    // The whole string must be a decimal number from 0 to one day in milliseconds (86 400 000), so
    // "12ms", "-5" or "90000000" all give the fallback. The same cap also bounds the megabyte
    // value read through this function.
    if (errno != 0 || *end != '\0' || n < 0 || n > 24LL * 3600 * 1000) return fallback;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    bool foreground = false;
    // --machine-root given as the last argument, with no value after it, falls through to the
    // unknown-argument branch.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--foreground") {
            foreground = true;
        } else if (a == "--machine-root" && i + 1 < argc) {
            // Put into the environment before any folder path below is worked out.
            setenv("KELDORA_MACHINE_ROOT", argv[++i], 1);
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "keldora-faxd: unknown argument %s\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    // daemon(0, 1) changes the working directory to / but keeps the standard streams open, so
    // messages written to stderr still reach where they went before.
    if (!foreground && daemon(0, 1) != 0) {
        std::fprintf(stderr, "keldora-faxd: cannot detach: %s\n", std::strerror(errno));
        return 1;
    }
    // Folders and files created later lose their group and other write bits, so the modes asked
    // for below are never widened.
    umask(022);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // A write to a closed socket or pipe then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    const std::string queue = kd::fax::QueueFolder();
    // The folders above the queue stay open to everyone (the spool folder that clients reach lies
    // beside it); only the queue is the service's own.
    if (!kd::sys::MakeDirs(kd::sys::MachineDataDir(), 0755) || !kd::sys::MakeDirs(queue, 0700) ||
        chmod(queue.c_str(), 0700) != 0) {
        kd::faxd::Log("cannot make the queue folder %s: %s", queue.c_str(), std::strerror(errno));
        return 1;
    }
    kd::faxd::RemoveWorkFolders(queue);

    kd::faxd::QueueTiming timing;
    timing.retryDelay =
        std::chrono::milliseconds(EnvMs("KELDORA_TEST_FAXD_RETRY_MS", timing.retryDelay.count()));
    timing.lifetime = std::chrono::milliseconds(
        EnvMs("KELDORA_TEST_FAXD_LIFETIME_MS", kd::faxd::ReadJobLifetime(timing.lifetime).count()));
    kd::faxd::ServiceLimits limits;
    limits.idle =
        std::chrono::milliseconds(EnvMs("KELDORA_TEST_FAXD_IDLE_MS", limits.idle.count()));
    kd::faxd::Providers providers;
    providers.Refresh();
    kd::faxd::Queue jobs(providers, timing, queue);
    // Restore runs before Listen and Start, so that the queued jobs and the next job number are in
    // place before any request or scheduling happens.
    if (!jobs.Restore()) {
        kd::faxd::Log("cannot read the queue folder %s: %s", queue.c_str(), std::strerror(errno));
        return 1;
    }
    {
        kd::faxd::RenderLimits renderLimits;
        // The limit is read in megabytes and shifted left by 20 into bytes: a value of 64 becomes
        // 67 108 864.
        renderLimits.memory =
            static_cast<uint64_t>(EnvMs("KELDORA_TEST_FAXD_RENDER_MEMORY_MB",
                                        static_cast<long long>(renderLimits.memory >> 20)))
            << 20;
        // This block ends the service's lifetime before the queue is stopped.
        kd::faxd::Service service(jobs, renderLimits, limits);
        if (!service.Listen()) {
            kd::faxd::Log(
                "cannot listen on %s: %s", kd::fax::ServiceSocketPath().c_str(),
                errno == EADDRINUSE ? "the fax service runs already" : std::strerror(errno));
            return 1;
        }
        // Job threads start only after the socket is bound. After a failed Listen, the queue's
        // destructor calls Stop, which finds no thread to join.
        jobs.Start();
        kd::faxd::Log("fax service ready on %s", kd::fax::ServiceSocketPath().c_str());
        service.Serve(gStop);
        kd::faxd::Log("fax service stopping");
    }
    // Stop joins the scheduler and every runner thread before the providers are shut down, so no
    // job thread is still inside provider code at that point.
    jobs.Stop();
    providers.Shutdown();
    kd::faxd::Log("fax service stopped");
    return 0;
}
