// Internals of the log facility shared by its source files, and the reset that lets one test
// process run several scenarios. Not for production callers.
#pragma once

#include <mutex>
#include <string>

namespace kd::logging {

// The file that names the default log file: the registered module, else the executable.
std::string ModulePath();
// The first log folder of the current mode that can be made and that nobody but this process's
// user can change, with a trailing slash. False when there is none; `problem` names the first
// refusal (also when a later folder was taken).
bool FindLogFolder(std::string& folder, std::string& problem);
// The size past which a log is archived: "maxlogfilesize" of the profile's section "main";
// 0 or missing means 2 MiB, and a negative value (returned as -1) means never.
long long LogSizeLimit();
// Archives the log file into a ZIP beside it when it has grown past `limit` (at the first line
// of each process, and whenever a line takes it past the limit). A fresh log that the rotation
// has to begin gets `fileMode`, the mode the writer gives a new log; the archive is as private.
void RotateIfNeeded(const std::string& logPath, long long limit, unsigned fileMode);

// Test only: back to the state of a fresh process (mode LogMachine, no module, not initialised,
// no error reported, writer wait 30 s). Does not give back a "MutexNoLog" taken by SetLogMode.
void ResetForTest();
// Test only: the writer lock and the limit of its diagnostic wait.
std::mutex& WriterLockForTest();
void SetWriterWaitForTest(int timeoutMs);

}  // namespace kd::logging
