#include "platform/ghostscript/ghostscript.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace kd::gs {
namespace {

constexpr size_t kKeepMessages = 4096;

// "%" in an output name is a page number pattern to Ghostscript; a folder name must not be one.
std::string EscapeOutputName(const std::string& path) {
    std::string out;
    for (char c : path) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

}  // namespace

DocumentKind DetectDocumentKind(std::string_view h) {
    if (h.size() < 4) return DocumentKind::Unknown;
    if (h.substr(0, 4) == std::string_view("II*\0", 4) ||
        h.substr(0, 4) == std::string_view("MM\0*", 4))
        return DocumentKind::Tiff;
    // PDF readers accept a header a little way into the file; so does Ghostscript.
    if (h.find("%PDF-") != std::string_view::npos) return DocumentKind::Pdf;
    // PostScript, possibly behind the ^D of a print driver or a PJL job header.
    if (h.substr(0, 2) == "%!" || h.substr(0, 3) == "\x04%!" ||
        (h.substr(0, 9) == "\x1b%-12345X" && h.find("\n%!") != std::string_view::npos))
        return DocumentKind::PostScript;
    return DocumentKind::Unknown;
}

// Ghostscript's complaint on one line: its messages come indented over many lines, and the
// first error names the fault while the stack dumps after it do not.
std::string GhostscriptComplaint(const std::string& text) {
    std::string t;
    for (char c : text) {
        bool blank = c == '\n' || c == '\r' || c == ' ' || c == '\t';
        if (blank && (t.empty() || t.back() == ' ')) continue;
        t += blank ? ' ' : c;
    }
    if (!t.empty() && t.back() == ' ') t.pop_back();
    constexpr size_t kShown = 240;
    size_t error = t.find("Error");
    if (error != std::string::npos) return t.substr(error, kShown);
    return t.size() > kShown ? t.substr(t.size() - kShown) : t;
}

std::vector<std::string> FaxArguments(const std::string& input, const std::string& output) {
    // An A4 sheet at fine resolution; every page is fitted into it, so the width is exactly the
    // fax width whatever the document's own page size.
    const unsigned height = 2292;
    return {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dNOPROMPT", "-sDEVICE=tiffg4", "-r204x196",
            "-dDEVICEWIDTH=" + std::to_string(kFaxPageWidth),
            "-dDEVICEHEIGHT=" + std::to_string(height), "-dFIXEDMEDIA", "-dFitPage",
            "-sOutputFile=" + EscapeOutputName(output),
            // Absolute, so the name can never be read as an option.
            "-f", input};
}

GhostscriptRun RunGhostscript(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout,
                              const volatile sig_atomic_t* cancel) {
    GhostscriptRun r;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        r.messages = "pipe failed";
        return r;
    }
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : all) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        r.messages = "cannot start " + program + ": " + std::string(strerror(rc));
        return r;
    }
    r.started = true;

    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool open = true;
    bool killed = false;
    std::chrono::steady_clock::time_point killedAt;
    char buf[4096];
    for (;;) {
        if (!killed) {
            if (cancel && *cancel) {
                r.cancelled = true;
            } else if (std::chrono::steady_clock::now() >= deadline) {
                r.timedOut = true;
            }
            if (r.cancelled || r.timedOut) {
                kill(pid, SIGKILL);
                killed = true;
                killedAt = std::chrono::steady_clock::now();
            }
        }
        if (!open) break;
        // Something it started may still hold the pipe; the wait below must not hang on it.
        if (killed && std::chrono::steady_clock::now() - killedAt > std::chrono::seconds(2)) break;
        // Short waits so the deadline and a cancel request are seen in time.
        pollfd p{fds[0], POLLIN, 0};
        int n = poll(&p, 1, 100);
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        ssize_t got = read(fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            open = false;
            continue;
        }
        r.messages.append(buf, static_cast<size_t>(got));
        if (r.messages.size() > 2 * kKeepMessages)
            r.messages.erase(0, r.messages.size() - kKeepMessages);
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        // A cancel signal while waiting: the child is being killed or has ended; wait again.
        if (!killed) {
            kill(pid, SIGKILL);
            killed = true;
        }
    }
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r.messages.size() > kKeepMessages) r.messages.erase(0, r.messages.size() - kKeepMessages);
    return r;
}

}  // namespace kd::gs
