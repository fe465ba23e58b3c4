// Rendering PDF and PostScript into fax pages with Ghostscript, run as a child process with a
// fixed argument vector (never through a shell) and a time limit. Shared by the fax printer and
// the fax service, so both render a document the same way.
#pragma once

#include <chrono>
#include <csignal>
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
    bool timedOut = false;
    bool cancelled = false;
    int exitCode = -1;     // exit status, 128 + signal when killed
    std::string messages;  // the end of what it printed, for the error text
};

// The arguments after the program name that render `input` into the multi-page fax TIFF
// `output`. Both paths must be absolute.
std::vector<std::string> FaxArguments(const std::string& input, const std::string& output);

// Runs `program` (looked up in PATH) with `args`. Kills it after `timeout`, or soon after
// `*cancel` becomes non-zero.
GhostscriptRun RunGhostscript(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout,
                              const volatile sig_atomic_t* cancel);

}  // namespace kd::gs
