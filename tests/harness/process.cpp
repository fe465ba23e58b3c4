/*
 * Starts a program as a child with posix_spawn, sending its standard output and error to temporary
 * files named after this process, and reads those files back on each request. Wait polls waitpid
 * and caches the exit code, so Kill, WaitForOutput and the destructor can all rely on it. Run
 * chains construction, Wait, Kill on timeout and output collection into one call. The destructor
 * kills a child that has not been reaped and deletes the files, so output must be read before the
 * object ends.
 */
#include "tests/harness/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/harness/sandbox.h"

extern char** environ;

namespace kd::test {
namespace {

// An unopenable file yields an empty string and, unlike ReadFile, no test failure.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Names are unique per process and call: pid 4242's third call with no TMPDIR gives
// "/tmp/child-4242-3.out". The counter is atomic, so concurrent starts never share a file.
std::string OutputPath(const char* kind) {
    static std::atomic<int> counter{0};
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/child-" + std::to_string(getpid()) + "-" +
           std::to_string(++counter) + "." + kind;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           const std::string* input) {
    outPath_ = OutputPath("out");
    errPath_ = OutputPath("err");
    if (input) {
        inPath_ = OutputPath("in");
        WriteFile(inPath_, *input);
    }

    // Inherited variables first, then `env` overrides them; the map keeps one entry per name.
    // Entries without '=' are dropped.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq) merged[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> envStrings;
    for (auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
    // These pointers point into envStrings and argStrings, which must stay alive and unchanged
    // until posix_spawn returns.
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input is always redirected, so a child never reads the test runner's terminal.
    posix_spawn_file_actions_addopen(&fa, 0, input ? inPath_.c_str() : "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so a test can never signal the test runner by mistake.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below.
    int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // pid_ stays -1, so started() is false and Wait, Kill and the destructor do nothing.
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
        return;
    }
    pid_ = pid;
}

ChildProcess::~ChildProcess() {
    // Kill also reaps the child, so no zombie is left behind.
    if (pid_ > 0 && exitCode_ < 0) Kill(SIGKILL);
    for (auto* p : {&outPath_, &errPath_, &inPath_})
        if (!p->empty()) unlink(p->c_str());
}

bool ChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return false;
    if (exitCode_ >= 0) return true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        // WNOHANG: 0 means still running, and the loop polls every 5 ms until the deadline.
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // A child killed by SIGTERM (15) gives 143, so exit codes and signals share one int.
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        // EINTR is retried; other errors, such as a child already reaped elsewhere, give false.
        if (r < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::Kill(int sig) {
    if (pid_ <= 0 || exitCode_ >= 0) return;
    kill(pid_, sig);
    // A child that ignores `sig` is escalated to SIGKILL.
    if (!Wait(std::chrono::seconds(5))) {
        kill(pid_, SIGKILL);
        Wait(std::chrono::seconds(5));
    }
}

std::string ChildProcess::Stdout() const { return Slurp(outPath_); }
std::string ChildProcess::Stderr() const { return Slurp(errPath_); }

bool ChildProcess::WaitForOutput(const std::string& needle,
                                 std::chrono::milliseconds timeout) const {
    // Both files are reread in full every 20 ms, so the cost grows with the output.
    return WaitFor(
        [&] {
            return Stdout().find(needle) != std::string::npos ||
                   Stderr().find(needle) != std::string::npos;
        },
        timeout, std::chrono::milliseconds(20));
}

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              std::chrono::milliseconds timeout, const std::map<std::string, std::string>& env,
              const std::string* input) {
    RunResult r;
    ChildProcess child(program, args, env, input);
    // A program that did not start leaves exitCode -1 and timedOut false.
    if (!child.started()) return r;
    if (!child.Wait(timeout)) {
        r.timedOut = true;
        // Once reaped, exitCode becomes 137 (128 + SIGKILL).
        child.Kill(SIGKILL);
    }
    r.exitCode = child.exitCode();
    r.out = child.Stdout();
    r.err = child.Stderr();
    return r;
}

}  // namespace kd::test
