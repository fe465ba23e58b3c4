// Port monitors on CUPS. A print port monitor is a CUPS backend: a program in the server's
// backend folder whose file name is the scheme of the device URIs it serves. Registering one
// puts it in place as CUPS requires (owned by root, mode 0700, so that the server runs it as
// root), makes sure the scheduler lists it, and records the monitor's name with its file in the
// machine hive under SYSTEM\CurrentControlSet\Control\Print\Monitors\<name>, as the spooler
// keeps its monitors, so that it can be removed by name.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace kd::portlinker {

// The machine hive's key of a monitor.
std::string MonitorKey(const std::string& name);
// $CUPS_SERVERBIN/backend, else <machine root>/usr/lib/cups/backend.
std::string BackendFolder();
// The part of a path after its last '/' or '\'.
std::string FileNamePart(std::string_view path);
// A name a monitor or a backend file may have: not empty, no path separator, no control
// character, not "." or "..", at most 255 bytes.
bool IsValidName(std::string_view name);

// Registers the backend `fileName` (already in the backend folder) as the monitor `name`.
// Returns 0; EEXIST when the monitor is registered with this file already (it is then in place
// and listed all the same); otherwise an errno value: ENOENT the file is missing or the
// scheduler does not list it, EPERM its owner cannot be set, ECONNREFUSED no scheduler, EINVAL
// a bad name.
int RegisterMonitor(const std::string& name, const std::string& fileName);
// Removes the registration of the monitor `name`. Returns 0; ENOENT when no such monitor is
// registered; EBUSY while a printer queue still prints through its backend.
int UnregisterMonitor(const std::string& name);

// The tool's commands: the lines of the tool on `out`, the exit code (0 success, 1 failure).
int AddCommand(const std::string& libraryPath, const std::string& name, std::FILE* out);
int DelCommand(const std::string& libraryPath, const std::string& name, std::FILE* out);

}  // namespace kd::portlinker
