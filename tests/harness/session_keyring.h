// A desktop session's keyring for tests: a session bus of its own at the sandbox's
// $XDG_RUNTIME_DIR/bus (where a desktop session has its bus, so programs of the sandbox find it
// without DBUS_SESSION_BUS_ADDRESS) with gnome-keyring-daemon on it, under dbus-run-session. The
// bus starts nothing by itself: not even the keyring's prompter, so a keyring that would have to
// ask the user cannot store anything.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace kd::test {

// The configuration of a private session bus listening at `address`: everything may own a name
// and watch the traffic, and no service is started on demand (the machine's own would come up
// outside the sandbox).
std::string SessionBusConfig(const std::string& address);

class SessionKeyring {
  public:
    static constexpr char kDaemon[] = "/usr/bin/gnome-keyring-daemon";
    // Whether the keyring daemon is installed (package gnome-keyring).
    static bool Installed();

    explicit SessionKeyring(const Sandbox& sandbox);
    ~SessionKeyring();  // stops the bus and everything on it
    SessionKeyring(const SessionKeyring&) = delete;
    SessionKeyring& operator=(const SessionKeyring&) = delete;

    // The keyring daemon; `unlocked` gives it a login keyring opened with a password, otherwise
    // it has none and would have to ask the user to make one. True once it is on the bus.
    bool StartKeyring(bool unlocked);
    // The bus alone, without a keyring on it. True once it answers.
    bool StartBusAlone();
    void Stop();

    std::string Address() const;
    // The keyring daemon's process, from the bus; -1 when it is not there.
    pid_t DaemonPid() const;
    // secret-tool run on this session.
    RunResult SecretTool(const std::vector<std::string>& args) const;
    // The items of one setting with their attributes (secret-tool writes those to stderr).
    std::string Items(const std::string& setting) const;
    // What went wrong in the last start.
    std::string Output() const;

  private:
    RunResult BusCall(const std::string& method, const std::string& arg = {}) const;
    void WriteConfig();

    const Sandbox& sandbox_;
    std::unique_ptr<ChildProcess> session_;
};

}  // namespace kd::test
