// The end of the desktop session as the client learns of it, and the orderly end of its work.
//
// A session manager ends the programs of a session with SIGTERM (logout), SIGHUP (the session or
// its terminal went away) or SIGINT (a terminal). A signal handler can safely do next to nothing,
// so the handlers only write the signal's number into a pipe that the GUI loop watches; the loop
// then ends the client as the tray's own quit does.
#pragma once

#include <chrono>

#include "common/cpp/sysutil.h"

namespace kd::client {

class SessionSignals {
  public:
    // Installs the handlers (once per process). False with errno when the pipe or a handler
    // could not be set up; the signals then keep their default action.
    static bool Install();
    // The pipe's end to watch for reading; -1 before Install.
    static int ReadFd();
    // The next signal caught, 0 when there is none.
    static int Take();
};

// "SIGTERM", "SIGHUP", "SIGINT", or "signal <n>".
const char* SessionSignalName(int signal);

// Waits, at most `limit`, until the client's transfers have ended (no private slot is taken and
// no server connection is open) and `serverTest` (may be null) has ended. True when all ended.
// Otherwise logs what still runs: "stop: callback in slot <n> still running, status <hex>"
// for each private slot, "stop: <n> server connections still open", "stop: server test still
// running"; and returns false.
bool WaitForTransfers(std::chrono::milliseconds limit, ThreadHandle* serverTest);

}  // namespace kd::client
