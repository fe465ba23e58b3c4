// "KillProcess": ends the running processes of one of the system's own programs before setup
// replaces its files. The program is named by its full path and must be one of the system's
// programs; a process counts only when its executable is exactly that file (or that file
// replaced on disk already), never by a name alone, so nothing else of the same name is touched.
// Each is first asked to end (SIGTERM, which the client answers by closing as after the tray's
// quit), then ended (SIGKILL). Processes are held by a pidfd, so a number taken over by a new
// process is never signalled.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/cpp/textutil.h"
#include "tools/deploykit/actions.h"

namespace kd::deploykit {

namespace {

// The system's own programs: only their processes may be ended.
constexpr const char* kSystemPrograms[] = {
    "zorvclient",   "keldora-faxd", "keldora-telephony", "keldora-dial", "portlinker", "zorvreg",
    "zorvcontacts", "faxdoc",       "bridge-request",
};
// A killed process is gone at once; this much time it gets even when setup waits for nothing.
constexpr int kKillGraceMs = 1000;
constexpr long kMaxWaitMs = 10 * 60 * 1000;

std::string ExecutableOf(pid_t pid) {
    char buf[PATH_MAX];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

bool IsThatExecutable(pid_t pid, const std::string& path) {
    std::string exe = ExecutableOf(pid);
    return exe == path || exe == path + " (deleted)";
}

// Waits up to `ms` for the process behind `pidfd` to end.
bool Ends(int pidfd, int ms) {
    pollfd p{pidfd, POLLIN, 0};
    for (;;) {
        int r = poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

bool EndProcess(pid_t pid, const std::string& path, int waitMs) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return false;
    bool ended = false;
    // Checked again with the process held: the number may have gone to another one meanwhile.
    if (IsThatExecutable(pid, path)) {
        if (syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) == 0 && Ends(pidfd, waitMs))
            ended = true;
        else if (syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0 &&
                 Ends(pidfd, waitMs > kKillGraceMs ? waitMs : kKillGraceMs))
            ended = true;
    }
    close(pidfd);
    return ended;
}

bool IsSystemProgram(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    std::string name = path.substr(path.rfind('/') + 1);
    for (const char* p : kSystemPrograms)
        if (name == p) return true;
    return false;
}

}  // namespace

int KillProcess(const char* executable, const char* waitMs) {
    if (!executable) return 0;
    std::string path = executable;
    if (!IsSystemProgram(path)) {
        std::fprintf(stderr, "deploykit: %s is no program of this system; nothing ended\n",
                     executable);
        return 0;
    }
    long wait = 0;
    if (waitMs) {
        size_t used = 0;
        wait = ParseDecimalPrefix(waitMs, &used);
        if (!used || wait < 0) wait = 0;
        if (wait > kMaxWaitMs) wait = kMaxWaitMs;
    }
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    int ended = 0;
    const pid_t self = getpid();
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || !end || *end || pid == self) continue;
        if (!IsThatExecutable(static_cast<pid_t>(pid), path)) continue;
        if (EndProcess(static_cast<pid_t>(pid), path, static_cast<int>(wait))) ++ended;
    }
    closedir(proc);
    return ended > 0 ? 1 : 0;
}

}  // namespace kd::deploykit
