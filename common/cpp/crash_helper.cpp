// The helper process of the crash reporter: forked at installation, it waits until the handler
// of the parent wakes it, stops every thread of the parent with ptrace, writes the dump and the
// report from outside and lets the handler go on.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "common/cpp/crash.h"
#include "common/cpp/crash_internal.h"
#include "common/cpp/log.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/timetext.h"

namespace kd::crash {

namespace {

// Threads that start while we stop the others are caught by looking again, a few times.
constexpr int kAttachRounds = 8;

std::vector<pid_t> ListThreads(pid_t pid) {
    std::vector<pid_t> tids;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return tids;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long tid = std::strtol(e->d_name, &end, 10);
        if (tid > 0 && end && *end == '\0') tids.push_back(static_cast<pid_t>(tid));
    }
    closedir(d);
    return tids;
}

bool StopThread(pid_t tid) {
    if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return false;
    if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
        ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
        return false;
    }
    int status = 0;
    for (;;) {
        pid_t r = waitpid(tid, &status, __WALL);
        if (r == tid) return WIFSTOPPED(status);
        if (r < 0 && errno != EINTR) return false;
    }
}

// Stops every thread of `pid`; the crashing thread comes first in the list.
std::vector<ThreadState> StopAll(pid_t pid, const CrashRecord& record) {
    std::vector<ThreadState> threads;
    std::set<pid_t> seen;
    for (int round = 0; round < kAttachRounds; ++round) {
        bool found = false;
        for (pid_t tid : ListThreads(pid)) {
            if (!seen.insert(tid).second) continue;
            found = true;
            ThreadState t;
            t.tid = tid;
            t.crashed = tid == record.tid;
            if (StopThread(tid)) {
                t.stopped = true;
                t.haveRegs = ptrace(PTRACE_GETREGS, tid, nullptr, &t.regs) == 0;
                t.haveFp = ptrace(PTRACE_GETFPREGS, tid, nullptr, &t.fp) == 0;
            } else {
                LogSystemError("crash report: ptrace", static_cast<uint32_t>(errno));
            }
            threads.push_back(t);
        }
        if (!found) break;
    }
    // The crashing thread with the registers of the fault, in front.
    auto it = std::find_if(threads.begin(), threads.end(),
                           [&](const ThreadState& t) { return t.crashed; });
    ThreadState crashed;
    if (it != threads.end()) {
        crashed = *it;
        threads.erase(it);
    } else {
        crashed.tid = record.tid;
        crashed.crashed = true;
    }
    crashed.regs = RegistersOfContext(record.context, crashed.regs);
    crashed.haveRegs = true;
    if (record.haveFp) {
        static_assert(sizeof crashed.fp == sizeof record.fp);
        memcpy(&crashed.fp, &record.fp, sizeof crashed.fp);
        crashed.haveFp = true;
    }
    threads.insert(threads.begin(), crashed);
    return threads;
}

void ResumeAll(const std::vector<ThreadState>& threads) {
    for (const auto& t : threads)
        if (t.stopped) ptrace(PTRACE_DETACH, t.tid, nullptr, nullptr);
}

void HandleCrash(pid_t target, const CrashRecord& record) {
    // The symbol lookup must never reach out to a network server for debugging information.
    unsetenv("DEBUGINFOD_URLS");
    std::vector<ThreadState> threads = StopAll(target, record);
    std::string memPath = "/proc/" + std::to_string(target) + "/mem";
    int memFd = open(memPath.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<Mapping> maps = ReadMappings(target);

    std::string dumpPath;
    int dumpFd = -1;
    char folder[4096];
    char program[256];
    if (GetLogFolder(folder, sizeof folder) && ModuleBaseName(nullptr, program, sizeof program))
        dumpFd = CreateDumpFile(folder, program, Now(), &dumpPath);
    bool dumped =
        dumpFd >= 0 && memFd >= 0 && WriteCoreFile(dumpFd, memFd, target, record, threads, maps);
    if (dumpFd >= 0 && close(dumpFd) != 0) dumped = false;
    if (!dumped) LogPrintf(" error: can't write dump in exception handler");

    std::FILE* report = nullptr;
    if (!dumpPath.empty()) {
        int fd = open(ReportPathFor(dumpPath).c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) report = fdopen(fd, "w");
        if (!report && fd >= 0) close(fd);
    }
    if (!report) LogPrintf(" error: can't write dump in exception handler");
    ReportInput input;
    input.pid = target;
    input.memFd = memFd;
    input.record = &record;
    input.threads = &threads;
    input.maps = &maps;
    WriteReportAndSummary(input, report);
    if (report) std::fclose(report);
    if (memFd >= 0) close(memFd);
    ResumeAll(threads);
}

}  // namespace

[[noreturn]] void RunHelper(int socket, pid_t target, CrashRecord* record) {
    // This process is a copy of the client: none of its handlers, descriptors (locks held with
    // flock among them) or exit handlers are the helper's.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (socket != 3) {
        dup2(socket, 3);
        socket = 3;
    }
    close_range(4, ~0U, 0);
    int devNull = open("/dev/null", O_RDWR);
    if (devNull >= 0) {
        dup2(devNull, STDIN_FILENO);
        dup2(devNull, STDOUT_FILENO);
        if (devNull > 3) close(devNull);
    }
    prctl(PR_SET_NAME, "zorv-crash", 0, 0, 0);
    for (;;) {
        char what = 0;
        ssize_t n = recv(socket, &what, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(0);  // the process ended without a crash
        if (what == 'R') {
            LogPrintf(" error: exception in exception handler");
            continue;
        }
        if (what != 'C') continue;
        HandleCrash(target, *record);
        char done = 'D';
        send(socket, &done, 1, MSG_NOSIGNAL);
        _exit(0);
    }
}

}  // namespace kd::crash
