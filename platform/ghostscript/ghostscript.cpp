#include "platform/ghostscript/ghostscript.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

// The program file `program` names: itself when it holds a slash, else the first executable of
// that name in the service's PATH. Resolved before the fork, so the child only calls execve.
std::string FindProgram(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
    size_t at = 0;
    while (at <= folders.size()) {
        size_t end = folders.find(':', at);
        if (end == std::string::npos) end = folders.size();
        const std::string folder = folders.substr(at, end - at);
        at = end + 1;
        if (folder.empty() || folder[0] != '/') continue;  // never the working folder
        const std::string candidate = folder + "/" + program;
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111))
            return candidate;
    }
    return std::string();
}

// In the child between fork and exec: only async-signal-safe calls, since the parent has other
// threads. Says what failed on the message pipe and ends.
[[noreturn]] void ChildFailed(const char* what) {
    const int e = errno;
    const char* why = strerrordesc_np(e);
    (void)!write(2, what, strlen(what));
    (void)!write(2, ": ", 2);
    if (why != nullptr) (void)!write(2, why, strlen(why));
    (void)!write(2, "\n", 1);
    _exit(127);
}

void Limit(int resource, uint64_t value, uint64_t hard, const char* what) {
    if (value == 0) return;
    struct rlimit rl {};
    rl.rlim_cur = static_cast<rlim_t>(value);
    rl.rlim_max = static_cast<rlim_t>(hard);
    if (setrlimit(resource, &rl) != 0) ChildFailed(what);
}

[[noreturn]] void ConfinedChild(const Confinement& c, int output, const char* program,
                                char* const* argv, char* const* envp, pid_t parent,
                                bool switchUser) {
    if (setpgid(0, 0) != 0) ChildFailed("setpgid");
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) ChildFailed("/dev/null");
    if (dup2(c.input >= 0 ? c.input : null, 0) < 0 || dup2(output, 1) < 0 || dup2(output, 2) < 0)
        ChildFailed("dup2");
    if (fchdir(c.folder) != 0) ChildFailed("working folder");
    // Nothing of the service's own reaches the document's program: no socket, no queue file.
    if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) ChildFailed("close_range");
    Limit(RLIMIT_AS, c.maxMemory, c.maxMemory, "address space limit");
    Limit(RLIMIT_FSIZE, c.maxFileSize, c.maxFileSize, "file size limit");
    // The soft limit ends it with SIGXCPU, the hard one a second later for good.
    Limit(RLIMIT_CPU, c.maxCpuSeconds, c.maxCpuSeconds + 1ull, "processor time limit");
    struct rlimit none {};
    if (setrlimit(RLIMIT_CORE, &none) != 0) ChildFailed("core limit");
    if (switchUser) {
        if (setgroups(c.groups.size(), c.groups.data()) != 0) ChildFailed("setgroups");
        if (setresgid(c.gid, c.gid, c.gid) != 0) ChildFailed("setresgid");
        // Leaving uid 0 for another drops every capability.
        if (setresuid(c.uid, c.uid, c.uid) != 0) ChildFailed("setresuid");
        uid_t r = 0, e = 0, s = 0;
        if (getresuid(&r, &e, &s) != 0 || r != c.uid || e != c.uid || s != c.uid) {
            errno = EPERM;
            ChildFailed("setresuid");
        }
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ChildFailed("no new privileges");
    // Changing the identity clears this; a child whose parent died must not go on alone.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) ChildFailed("parent death signal");
    if (getppid() != parent) _exit(127);
    execve(program, argv, envp);
    ChildFailed(program);
}

