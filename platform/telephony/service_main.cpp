// keldora-telephony: the telephony service of one user session.
#include <signal.h>
#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/telephony/service.h"

namespace {

// Set only by OnSignal and read by RunService through its stop reference; it is atomic because the
// handler runs asynchronously to the service loop.
std::atomic<bool> gStop{false};

// Only stores the flag, so the handler does no work that is unsafe in a signal handler; RunService
// notices the flag and ends.
void OnSignal(int) {
    gStop.store(true);
}

const char kUsage[] =
    "usage: keldora-telephony [--foreground | --on-demand] [--idle-exit SECONDS]\n"
    "  --foreground        run here, logging to standard error, until SIGINT or SIGTERM\n"
    "  --on-demand         as started by an application: log to the system log and end after\n"
    "                      five minutes without applications\n"
    "  --idle-exit N       end after N seconds without applications (0: never)\n"
    "exit: 0 ended, 1 no socket, 2 usage, 3 another service of this user runs\n";

}  // namespace

int main(int argc, char** argv) {
    bool onDemand = false;
    // -1 means no --idle-exit was given, so the default of the chosen mode applies below; an
    // explicit 0 stays 0 and means never.
    int idle = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--foreground") {
            // Options are read left to right, so the last of --foreground and --on-demand wins.
            onDemand = false;
        } else if (a == "--on-demand") {
            onDemand = true;
        } else if (a == "--idle-exit" && i + 1 < argc) {
            char* end = nullptr;
            long v = std::strtol(argv[++i], &end, 10);
            // Rejects an empty value, trailing characters such as "10s", negatives and anything
            // above 86400; a final --idle-exit with no value falls through to the unknown-option
            // branch instead.
            if (end == argv[i] || *end != '\0' || v < 0 || v > 86400) {
                std::fprintf(stderr, "keldora-telephony: bad value for --idle-exit\n%s", kUsage);
                return 2;
            }
            idle = static_cast<int>(v);
        } else {
            std::fprintf(stderr, "keldora-telephony: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // With SIGPIPE ignored, writing to a peer that has gone away gives an EPIPE error instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);

    kd::tel::ServiceOptions o;
    // For example, --on-demand alone gives 300, --on-demand --idle-exit 0 gives 0, and no options
    // give 0.
    o.idleExitSeconds = idle >= 0 ? idle : (onDemand ? 300 : 0);
    if (onDemand) {
        openlog("keldora-telephony", LOG_PID, LOG_USER);
        o.log = [](const std::string& line) { syslog(LOG_INFO, "%s", line.c_str()); };
    } else {
        o.log = [](const std::string& line) {
            std::fprintf(stderr, "keldora-telephony: %s\n", line.c_str());
        };
    }
    return kd::tel::RunService(o, gStop);
}
