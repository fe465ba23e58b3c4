// faxprint: puts a PDF, PostScript or TIFF document into a user's fax spool folder as a fax
// image with its job file, as the fax printer does for every printed document.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "faxprinter/print_job.h"
#include "faxprinter/user_account.h"

namespace {

using kd::faxprinter::Failure;

// Written only by OnSignal and polled through PrintRequest::cancel; volatile sig_atomic_t is the
// type a handler may safely write.
volatile sig_atomic_t g_cancel = 0;

void OnSignal(int) {
    g_cancel = 1;
}

// 1 blames the document, 2 the command line, 3 everything else, including cancellation and folder
// or user errors.
constexpr int kExitDocument = 1;
constexpr int kExitUsage = 2;
constexpr int kExitSystem = 3;

int Usage(const char* why) {
    if (why) std::fprintf(stderr, "faxprint: %s\n", why);
    std::fputs(
        "usage: faxprint [--number N] [--name NAME] [--dialog 0|1|2] [--title T] [--spool DIR]\n"
        "                [--user USER] [--timeout SECONDS] INPUT\n"
        "INPUT is a PDF, PostScript or TIFF file, or - for standard input.\n",
        why ? stderr : stdout);  // asked for with --help: the answer, not an error
    return kExitUsage;
}

// Accepts decimal digits only, at most 10 of them, with no sign or spaces. "007" gives 7; "", "+1"
// and any value above max fail.
bool ParseUnsigned(const std::string& text, unsigned long max, unsigned long& value) {
    if (text.empty() || text.size() > 10) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    return value <= max;
}

// The last path component, used as the default DCNM: "/tmp/a.pdf" gives "a.pdf".
std::string BaseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
    kd::faxprinter::PrintRequest rq;
    std::string input, spool, user, title;
    bool haveTitle = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // The lambda consumes the following argument by advancing i, so the loop skips it. It
        // returns false when the option is the last argument.
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--number") {
            if (!value(rq.number)) return Usage("--number needs a value");
        } else if (a == "--name") {
            if (!value(rq.name)) return Usage("--name needs a value");
        } else if (a == "--title") {
            if (!value(title)) return Usage("--title needs a value");
            haveTitle = true;
        } else if (a == "--spool") {
            if (!value(spool) || spool.empty()) return Usage("--spool needs a folder");
        } else if (a == "--user") {
            if (!value(user) || user.empty()) return Usage("--user needs a name");
        } else if (a == "--dialog") {
            unsigned long d = 0;
            if (!value(v) || !ParseUnsigned(v, 2, d)) return Usage("--dialog takes 0, 1 or 2");
            rq.dialog = static_cast<uint32_t>(d);
        } else if (a == "--timeout") {
            unsigned long s = 0;
            if (!value(v) || !ParseUnsigned(v, 86400, s) || s == 0)
                return Usage("--timeout takes seconds from 1 to 86400");
            rq.timeout = std::chrono::seconds(s);
        } else if (a == "--help" || a == "-h") {
            Usage(nullptr);
            return 0;
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            return Usage(("unknown option " + a).c_str());
        } else if (input.empty()) {
            input = a;
        } else {
            return Usage("only one document at a time");
        }
    }
    if (input.empty()) return Usage("no document given");

    // Opened as the caller, before any switch of user: root may print a file the user cannot read.
    int fd = 0;
    // For "-", fd stays 0, standard input.
    if (input != "-") {
        fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "faxprint: cannot open %s: %s\n", input.c_str(),
                         std::strerror(errno));
            return kExitDocument;
        }
        struct stat st {};
        // A failed fstat is not treated as an error here; a folder is refused because reading it
        // would fail later.
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            std::fprintf(stderr, "faxprint: %s is a folder\n", input.c_str());
            return kExitDocument;
        }
    }

    std::string error;
    // With --user, privileges are dropped before the spool folder is looked up or made, so every
    // file is created as that user. The folder defaults to that user's own unless --spool was
    // given.
    if (!user.empty()) {
        kd::faxprinter::UserAccount account;
        if (!kd::faxprinter::FindUser(user, account, error) ||
            !kd::faxprinter::BecomeUser(account, error) ||
            (spool.empty() && !kd::faxprinter::UserSpoolFolder(account, spool, error))) {
            std::fprintf(stderr, "faxprint: %s\n", error.c_str());
            return kExitSystem;
        }
    } else if (spool.empty() && !kd::faxprinter::OwnSpoolFolder(spool, error)) {
        std::fprintf(stderr, "faxprint: %s\n", error.c_str());
        return kExitSystem;
    }

    struct sigaction sa {};
    sa.sa_handler = OnSignal;  // no SA_RESTART: a blocked read must return to see the request
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    // With SIGPIPE ignored, a write to a closed pipe fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    // Files and folders created from here on get no group or other permission bits.
    umask(077);

    rq.input = fd;
    rq.spoolDir = spool;
    rq.documentName = haveTitle ? title : (input == "-" ? std::string("stdin") : BaseName(input));
    rq.cancel = &g_cancel;
    kd::faxprinter::PrintResult r = kd::faxprinter::PrintToSpool(rq);
    // Standard input (fd 0) is left open.
    if (fd > 0) close(fd);
    if (r.failure != Failure::None) {
        std::fprintf(stderr, "faxprint: %s\n", r.error.c_str());
        // Cancelled and Environment failures both end with kExitSystem.
        return r.failure == Failure::Document ? kExitDocument : kExitSystem;
    }
    // The placed paths and page count go to stdout for the caller to read.
    std::printf("job: %s\nimage: %s\npages: %u\n", r.jobFile.c_str(), r.imageFile.c_str(), r.pages);
    return 0;
}
