// Rendering PDF and PostScript into fax pages with Ghostscript, run as a child process with a
// fixed argument vector (never through a shell) and a time limit. Shared by the fax printer and
// the fax service, so both render a document the same way. A process with root's rights runs
// such children confined: as the document's user, without privileges, within limits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kd::gs {

// The width of a fax page in pixels at 204 dpi.
inline constexpr unsigned kFaxPageWidth = 1728;

enum class DocumentKind { Unknown, Pdf, PostScript, Tiff };

// The kind of a document from its first bytes (a kilobyte is enough).
DocumentKind DetectDocumentKind(std::string_view head);

// Ghostscript's complaint on one line, for an error text: the first error it names.
std::string GhostscriptComplaint(const std::string& messages);

struct GhostscriptRun {
    bool started = false;
    bool timedOut = false;  // past the time limit, or its processor time used up
    bool cancelled = false;
    bool peerGone = false;      // the connection it was watching closed
    bool tooManyPages = false;  // it reported more pages than allowed
    bool tooLarge = false;      // it tried to write a file beyond its size limit
    int exitCode = -1;          // exit status, 128 + signal when killed
    int pages = 0;              // pages it reported (FaxArguments with page reports)
    std::string messages;       // the end of what it printed, for the error text
};

// How a child runs that reads another user's document for a parent with root's rights. The
// child becomes that user (its groups, no capabilities, no way to gain privileges), starts in
// `folder` (also its HOME and TMPDIR) with a minimal environment and its own process group, and
// is held to the limits. When the parent does not run as root, the child keeps its identity
// and only takes the limits.
struct Confinement {
    uid_t uid = 0;  // never 0: a child refuses to run a document as root
    gid_t gid = 0;
    std::vector<gid_t> groups;
    int folder = -1;             // an open folder the user owns
    int input = -1;              // its standard input; /dev/null when -1
    uint64_t maxMemory = 0;      // bytes of address space; 0: unlimited
    uint64_t maxFileSize = 0;    // bytes of any one file it writes; 0: unlimited
    unsigned maxCpuSeconds = 0;  // 0: unlimited
    int maxPages = 0;            // pages it may report; 0: not counted
    int peer = -1;               // a connection: when its other end goes away, the child is killed
    std::vector<std::string> environment;  // "NAME=value" beyond the minimal ones
};

// The arguments after the program name that render `input` into the multi-page fax TIFF
// `output`. The names are absolute or relative to the working folder; neither may start with
// '-'. With `reportPages`, Ghostscript says each page as it finishes it (kPageReport), so a
// runner can stop a document that has too many.
std::vector<std::string> FaxArguments(const std::string& input, const std::string& output,
                                      bool reportPages = false);
inline constexpr std::string_view kPageReport = "%%[KELDORA page]%%\n";

// Runs `program` (looked up in PATH unless it names a path) with `args`. Kills it after
// `timeout`, or soon after `*cancel` becomes non-zero. `confine`: see Confinement.
GhostscriptRun RunGhostscript(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout,
                              const volatile sig_atomic_t* cancel,
                              const Confinement* confine = nullptr);

}  // namespace kd::gs
