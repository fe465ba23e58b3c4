// zorvfax: the print backend of the fax printer. The print server runs it for every job of the
// queue "ZORVClient-Drucker"; it writes the job as fax image and job file into the spool folder
// of the user who printed, as that user.
//
//   zorvfax                                          prints its device line (device discovery)
//   zorvfax job-id user title copies options [file]  prints a job (the document on stdin if no
//   file)
#include <cups/backend.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "faxprinter/print_job.h"
#include "faxprinter/user_account.h"

namespace {

using kd::faxprinter::Failure;

// Exit codes the print server understands.
constexpr int kBackendOk = CUPS_BACKEND_OK;
constexpr int kBackendFailed = CUPS_BACKEND_FAILED;  // the queue's error policy decides
constexpr int kBackendCancel = CUPS_BACKEND_CANCEL;  // drops this job only
constexpr int kBackendRetry = CUPS_BACKEND_RETRY;    // keeps the job and tries it again later

volatile sig_atomic_t g_cancel = 0;

void OnSignal(int) {
    g_cancel = 1;
}

// Job options as the print server passes them: blank-separated name=value pairs, values quoted
// with ' or " or escaped with a backslash.
std::map<std::string, std::string> ParseOptions(const std::string& text) {
    std::map<std::string, std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::string name;
        while (i < text.size() && text[i] != '=' && text[i] != ' ' && text[i] != '\t')
            name += text[i++];
        std::string value;
        if (i < text.size() && text[i] == '=') {
            ++i;
            char quote = 0;
            while (i < text.size()) {
                char c = text[i];
                if (quote) {
                    if (c == quote) {
                        quote = 0;
                    } else if (c == '\\' && i + 1 < text.size()) {
                        value += text[++i];
                    } else {
                        value += c;
                    }
                } else if (c == '\'' || c == '"') {
                    quote = c;
                } else if (c == '\\' && i + 1 < text.size()) {
                    value += text[++i];
                } else if (c == ' ' || c == '\t') {
                    break;
                } else {
                    value += c;
                }
                ++i;
            }
        } else if (!name.empty()) {
            value = "true";
        }
        if (!name.empty()) out[name] = value;
    }
    return out;
}

bool ParseJobId(const char* text, uint32_t& id) {
    unsigned long long v = 0;
    if (!*text) return false;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9' || v > 0xFFFFFFFFull) return false;
        v = v * 10 + static_cast<unsigned>(*p - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
    id = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stderr, nullptr, _IONBF, 0);
    if (argc == 1) {
        std::puts(
            "direct zorvfax:/ \"ZORVClient-Drucker\" \"ZORVClient-Drucker\" "
            "\"MFG:KELDORA;MDL:ZORVClient-Drucker;CMD:PDF,POSTSCRIPT;CLS:PRINTER;\" \"\"");
        return kBackendOk;
    }
    if (argc != 6 && argc != 7) {
        std::fputs("Usage: zorvfax job-id user title copies options [file]\n", stderr);
        return kBackendFailed;
    }
    uint32_t jobId = 0;
    if (!ParseJobId(argv[1], jobId)) {
        std::fprintf(stderr, "ERROR: bad job id %s\n", argv[1]);
        return kBackendCancel;
    }

    // The print file is opened before the switch to the user: it belongs to the print server.
    int fd = 0;
    if (argc == 7) {
        fd = open(argv[6], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "ERROR: cannot open the print file %s: %s\n", argv[6],
                         std::strerror(errno));
            return kBackendCancel;
        }
    }

    std::string error, spool;
    kd::faxprinter::UserAccount user;
    if (!kd::faxprinter::FindUser(argv[2], user, error)) {
        std::fprintf(stderr, "ERROR: %s; the fax cannot be delivered\n", error.c_str());
        return kBackendCancel;
    }
    if (!kd::faxprinter::BecomeUser(user, error)) {
        // The backend must be installed so that the print server starts it as root.
        std::fprintf(stderr, "ERROR: %s\n", error.c_str());
        return kBackendFailed;
    }
    if (!kd::faxprinter::UserSpoolFolder(user, spool, error)) {
        std::fprintf(stderr, "ERROR: %s\n", error.c_str());
        return kBackendFailed;
    }

    struct sigaction sa {};
    sa.sa_handler = OnSignal;  // a cancelled job: stop Ghostscript and leave nothing behind
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    umask(077);

    auto options = ParseOptions(argv[5]);
    kd::faxprinter::PrintRequest rq;
    rq.input = fd;
    rq.spoolDir = spool;
    rq.documentName = argv[3];
    rq.dcnr = jobId;
    rq.number = options["fax-number"];
    rq.name = options["fax-name"];
    if (auto it = options.find("fax-dialog"); it != options.end()) {
        const std::string& d = it->second;
        if (d == "0" || d == "1" || d == "2")
            rq.dialog = static_cast<uint32_t>(d[0] - '0');
        else
            std::fprintf(stderr, "WARNING: fax-dialog=%s ignored (0, 1 or 2)\n", d.c_str());
    }
    rq.timeout = std::chrono::minutes(5);
    rq.cancel = &g_cancel;

    std::fprintf(stderr, "INFO: writing fax job %u for %s\n", jobId, user.name.c_str());
    kd::faxprinter::PrintResult r = kd::faxprinter::PrintToSpool(rq);
    switch (r.failure) {
        case Failure::None:
            std::fprintf(stderr, "INFO: fax job %u: %u pages in %s\n", jobId, r.pages,
                         r.jobFile.c_str());
            std::fprintf(stderr, "ATTR: job-impressions-completed=%u\n", r.pages);
            return kBackendOk;
        case Failure::Document:
            std::fprintf(stderr, "ERROR: fax job %u: %s\n", jobId, r.error.c_str());
            return kBackendCancel;
        case Failure::Cancelled:
            std::fprintf(stderr, "INFO: fax job %u cancelled\n", jobId);
            return kBackendCancel;
        case Failure::Environment:
            break;
    }
    std::fprintf(stderr, "ERROR: fax job %u: %s\n", jobId, r.error.c_str());
    return kBackendRetry;
}
