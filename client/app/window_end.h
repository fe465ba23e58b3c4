// The end of a process of ours that has windows, whichever way it comes: the tray client, the fax
// administration, the number entry of a tel: link or a file send, and the message boxes of every
// other mode all end through this one piece.
//
// - A session signal (SIGTERM, SIGHUP, SIGINT; see SessionSignals) is logged ("end of session:
//   SIGTERM") and ends every running loop of the window toolkit: open windows and questions
//   return as if cancelled, and the mode ends as after its window closed.
// - When the connection to the display breaks (the X server ended with the session), the toolkit
//   ends the process itself with exit() from inside its loop. The exit handlers would then pull
//   the windows and every static object from under the threads still running. The handler armed
//   here runs before them, does the mode's end work and ends the process with _exit: 0 when the
//   display is gone, 1 when the toolkit ended the program for another reason.
#pragma once

#include <functional>

namespace kd::client {

// Once the application object exists: watches the session signals in the GUI loop (installing
// their handlers when that was not done yet), notes the display connection and the GUI thread,
// and arms the end at the toolkit's exit without end work.
void WatchWindowedEnd();

// What must be finished before the process ends at the toolkit's exit (stop the mode's threads,
// write its stop line). `onGuiThread` says whether the exit came on the GUI thread, whose windows
// the work may still touch. Replaces the work set before; null for none. The handler is
// registered again with each call, so that it runs before the static objects made so far are
// destroyed.
void SetWindowedEndWork(std::function<void(bool onGuiThread)> work);

// The process ends through its own code from here on: an exit is an ordinary exit again.
void DisarmWindowedEnd();

// True once a session signal arrived (or the mode's own end began; see ClientState::ending).
bool WindowedEndRequested();

// The toolkit's main loop, unless a session signal came before it: a signal handled in an
// earlier loop (a question at the start) took its quit request with it.
int ExecUntilWindowedEnd();

}  // namespace kd::client
