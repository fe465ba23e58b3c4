// Internals of the log facility shared by its source files, and the reset that lets one test
// process run several scenarios. Not for production callers.
#pragma once

#include <mutex>
#include <string>

namespace kd::logging {

// The file that names the default log file: the registered module, else the executable.
std::string ModulePath();
// Archives the log file into a ZIP beside it when it has grown past "maxlogfilesize" of the
// profile's section "main" (first line of each process).
void RotateIfNeeded(const std::string& logPath);

// Test only: back to the state of a fresh process (mode LogMachine, no module, not initialised,
// no error reported, writer wait 30 s). Does not give back a "MutexNoLog" taken by SetLogMode.
void ResetForTest();
// Test only: the writer lock and the limit of its diagnostic wait.
std::mutex& WriterLockForTest();
void SetWriterWaitForTest(int timeoutMs);

}  // namespace kd::logging
