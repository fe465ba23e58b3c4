// A virtual X display with a system tray host for tests of windows that need a real desktop:
// Xvfb on a free display number and trayer docked at its top edge.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/harness/process.h"

namespace kd::test {

class VirtualDisplay {
  public:
    // Starts Xvfb (1280 x 800, 24 bits, no TCP) and, with `withTray`, trayer; waits for both
    // within a few seconds. ok() tells whether that worked; why() says what failed.
    explicit VirtualDisplay(bool withTray = true);
    ~VirtualDisplay();  // stops trayer and Xvfb
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    const std::string& name() const { return name_; }  // ":57"
    // The environment that puts a program on this display (the xcb platform of Qt).
    std::map<std::string, std::string> env() const;

    // Starts the tray host on a display made without one, as a panel started late in the
    // session; false (with why()) when it did not come up.
    bool AddTray() { return StartTray(); }

    // Ends the X server as a session's end does (SIGTERM); the tray host goes with it.
    void StopServer();

    // xdotool with the given arguments on this display; its standard output, trimmed.
    std::string Xdotool(const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The id of a visible window whose title matches the regular expression, waiting for it;
    // empty when none came within the time.
    std::string WaitForWindow(const std::string& titleRegex,
                              std::chrono::milliseconds timeout) const;
    // True when no visible window matches the title any more, waiting for that.
    bool WaitForWindowGone(const std::string& titleRegex, std::chrono::milliseconds timeout) const;

  private:
    bool StartServer();
    bool StartTray();
    bool ok_ = false;
    std::string why_, name_;
    std::unique_ptr<ChildProcess> server_, tray_;
};

}  // namespace kd::test
