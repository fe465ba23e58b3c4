// A CUPS server of the test's own: configuration, spool, state and its Unix socket all live in a
// folder of the sandbox, so a test never sees or changes the machine's printers and two tests
// never meet. It listens on its socket only, never on the network.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/process.h"

namespace kd::test {

class PrivateCupsd {
  public:
    struct Options {
        // Allow "file:" device URIs, for queues that must exist but never print anywhere.
        bool fileDevice = false;
        // More lines for cups-files.conf (e.g. "SetEnv NAME value\n" for the backends).
        std::string extraFilesConf;
    };

    // `dir` is a folder of the sandbox that the server gets for itself; it is created. Keep it
    // short: the socket lives in it and a Unix socket path has at most 107 bytes.
    explicit PrivateCupsd(std::string dir);
    PrivateCupsd(const PrivateCupsd&) = delete;
    PrivateCupsd& operator=(const PrivateCupsd&) = delete;
    ~PrivateCupsd();  // stops a server that still runs

    // Writes the configuration, starts cupsd and waits up to `timeout` until it answers on its
    // socket. False, with the reason in error(), when it did not come up in time or exited.
    bool Start(const Options& options,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool Start() { return Start(Options{}); }
    // Stops the server (SIGTERM, then SIGKILL after a few seconds). Safe to call twice.
    void Stop();

    const std::string& dir() const { return dir_; }
    // The server's address for clients: CUPS_SERVER, "-h" of the client programs.
    const std::string& socket() const { return socket_; }
    // The server's program folder (ServerBin): links to the system's programs, except for
    // backend/, which is a folder of its own where tests install their backends.
    std::string serverBin() const { return dir_ + "/bin"; }
    // Where the server keeps each queue's PPD ("<queue>.ppd").
    std::string ppdDir() const { return dir_ + "/conf/ppd"; }
    std::string errorLog() const { return dir_ + "/log/error_log"; }
    // The end of the server's error log, for failure messages.
    std::string LogTail(size_t bytes = 6000) const;
    const std::string& error() const { return error_; }

    // Runs a CUPS client program (lp, lpstat, lpoptions, lpinfo, cancel, ...) against this server
    // and collects its output; it is killed after `timeout`.
    RunResult Client(const std::string& program, std::vector<std::string> args,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    // lpadmin against this server; on failure the result names the arguments, lpadmin's output
    // and the end of the server's log: ASSERT_TRUE(cupsd.Lpadmin({"-p", "q", ...})).
    ::testing::AssertionResult Lpadmin(std::vector<std::string> args) const;

  private:
    bool WriteConfiguration(const Options& options);

    std::string dir_, socket_, error_;
    std::unique_ptr<ChildProcess> cupsd_;
};

}  // namespace kd::test
