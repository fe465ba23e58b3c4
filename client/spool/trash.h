// The user's trash (the desktop's own trash folder, as file managers keep it): deleted jobs can be
// brought back from the desktop's trash as a recycle bin allows.
#pragma once

#include <string>

namespace kd::spool {

// Moves `path` into the trash of the user's data folder, or, for a file on another file system,
// into "<mount point>/.Trash-<uid>". A "<name>.trashinfo" records where it came from and when.
// False with errno when the file could not be moved; it then stays where it is.
bool MoveToTrash(const std::string& path);

// The trash folder of the user's data folder ("$XDG_DATA_HOME/Trash").
std::string HomeTrash();

}  // namespace kd::spool