// "%%[KELDORA page]%%" lines taken out of what the program printed.
int TakePageReports(std::string& text) {
    int n = 0;
    size_t at = 0;
    while ((at = text.find(kPageReport, at)) != std::string::npos) {
        text.erase(at, kPageReport.size());
        ++n;
    }
    return n;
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

std::vector<std::string> FaxArguments(const std::string& input, const std::string& output,
                                      bool reportPages) {
    // An A4 sheet at fine resolution; every page is fitted into it, so the width is exactly the
    // fax width whatever the document's own page size.
    const unsigned height = 2292;
    std::vector<std::string> args{"-q",
                                  "-dSAFER",
                                  "-dBATCH",
                                  "-dNOPAUSE",
                                  "-dNOPROMPT",
                                  "-sDEVICE=tiffg4",
                                  "-r204x196",
                                  "-dDEVICEWIDTH=" + std::to_string(kFaxPageWidth),
                                  "-dDEVICEHEIGHT=" + std::to_string(height),
                                  "-dFIXEDMEDIA",
                                  "-dFitPage",
                                  "-sOutputFile=" + EscapeOutputName(output)};
    if (reportPages) {
        // Said at the end of every page that goes out; a document that replaces the procedure
        // only loses the early stop, the limits on time and file size still hold.
        std::string report(kPageReport.substr(0, kPageReport.size() - 1));
        args.push_back("-c");
        args.push_back("<< /EndPage { exch pop 2 ne dup { (" + report +
                       "\\n) print flush } if } bind >> setpagedevice");
    }
    // Neither name starts with '-' (absolute, or a name in the working folder), so none is read
    // as an option.
    args.push_back("-f");
    args.push_back(input);
    return args;
}

GhostscriptRun RunGhostscript(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout,
                              const volatile sig_atomic_t* cancel, const Confinement* confine) {
    GhostscriptRun r;
    std::string file = program;
    if (confine != nullptr) {
        if (confine->uid == 0) {
            r.messages = "a document is never read with root's rights";
            return r;
        }
        if (confine->folder < 0) {
            r.messages = "no working folder";
            return r;
        }
        file = FindProgram(program);
        if (file.empty()) {
            r.messages = "cannot start " + program + ": not found";
            return r;
        }
    }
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

    pid_t pid = -1;
    int rc = 0;
    if (confine == nullptr) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
    } else {
        // Nothing of the service's environment: the folder stands in for home and temporary
        // files, which the user's program can reach through its own working folder only.
        std::vector<std::string> env{"PATH=/usr/bin:/bin", "LC_ALL=C", "HOME=/proc/self/cwd",
                                     "TMPDIR=/proc/self/cwd"};
        env.insert(env.end(), confine->environment.begin(), confine->environment.end());
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        const pid_t parent = getpid();
        const bool switchUser = geteuid() == 0;
        pid = fork();
        if (pid == 0)
            ConfinedChild(*confine, fds[1], file.c_str(), argv.data(), envp.data(), parent,
                          switchUser);
        rc = pid < 0 ? errno : 0;
    }
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        r.messages = "cannot start " + program + ": " + std::string(strerror(rc));
        return r;
    }
    r.started = true;
    // The whole group of a confined child: whatever it started goes with it.
    auto stop = [&] {
        if (confine != nullptr) kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
    };

    auto deadline = std::chrono::steady_clock::now() + timeout;
    const int peer = confine != nullptr ? confine->peer : -1;
    const int maxPages = confine != nullptr ? confine->maxPages : 0;
    bool open = true;
    bool killed = false;
    std::chrono::steady_clock::time_point killedAt;
    std::string pending;  // the end of the output, where a page report may begin
    char buf[4096];
    for (;;) {
        if (!killed) {
            if (cancel && *cancel) {
                r.cancelled = true;
            } else if (std::chrono::steady_clock::now() >= deadline) {
                r.timedOut = true;
            }
            if (r.cancelled || r.timedOut || r.peerGone || r.tooManyPages) {
                stop();
                killed = true;
                killedAt = std::chrono::steady_clock::now();
            }
        }
        if (!open) break;
        // Something it started may still hold the pipe; the wait below must not hang on it.
        if (killed && std::chrono::steady_clock::now() - killedAt > std::chrono::seconds(2)) break;
        // Short waits so the deadline and a cancel request are seen in time.
        pollfd p[2] = {{fds[0], POLLIN, 0}, {peer, POLLRDHUP, 0}};
        const nfds_t watched = peer >= 0 && !r.peerGone ? 2 : 1;
        int n = poll(p, watched, 100);
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        if (watched == 2 && (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) {
            r.peerGone = true;
            continue;
        }
        if (p[0].revents == 0) continue;
        ssize_t got = read(fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            open = false;
            continue;
        }
        if (maxPages > 0) {
            pending.append(buf, static_cast<size_t>(got));
            r.pages += TakePageReports(pending);
            if (r.pages > maxPages) r.tooManyPages = true;
            // All but an end that may be the start of a report is a message.
            size_t keep = std::min(pending.size(), kPageReport.size() - 1);
            while (keep > 0 && std::string_view(pending).substr(pending.size() - keep) !=
                                   kPageReport.substr(0, keep))
                --keep;
            r.messages.append(pending, 0, pending.size() - keep);
            pending.erase(0, pending.size() - keep);
        } else {
            r.messages.append(buf, static_cast<size_t>(got));
        }
        if (r.messages.size() > 2 * kKeepMessages)
            r.messages.erase(0, r.messages.size() - kKeepMessages);
    }
    r.messages += pending;
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        // A cancel signal while waiting: the child is being killed or has ended; wait again.
        if (!killed) {
            stop();
            killed = true;
        }
    }
    // Anything its group left behind goes too.
    if (confine != nullptr) kill(-pid, SIGKILL);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (!killed && WIFSIGNALED(status)) {
        if (WTERMSIG(status) == SIGXCPU ||
            (confine != nullptr && confine->maxCpuSeconds > 0 && WTERMSIG(status) == SIGKILL))
            r.timedOut = true;
        if (WTERMSIG(status) == SIGXFSZ) r.tooLarge = true;
    }
    if (r.messages.size() > kKeepMessages) r.messages.erase(0, r.messages.size() - kKeepMessages);
    return r;
}

}  // namespace kd::gs
