// Opening log files and their folders so that nobody else can choose what a process writes to.
// A log lies in a folder that only its writer may change; a name that another account, a link,
// a FIFO or a device took is refused rather than written to or waited on.
#pragma once

#include <string>

namespace kd::logging {

// "<machine root>/var/log/keldora": the log folder of processes that run as root, root's own
// (0755, its logs 0640).
std::string MachineLogFolder();
// The mode of a log file at `path`: 0640 in the machine's log folder (root's group may read what
// root logs), 0600 everywhere else, since a log holds its user's numbers and server names.
unsigned LogFileModeFor(const std::string& path);

// Opens `path` for appending, creating it with exactly `mode` when missing. The file is used
// only when it is a regular file of this process's effective user with a single name and no
// write permission for group or others; read permissions beyond `mode` are taken away. Never
// follows a link and never waits (a FIFO without a reader fails at once). Returns the
// descriptor, or -1 with errno (ELOOP link, ENXIO FIFO, EISDIR folder, EPERM other owner or
// writable by others, EMLINK further names, EINVAL other kinds) and `why` a short English
// reason when given.
int OpenLogFile(const std::string& path, unsigned mode, std::string* why = nullptr);

// Makes the log folder `path` (its parents with 0755) and checks it: a folder, not a link, of
// this process's effective user and not writable by group or others. One this call makes gets
// exactly `mode`. False with errno and `why` otherwise; nothing is changed in a folder that is
// refused.
bool MakeLogFolder(const std::string& path, unsigned mode, std::string* why = nullptr);

}  // namespace kd::logging
