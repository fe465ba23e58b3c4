// keldora-dial: places a call through the telephony service and prints every call state as it
// comes; exits with the final one.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/text/control.h"
#include "platform/system/german_errors.h"
#include "platform/telephony/kdtapi.h"

namespace {

// Exit codes.
enum {
    // Values main returns. The usage text repeats them, so the two must change together.
    kExitPickup = 0,  // DISCONNECTED with mode PICKUP, or IDLE after --drop-after
    kExitUsage = 1,
    kExitNoService = 2,
    kExitRefused = 3,       // the line or the call was refused (the error is printed)
    kExitDisconnected = 4,  // DISCONNECTED with another mode
    kExitUnknown = 5,
    kExitServiceGone = 6,
    kExitTimeout = 7,
};

const char kUsage[] =
    "usage: keldora-dial NUMBER [--drop-after SECONDS] [options]\n"
    "  --drop-after N   drop the call N seconds after it was placed\n"
    "  --dial-later     make the call without its number, then dial it\n"
    "  --line N         the line to use (default: the first)\n"
    "  --country N      the country code passed with the number (default 0)\n"
    "  --timeout N      give up after N seconds without a final state (default 900)\n"
    "exit: 0 DISCONNECTED PICKUP (or IDLE after --drop-after), 1 usage, 2 no service,\n"
    "      3 refused, 4 DISCONNECTED otherwise, 5 UNKNOWN, 6 service gone, 7 time-out\n";

// Accepts only a whole base-10 number in 0..max. "12x", "" and "-3" fail, as does anything past
// max, including an overflowing strtol that gives LONG_MAX. On failure *out is left untouched.
bool Number(const char* text, long max, long* out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 0 || v > max) return false;
    *out = v;
    return true;
}

// Prints the refused step, the error's name (or "?" when kdtErrorName has none) and its bits in
// eight hex digits. Output is flushed at once so a reader of the pipe sees it before the exit.
// Returns the refusal exit code.
int Refused(const char* what, LONG code) {
    const char* name = kdtErrorName(code);
    std::printf("error %s %s (%08x)\n", what, name ? name : "?", static_cast<unsigned>(code));
    std::fflush(stdout);
    return kExitRefused;
}

}  // namespace

