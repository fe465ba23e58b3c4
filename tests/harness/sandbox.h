// A fresh temporary tree per test: HOME, the XDG folders, TMPDIR, KELDORA_MACHINE_ROOT and
// KELDORA_OBJECT_PREFIX point into it while the test runs, and it is removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>

namespace kd::test {

class Sandbox {
  public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const;  // root joined with `relative`
    // The folders as the programs will see them.
    std::string home() const { return path("home"); }
    std::string configHome() const { return path("home/.config"); }
    std::string dataHome() const { return path("home/.local/share"); }
    std::string stateHome() const { return path("home/.local/state"); }
    std::string runtimeDir() const { return path("run"); }
    std::string tempDir() const { return path("tmp"); }
    std::string machineRoot() const { return path("machine"); }
    std::string objectPrefix() const { return prefix_; }

  private:
    std::string root_;
    std::string prefix_;
    std::map<std::string, std::string> saved_;  // environment before the sandbox
};

// A test fixture whose every test runs in its own sandbox.
class SandboxTest : public ::testing::Test {
  protected:
    Sandbox sandbox;
};

// Polls `pred` every `interval` until it holds or `timeout` passes. True when it held.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
             std::chrono::milliseconds interval = std::chrono::milliseconds(10));

// Whole-file helpers for fixtures; they fail the test on I/O errors.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
bool FileExists(const std::string& path);

// Waits until the file holds a line containing `needle`. True when it appeared in time.
bool WaitForLine(const std::string& path, const std::string& needle,
                 std::chrono::milliseconds timeout);

// Whether another user could reach the path: every folder on the way lets others through. A
// checkout in a private home folder (/root is 0700) keeps the build from tests that run its
// programs as a second user; those tests say so and skip.
bool ReachableByOthers(const std::string& path);

// A program of this build: BuildPath("tools/zorvreg/zorvreg").
std::string BuildPath(const std::string& relative);
// A file of the source tree: SourcePath("tests/common/fixtures/x").
std::string SourcePath(const std::string& relative);

}  // namespace kd::test
