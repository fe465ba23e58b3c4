// bridge-request: acts as a provider. Creates or opens this user's shared block, places one
// callback or fax request, announces it to the client of this user, prints every change of status
// and provisional count while it follows the slot, and exits with the final state.
#include <errno.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/bridge/bridge_block.h"
#include "common/bridge/bridge_slots.h"
#include "common/cpp/log.h"
#include "common/cpp/textutil.h"
#include "common/fax/fax_states.h"

namespace {

// Exit codes.
enum {
    // Each outcome of the request has its own code so a calling script can tell them apart; the
    // values match the exit list in the usage text.
    kExitCompleted = 0,
    kExitUsage = 1,
    kExitNoBlock = 2,
    kExitIncompatible = 3,
    kExitNoSlot = 4,
    kExitNotPickedUp = 5,
    kExitInactive = 6,
    kExitFailed = 7,  // finished with another state than FS_COMPLETED
    kExitBlockLost = 8,
};

const char kUsage[] =
    "usage: bridge-request --to NUMBER [options]\n"
    "  --kind callback|fax|options   (callback)\n"
    "  --from NUMBER --from-name NAME --to-name NAME --file PATH\n"
    "  --job-guid TEXT --tsid TEXT --email TEXT --clip TEXT --options N --tag N\n"
    "  --open                        only open the block, never create it\n"
    "  --plain                       as a provider that knows only the slot protocol:\n"
    "                                pending 1, no announcement to the client\n"
    "  --no-announce                 a serial as always, but never announced\n"
    "  --poll-ms N (100)  --pickup-polls N (300)  --idle-polls N (6000)\n"
    "exit: 0 FS_COMPLETED, 2 no block, 3 incompatible block, 4 no free slot,\n"
    "      5 not picked up, 6 no progress, 7 another final state, 8 block cut short,\n"
    "      1 usage\n";

// Accepts only a whole decimal number from 0 to 4294967295: a parse that consumes nothing, stops
// before the end of the text or falls outside that range fails, so "12x", "" and "-1" are all
// refused and *out stays untouched.
bool Number(const char* text, uint32_t* out) {
    size_t used = 0;
    long v = ParseDecimalPrefix(text, &used);
    if (used == 0 || text[used] != '\0' || v < 0 || v > 0xFFFFFFFFl) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

template <size_t N>
bool Text(char (&field)[N], const char* value, const char* name) {
    // A field of N bytes keeps room for its terminator, so a 32-byte field takes at most 31 bytes
    // of text; longer values are refused, never cut.
    if (std::strlen(value) >= N) {
        std::fprintf(stderr, "bridge-request: %s longer than %zu bytes\n", name, N - 1);
        return false;
    }
    StrCopy(field, N, value);
    return true;
}

// Flushes after each line so a program reading through a pipe sees every change as it happens
// rather than when the buffer fills.
void PrintState(uint32_t status, uint32_t count) {
    std::printf("status %s (0x%08x) provisionalCount %u\n", FaxStateName(status), status, count);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // Value-initialised, so every text field starts empty and every number zero; only the kind
    // gets a default.
    TransferRequest r{};
    r.kind = kKindCallback;
    RequesterTiming timing;
    bool create = true;
    bool haveTo = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // The three switches take no value and are handled before the value check below.
        if (a == "--open") {
            create = false;
            continue;
        }
        if (a == "--plain") {
            timing.plain = true;
            continue;
        }
        if (a == "--no-announce") {
            timing.announce = false;
            continue;
        }
        // Every other argument needs a following value; as the last argument even an unknown name
        // ends here with this message, not the unknown-option one.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "bridge-request: %s needs a value\n%s", a.c_str(), kUsage);
            return kExitUsage;
        }
        // Advancing i consumes the value so the loop resumes at the next option name.
        const char* v = argv[++i];
        bool ok = true;
        if (a == "--to") {
            ok = Text(r.to, v, "--to");
            haveTo = true;
        } else if (a == "--from") {
            ok = Text(r.from, v, "--from");
        } else if (a == "--from-name") {
            ok = Text(r.fromName, v, "--from-name");
        } else if (a == "--to-name") {
            ok = Text(r.toName, v, "--to-name");
        } else if (a == "--file") {
            ok = Text(r.file, v, "--file");
        } else if (a == "--job-guid") {
            ok = Text(r.jobGuid, v, "--job-guid");
        } else if (a == "--tsid") {
            ok = Text(r.tsid, v, "--tsid");
        } else if (a == "--email") {
            ok = Text(r.email, v, "--email");
        } else if (a == "--clip") {
            ok = Text(r.clip, v, "--clip");
        } else if (a == "--kind") {
            std::string k = v;
            if (k == "callback")
                r.kind = kKindCallback;
            else if (k == "fax")
                r.kind = kKindFax;
            else if (k == "options")
                r.kind = kKindOptions;
            else
                ok = false;
        } else if (a == "--options") {
            ok = Number(v, &r.options);
        } else if (a == "--tag") {
            ok = Number(v, &r.tag);
        } else if (a == "--poll-ms") {
            // The poll interval must be 1 to 60000 milliseconds; pickup polls may be 0 but idle
            // polls must be at least 1, and both are capped at one million.
            ok = Number(v, &timing.pollMs) && timing.pollMs > 0 && timing.pollMs <= 60000;
        } else if (a == "--pickup-polls") {
            ok = Number(v, &timing.pickupPolls) && timing.pickupPolls <= 1000000;
        } else if (a == "--idle-polls") {
            ok =
                Number(v, &timing.idlePolls) && timing.idlePolls > 0 && timing.idlePolls <= 1000000;
        } else {
            std::fprintf(stderr, "bridge-request: unknown option %s\n%s", a.c_str(), kUsage);
            return kExitUsage;
        }
        if (!ok) {
            std::fprintf(stderr, "bridge-request: bad value for %s: %s\n", a.c_str(), v);
            return kExitUsage;
        }
    }
    // Only the options kind may go without a destination number.
    if (!haveTo && r.kind != kKindOptions) {
        std::fprintf(stderr, "bridge-request: --to is missing\n%s", kUsage);
        return kExitUsage;
    }

