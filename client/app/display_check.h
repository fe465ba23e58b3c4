// Whether the window system can be reached, found out before the window toolkit starts: the
// toolkit ends the whole process when its platform cannot connect (a stale DISPLAY in a remote
// shell, an autostart that runs before the X server is up).
#pragma once

#include <string>

namespace kd::client {

// True when the toolkit's platform will be able to connect: the X server named by DISPLAY
// answers, or a Wayland socket is there when the session is a Wayland one, or a platform without
// a server (offscreen, for example) is asked for by QT_QPA_PLATFORM. Otherwise false with a
// reason for the log and the user in *why.
bool CanOpenDisplay(std::string* why);

// The error of an open X connection (an xcb_connection_t): 0 while it works, else the X client
// library's error number (1 when the server went away). 0 for a null connection or without the
// library.
int XConnectionError(void* connection);

}  // namespace kd::client
