// keldora-telephony: one per user session. Hosts the registered providers and serves the
// applications of its user over a Unix socket in the runtime folder (mode 0600, and every peer's
// user id is checked). Under a service manager that holds the socket and starts the service on
// the first connection (socket activation), the service serves the socket it is passed instead.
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

// The listening socket the service manager passed to this process (LISTEN_PID is ours,
// LISTEN_FDS counts the descriptors from 3 on; only the first is used, the others are closed).
// The variables are taken out of the environment either way. Returns the descriptor, -1 when
// nothing was passed to this process, or -2 with `why` when what was passed is unusable.
int TakeListenSocket(std::string& why);

// Runs the service until `stop` is set or the idle time has passed. Returns the exit code: 0,
// or 3 when another service of this user runs already, 1 when the socket cannot be made.
int RunService(const ServiceOptions& options, const std::atomic<bool>& stop);

}  // namespace kd::tel
