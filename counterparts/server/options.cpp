/*
 * Turns the command line into ServerOptions. The loop handles flags that take no value, options
 * that take exactly one value, and numbers bounded through ParseUnsigned, and cross-checks between
 * options run once the loop is done. Options are applied in order, so a repeated option keeps its
 * last value. The first unknown or bad option stops parsing with a message in error, and --help
 * stops it at once without reading the rest.
 */
#include "counterparts/server/options.h"

#include <cstring>
#include <string_view>

#include "counterparts/server/http_auth.h"
#include "counterparts/server/util.h"

namespace ksim {
namespace {

// "off" becomes -1, the value that marks a listener as off in the final check. 0 passes through
// unchanged and means any free port.
bool ParsePort(std::string_view v, int* out) {
    if (v == "off") {
        *out = -1;
        return true;
    }
    uint64_t n = 0;
    if (!ParseUnsigned(v, 65535, &n)) return false;
    *out = static_cast<int>(n);
    return true;
}

// Both bounds are inclusive. max goes to ParseUnsigned and min is checked afterwards, so
// ParseInt("0", 1, ...) fails. Every max passed here fits in an int.
bool ParseInt(std::string_view v, uint64_t min, uint64_t max, int* out) {
    uint64_t n = 0;
    if (!ParseUnsigned(v, max, &n) || n < min) return false;
    *out = static_cast<int>(n);
    return true;
}

bool ValidProtocol(std::string_view v) {
    // The value must be exactly digit, dot, digit: "2.0", "1.0" and "9.9" pass, while "10.0" and
    // "2" fail.
    return v.size() == 3 && v[0] >= '0' && v[0] <= '9' && v[1] == '.' && v[2] >= '0' && v[2] <= '9';
}

}  // namespace

const char* UsageText() {
    return "usage: keldora-server [options]\n"
           "  --listen ADDR           address to bind (127.0.0.1; ::1 works too)\n"
           "  --kxtp-port N|off       plain KXTP port (7667; 0 = any free port)\n"
           "  --tls-port N|off        KXTP over TLS port (7668; 0 = any free port)\n"
           "  --http-port N|off       KXTP over HTTP port (off; the client's default is 8668)\n"
           "  --https-port N|off      KXTP over HTTPS port (off; the client's default is 8669)\n"
           "  --http-auth LIST        logon the HTTP listeners ask for: none, or any of\n"
           "                          negotiate,basic,ntlm (none; ntlm is offered, never taken)\n"
           "  --keytab FILE           keys of the HTTP service for negotiate (else KRB5_KTNAME)\n"
           "  --cert FILE --key FILE  TLS certificate and key (default: a self-signed one)\n"
           "  --state-dir DIR         where the self-signed certificate is written\n"
           "  --protocol 2.0|1.0      version in the status lines (2.0)\n"
           "  --options N             value of x-options (0)\n"
           "  --openlink-url URL      options answer body {\"OPENLINK\":{\"URL\":URL}}\n"
           "  --options-body FILE     options answer body taken from FILE\n"
           "  --users FILE            lines \"user password\"; requests must log in\n"
           "  --scenario FILE         JSON rules per destination number\n"
           "  --journal FILE          one JSON line per connection\n"
           "  --store DIR             keep received documents\n"
           "  --delay-ms N            pause before each status line (20)\n"
           "  --idle-timeout MS       silence allowed from a client (10000)\n"
           "  --request-timeout MS    time for a whole request head (60000)\n"
           "  --max-header-lines N    (100)    --max-line N (8192)    --max-body N (67108864)\n"
           "  --max-body-memory N     bytes of all bodies held at once, more get 503 (268435456)\n"
           "  --max-connections N     (128)    --max-jobs N (10000)\n"
           "  --lenient               take bare LF line ends and any KXTP/d.d version (default:\n"
           "                          only CR LF and KXTP/2.0, as the client must send)\n"
           "  --shutdown-ms N         wait for open connections on SIGTERM/SIGINT (3000)\n"
           "  --ssdp                  announce on the discovery group from --listen (IPv4)\n"
           "  --ssdp-state N          X-KX-STATE announced (1 = available)\n"
           "  --ssdp-interval S       seconds between announcements (900)\n"
           "  --ssdp-usn USN          the USN announced (default: a random uuid)\n"
           "  --ssdp-no-byebye        stop without saying goodbye\n"
           "  --ssdp-no-answer        leave searches unanswered\n";
}

bool ParseOptions(int argc, char** argv, ServerOptions* o, std::string* error, bool* help) {
    *help = false;
    // Index 0 is skipped because it holds the program name.
    for (int i = 1; i < argc; ++i) {
        std::string_view name = argv[i];
        if (name == "--help" || name == "-h") {
            *help = true;
            return true;
        }
        if (name == "--lenient") {
            o->lenient = true;
            continue;
        }
        // All three SSDP flags turn the announcer on, and each no- flag also turns off one of its
        // behaviours.
        if (name == "--ssdp" || name == "--ssdp-no-byebye" || name == "--ssdp-no-answer") {
            o->ssdp = true;
            if (name == "--ssdp-no-byebye") o->ssdpByebye = false;
            if (name == "--ssdp-no-answer") o->ssdpAnswerSearch = false;
            continue;
        }
        // Every other option consumes the next argument even if it starts with "--", so "--listen
        // --lenient" sets listen to "--lenient".
        if (i + 1 >= argc) {
            *error = "missing value for " + std::string(name);
            return false;
        }
        // i moves past the value, so the loop resumes at the next option.
        std::string_view v = argv[++i];
        uint64_t n = 0;
        bool ok = true;
        if (name == "--listen") {
            o->listen = v;
        } else if (name == "--kxtp-port") {
            ok = ParsePort(v, &o->kxtpPort);
        } else if (name == "--tls-port") {
            ok = ParsePort(v, &o->tlsPort);
        } else if (name == "--http-port") {
            ok = ParsePort(v, &o->httpPort);
        } else if (name == "--https-port") {
            ok = ParsePort(v, &o->httpsPort);
        } else if (name == "--http-auth") {
            // The text is parsed into a throwaway config only to validate it, and Main parses the
            // stored text again. The text is stored even when it is invalid, but then parsing
            // stops with an error.
            HttpAuthConfig check;
            ok = ParseHttpAuth(std::string(v), &check);
            o->httpAuth = v;
        } else if (name == "--keytab") {
            o->keytab = v;
        } else if (name == "--cert") {
            o->certFile = v;
        } else if (name == "--key") {
            o->keyFile = v;
        } else if (name == "--state-dir") {
            o->stateDir = v;
        } else if (name == "--protocol") {
            ok = ValidProtocol(v);
            // protocol is changed only when the value is valid.
            if (ok) o->protocol = v;
        } else if (name == "--options") {
            // Values are limited to 32 bits. On failure the value is still stored, but the error
            // return below ends parsing.
            ok = ParseUnsigned(v, 0xFFFFFFFFu, &n);
            o->optionBits = static_cast<unsigned long>(n);
        } else if (name == "--openlink-url") {
            o->openlinkUrl = v;
        } else if (name == "--options-body") {
            o->optionsBodyFile = v;
        } else if (name == "--users") {
            o->usersFile = v;
        } else if (name == "--scenario") {
            o->scenarioFile = v;
        } else if (name == "--journal") {
            o->journalFile = v;
        } else if (name == "--store") {
            o->storeDir = v;
        } else if (name == "--delay-ms") {
            ok = ParseInt(v, 0, 600000, &o->delayMs);
        } else if (name == "--idle-timeout") {
            ok = ParseInt(v, 1, 3600000, &o->idleTimeoutMs);
        } else if (name == "--request-timeout") {
            ok = ParseInt(v, 1, 3600000, &o->requestTimeoutMs);
        } else if (name == "--max-header-lines") {
            ok = ParseInt(v, 1, 100000, &o->maxHeaderLines);
        } else if (name == "--max-line") {
            // A line length must lie between 64 bytes and 1 MiB.
            ok = ParseUnsigned(v, 1u << 20, &n) && n >= 64;
            o->maxLineLength = static_cast<size_t>(n);
        } else if (name == "--max-body") {
            // The body size is capped at 2^32 bytes and, below, the body memory at 2^40.
            ok = ParseUnsigned(v, 1ull << 32, &n);
            o->maxBody = static_cast<size_t>(n);
        } else if (name == "--max-body-memory") {
            ok = ParseUnsigned(v, 1ull << 40, &n);
            o->maxBodyMemory = static_cast<size_t>(n);
        } else if (name == "--max-connections") {
            ok = ParseInt(v, 1, 10000, &o->maxConnections);
        } else if (name == "--max-jobs") {
            ok = ParseInt(v, 1, 1000000, &o->maxJobs);
        } else if (name == "--ssdp-state") {
            ok = ParseUnsigned(v, 0xFFFFFFFFu, &n);
            o->ssdpState = static_cast<unsigned>(n);
            // Setting any SSDP value also turns SSDP on.
            o->ssdp = true;
        } else if (name == "--ssdp-interval") {
            ok = ParseInt(v, 1, 86400, &o->ssdpInterval);
            o->ssdp = true;
        } else if (name == "--ssdp-usn") {
            // It goes into a datagram line: printable, no blanks.
            for (char c : v) ok = ok && c > ' ' && c <= '~';
            ok = ok && !v.empty() && v.size() <= 255;
            o->ssdpUsn = v;
            o->ssdp = true;
        } else if (name == "--shutdown-ms") {
            ok = ParseInt(v, 0, 600000, &o->shutdownMs);
        } else {
            *error = "unknown option " + std::string(name);
            return false;
        }
        if (!ok) {
            *error = "bad value for " + std::string(name) + ": " + std::string(v);
            return false;
        }
    }
    // Giving only one of --cert and --key is rejected, while giving both or neither passes.
    if (o->certFile.empty() != o->keyFile.empty()) {
        *error = "--cert and --key go together";
        return false;
    }
    if (!o->openlinkUrl.empty() && !o->optionsBodyFile.empty()) {
        *error = "--openlink-url and --options-body exclude each other";
        return false;
    }
    // These checks run on the final values, so option order does not matter. With the default
    // --max-body of 67108864, a --max-body-memory of 1000000 fails.
    if (o->maxBodyMemory < o->maxBody) {
        // One allowed body must always fit, or the server would be busy for it for good.
        *error = "--max-body-memory is below --max-body";
        return false;
    }
    // A port of 0 counts as on, so this fails only when every listener was set to "off".
    if (o->kxtpPort < 0 && o->tlsPort < 0 && o->httpPort < 0 && o->httpsPort < 0) {
        *error = "all listeners are off";
        return false;
    }
    return true;
}

}  // namespace ksim
