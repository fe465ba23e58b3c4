// Runs a program of the project as a child process in the sandbox's environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kd::test {

struct RunResult {
    int exitCode = -1;    // exit status, or 128 + signal number when killed by a signal
    bool timedOut = false;
    std::string out;      // everything written to standard output
    std::string err;      // everything written to standard error
};

class ChildProcess {
public:
    // Starts `program` with `args`; `env` entries are added to (or replace) the inherited
    // environment. Standard output and error go to files, standard input is /dev/null unless
    // `input` is given, which is written to a file and fed to it.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {},
                 const std::string* input = nullptr);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();  // kills and reaps a child that is still running

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Waits up to `timeout` for the exit. True when it exited; exitCode() is then valid.
    bool Wait(std::chrono::milliseconds timeout);
    // Sends `sig` and waits up to 5 seconds for the exit.
    void Kill(int sig = 9);
    int exitCode() const { return exitCode_; }
    std::string Stdout() const;
    std::string Stderr() const;
    // Waits until standard output or error holds `needle`.
    bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) const;

private:
    pid_t pid_ = -1;
    int exitCode_ = -1;
    std::string outPath_, errPath_, inPath_;
};

// Starts a program, waits for it (killing it after `timeout`) and collects its output.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              std::chrono::milliseconds timeout = std::chrono::seconds(30),
              const std::map<std::string, std::string>& env = {},
              const std::string* input = nullptr);

}  // namespace kd::test
