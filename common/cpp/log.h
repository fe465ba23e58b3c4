// The diagnostic log: one plain-text file per process, one line per call.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
    LogMachine = 1,  // data folder under <machine root>/var/lib
    LogUser = 2,     // data folder under $XDG_DATA_HOME
    LogOff = 4,      // nothing is logged by this process
};

// Formats and appends one line "[dd.mm.yyyy hh:mm:ss] message". Never fails towards the caller.
void LogPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Stores the mode; LogOff also takes the session lock "MutexNoLog" for the life of the process.
void SetLogMode(uint32_t mode);
uint32_t GetLogMode();
// The file whose name names the default log file (".log" replaces its extension). Null: the
// program's executable.
void SetLogModule(const char* modulePath);
// "<folder of the kind>/KELDORA/", created. mode 0 means the current mode.
bool GetDataFolder(char* buf, size_t size, uint32_t mode);
// The log folder with a trailing slash, created on demand.
bool GetLogFolder(char* buf, size_t size);
// The log folder followed by `name`, or by the default log file name when `name` is null.
bool GetLogFilePath(char* buf, size_t size, const char* name);
// Reports one event with one text to the system log (syslog). True on success.
bool ReportEventText(uint16_t type, uint16_t category, uint32_t eventId, const char* text);
