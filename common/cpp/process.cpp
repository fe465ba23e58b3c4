// Starting the program again, and asking the session manager for a reboot.
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/cpp/log.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"
#include "platform/system/folders.h"

extern char** environ;

namespace {

// Writes all of `size` bytes; only async-signal-safe calls, as it runs between fork and exec.
void WriteAllRaw(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        size -= static_cast<size_t>(n);
    }
}

// The grandchild: a session of its own, the program folder, nothing of the parent's open files
// but the error pipe (closed by exec), a clean signal mask, then the program. Any failure goes
// back through the pipe as an errno value. Only async-signal-safe calls from here on.
[[noreturn]] void ExecDetached(const char* path, char* const* argv, const char* folder, int errFd) {
    int err = 0;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    sigaction(SIGCHLD, &dfl, nullptr);
    if (chdir(folder) != 0) {
        err = errno;
    } else {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            if (null > 2) close(null);
        }
        // Locks the parent holds through open files (the single-instance lock among them) must
        // not live on in the new process.
        if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
            long max = sysconf(_SC_OPEN_MAX);
            if (max < 0 || max > 65536) max = 65536;
            for (int fd = 3; fd < max; ++fd)
                if (fd != errFd) fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        execv(path, argv);
        err = errno;
    }
    WriteAllRaw(errFd, &err, sizeof err);
    _exit(127);
}

// Reads the errno value the grandchild sent, or 0 when the pipe closed empty (exec succeeded).
int ReadChildError(int fd) {
    int err = 0;
    size_t got = 0;
    char* p = reinterpret_cast<char*>(&err);
    while (got < sizeof err) {
        ssize_t n = read(fd, p + got, sizeof err - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got == sizeof err ? err : 0;
}

void WaitChild(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Starts path with argv detached: the intermediate child starts the grandchild in a new session
// and exits at once, so the new process belongs to no one here and leaves no zombie behind.
// 0 on success, else an errno value.
int SpawnDetached(const std::string& path, const std::vector<std::string>& args,
                  const std::string& folder) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int pipeFd[2];
    if (pipe2(pipeFd, O_CLOEXEC) != 0) return errno;
    // With standard handles closed the pipe could land on 0 to 2, which the new process gets
    // /dev/null on; keep it above them.
    for (int& fd : pipeFd) {
        if (fd > 2) continue;
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) {
            int e = errno;
            close(pipeFd[0]);
            close(pipeFd[1]);
            return e;
        }
        close(fd);
        fd = moved;
    }
    pid_t child = fork();
    if (child < 0) {
        int e = errno;
        close(pipeFd[0]);
        close(pipeFd[1]);
        return e;
    }
    if (child == 0) {
        close(pipeFd[0]);
        int err = 0;
        if (setsid() < 0) {
            err = errno;
        } else {
            pid_t grandchild = fork();
            if (grandchild == 0) ExecDetached(path.c_str(), argv.data(), folder.c_str(), pipeFd[1]);
            if (grandchild < 0) err = errno;
        }
        if (err) WriteAllRaw(pipeFd[1], &err, sizeof err);
        _exit(err ? 1 : 0);
    }
    close(pipeFd[1]);
    // The pipe reaches end of file once both children are done with it: the intermediate one by
    // exiting, the new program by its successful exec.
    int err = ReadChildError(pipeFd[0]);
    close(pipeFd[0]);
    WaitChild(child);
    return err;
}

// The program a command names: itself when it holds a slash, else the first executable file of
// that name in PATH (the default search path when PATH is unset). Empty with errno when none.
std::string FindProgram(const std::string& name) {
    if (name.empty()) {
        errno = ENOENT;
        return {};
    }
    if (name.find('/') != std::string::npos) return name;
    const char* pathVar = getenv("PATH");
    std::string search = pathVar && *pathVar ? pathVar : "/usr/local/bin:/usr/bin:/bin";
    int err = ENOENT;
    size_t start = 0;
    while (start <= search.size()) {
        size_t end = search.find(':', start);
        if (end == std::string::npos) end = search.size();
        std::string folder = search.substr(start, end - start);
        start = end + 1;
        std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        struct stat st {};
        if (stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        err = EACCES;
    }
    errno = err;
    return {};
}

}  // namespace

bool StartProgram(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        errno = EINVAL;
        return false;
    }
    std::string path = FindProgram(argv[0]);
    if (path.empty()) return false;
    std::string home = kd::sys::HomeDir();
    struct stat st {};
    // assign(1, '/') rather than = "/": GCC 12 at -O3 takes the literal's assignment for an
    // overlapping copy (-Wrestrict) and the optimised builds stop.
    if (home.empty() || stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) home.assign(1, '/');
    int err = SpawnDetached(path, argv, home);
    if (err == 0) return true;
    errno = err;
    return false;
}

bool RespawnProcess(const char* parameters) {
    std::string path = ModuleFilePath(nullptr);
    int err = 0;
    if (path.empty()) {
        err = errno ? errno : ENOENT;
    } else {
        std::string folder = path.substr(0, path.rfind('/') + 1);
        std::vector<std::string> args{path};
        for (auto& word : Tokenize(parameters ? parameters : "", " \t"))
            args.push_back(std::move(word));
        err = SpawnDetached(path, args, folder.empty() ? std::string("/") : folder);
    }
    if (err == 0) return true;
    LogSystemError("RespawnProcess", static_cast<uint32_t>(err));
    errno = err;
    return false;
}