int main(int argc, char** argv) {
    const char* number = nullptr;
    // A dropAfter of -1 means no drop; the others hold the documented defaults until an option
    // overrides them.
    long dropAfter = -1, line = 0, country = 0, timeout = 900;
    bool dialLater = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--dial-later") {
            dialLater = true;
            continue;
        }
        // Every other "--" argument takes its value from the next argument. All share the 86400
        // limit, so --timeout cannot exceed one day of seconds.
        if (a.rfind("--", 0) == 0) {
            long* target = a == "--drop-after" ? &dropAfter
                           : a == "--line"     ? &line
                           : a == "--country"  ? &country
                           : a == "--timeout"  ? &timeout
                                               : nullptr;
            if (target == nullptr) {
                std::fprintf(stderr, "keldora-dial: unknown option %s\n%s", a.c_str(), kUsage);
                return kExitUsage;
            }
            if (i + 1 >= argc || !Number(argv[++i], 86400, target)) {
                std::fprintf(stderr, "keldora-dial: %s needs a number\n%s", a.c_str(), kUsage);
                return kExitUsage;
            }
            continue;
        }
        // A second bare argument is refused rather than replacing the first.
        if (number != nullptr) {
            std::fprintf(stderr, "keldora-dial: one number only\n%s", kUsage);
            return kExitUsage;
        }
        number = argv[i];
    }
    if (number == nullptr || *number == '\0') {
        std::fprintf(stderr, "keldora-dial: the number is missing\n%s", kUsage);
        return kExitUsage;
    }
    // Control characters in the number are refused before the service is even contacted.
    if (kd::text::HasControlCharacter(number)) {
        std::fprintf(stderr, "keldora-dial: the number holds a control character\n");
        return kExitUsage;
    }

    kdt_session* s = nullptr;
    // On failure, kdtStartFailure tells two cases apart. A nonzero errno, with the program named,
    // means the service program could not be run; zero means no answer came in time.
    if (LONG r = kdtInitialize(&s); r != 0) {
        char program[4096];
        if (int e = kdtStartFailure(program, sizeof program); e != 0)
            std::fprintf(stderr,
                         "keldora-dial: Der Telefoniedienst konnte nicht gestartet werden: %s: "
                         "%s (Fehler %d)\n",
                         program, GermanSystemError(e).c_str(), e);
        else
            std::fprintf(stderr, "keldora-dial: Der Telefoniedienst antwortet nicht\n");
        return kExitNoService;
    }
    // Stays kExitServiceGone only if no branch below sets it. Every path that got the line open
    // closes it again before the shutdown.
    int code = kExitServiceGone;
    LONG r = kdtLineOpen(s, static_cast<DWORD>(line));
    if (r != 0) {
        code = Refused("open", r);
    } else {
        // With --dial-later the call is made with a null number, and only a successful make call
        // is followed by the dial. A refusal of either is reported as "call".
        r = kdtLineMakeCall(s, dialLater ? nullptr : number, static_cast<DWORD>(country));
        if (r == 0 && dialLater) r = kdtLineDial(s, number, static_cast<DWORD>(country));
        if (r != 0) {
            code = Refused("call", r);
        } else {
            const auto placed = std::chrono::steady_clock::now();
            const auto deadline = placed + std::chrono::seconds(timeout);
            bool dropped = false;
            // Running out the deadline gives the time-out code unless a final state or a failure
            // replaces it.
            code = kExitTimeout;
            for (;;) {
                auto now = std::chrono::steady_clock::now();
                if (now >= deadline) break;
                // The wait ends at the overall deadline or, while a drop is still due, at the drop
                // time. Example: --drop-after 5 --timeout 900 waits at most 5 s, prints "drop",
                // then waits for IDLE until 900 s after placing.
                auto until = deadline;
                if (dropAfter >= 0 && !dropped)
                    until = std::min(until, placed + std::chrono::seconds(dropAfter));
                // A drop time past the deadline is never reached, because the deadline check comes
                // first. --drop-after 0 drops on the first pass.
                if (dropAfter >= 0 && !dropped && now >= until) {
                    dropped = true;
                    std::printf("drop\n");
                    std::fflush(stdout);
                    if (LONG d = kdtLineDrop(s); d != 0) {
                        code = Refused("drop", d);
                        break;
                    }
                    continue;
                }
                kdt_event e{};
                // The wait in milliseconds is positive here, since until lies after now on every
                // path that reaches this line.
                int got = kdtNextEvent(
                    s, &e,
                    static_cast<int>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(until - now)
                            .count()));
                if (got < 0) {
                    std::fprintf(stderr, "keldora-dial: the telephony service has gone\n");
                    code = kExitServiceGone;
                    break;
                }
                // Zero means only the wait ran out; events other than call states are skipped.
                if (got == 0 || e.msg != LINE_CALLSTATE) continue;
                if (e.state == LINECALLSTATE_DISCONNECTED) {
                    std::printf("DISCONNECTED mode %s\n", kdtDisconnectModeName(e.detail));
                    code = e.detail == LINEDISCONNECTMODE_PICKUP ? kExitPickup : kExitDisconnected;
                } else {
                    std::printf("%s\n", kdtCallStateName(e.state));
                }
                std::fflush(stdout);
                if (e.state == LINECALLSTATE_DISCONNECTED) break;
                // UNKNOWN ends with code 5. IDLE counts as success only after this program dropped
                // the call; otherwise the loop keeps waiting.
                if (e.state == LINECALLSTATE_UNKNOWN) {
                    code = kExitUnknown;
                    break;
                }
                if (e.state == LINECALLSTATE_IDLE && dropped) {
                    code = kExitPickup;
                    break;
                }
            }
        }
        kdtLineClose(s);
    }
    kdtShutdown(s);
    return code;
}
