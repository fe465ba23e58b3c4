// keldora-telephony: one per user session. Hosts the registered providers and serves the
// applications of its user over a Unix socket in the runtime folder (mode 0600, and every peer's
// user id is checked).
//
// Each application connection owns at most one open line and one call. The provider decides who
// may call: a second application that calls while the line has a call gets the provider's
// INUSE. An application that goes away drops its call if it is still in progress and closes its
// line.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace kd::tel {

struct ServiceOptions {
    // End after this many seconds without applications and without a call in progress; 0: never.
    int idleExitSeconds = 0;
    // Lines for the log (the program sends them to standard error or the system log).
    std::function<void(const std::string&)> log;
};

// Runs the service until `stop` is set or the idle time has passed. Returns the exit code: 0,
// or 3 when another service of this user runs already, 1 when the socket cannot be made.
int RunService(const ServiceOptions& options, const std::atomic<bool>& stop);

}  // namespace kd::tel