    SetLogMode(LogUser);
    TransferRequest* block = OpenBridgeBlock(kBridgeBlockSize, create);
    if (block == nullptr) {
        // A null block comes with errno set; the incompatible code is told apart from ordinary
        // system errors, which are shown through strerror.
        if (errno == kBridgeErrorIncompatible) {
            std::fprintf(stderr, "bridge-request: %s\n", kBridgeIncompatibleLog);
            return kExitIncompatible;
        }
        std::fprintf(stderr, "bridge-request: shared block not available: %s\n",
                     std::strerror(errno));
        return kExitNoBlock;
    }

    // Places the request and follows the slot until it reaches an outcome; the three callbacks
    // report each status change with its provisional count, the slot number taken, and the
    // announcement to the client.
    BridgeResult res = PlaceBridgeRequest(
        block, r, timing, PrintState,
        [](int slot) {
            std::printf("slot %d\n", slot);
            std::fflush(stdout);
        },
        [] {
            std::printf("announced\n");
            std::fflush(stdout);
        });
    // Every outcome but Finished ends here with its own exit code; only a finished request reaches
    // the final report below.
    switch (res.outcome) {
        case BridgeOutcome::NoBlock:
            return kExitNoBlock;
        case BridgeOutcome::NoSlot:
            std::fprintf(stderr, "bridge-request: all slots are busy\n");
            return kExitNoSlot;
        case BridgeOutcome::NotPickedUp:
            std::fprintf(stderr, "bridge-request: no client picked the request up\n");
            return kExitNotPickedUp;
        case BridgeOutcome::Inactive:
            std::fprintf(stderr, "bridge-request: no progress, request given up\n");
            return kExitInactive;
        case BridgeOutcome::BlockLost:
            std::fprintf(stderr,
                         "bridge-request: the shared block was cut short, the request is lost\n");
            return kExitBlockLost;
        case BridgeOutcome::Finished:
            break;
    }
    std::printf("final %s (0x%08x) code %u provisionalCount %u\n", FaxStateName(res.status),
                res.status, res.code, res.provisionalCount);
    if (res.outcome == BridgeOutcome::Finished)
        std::printf("sent from <%s> to <%s>\n", res.from.c_str(), res.to.c_str());
    // Exit 0 only for FS_COMPLETED; any other final state gives 7.
    return res.status == FS_COMPLETED ? kExitCompleted : kExitFailed;
}
