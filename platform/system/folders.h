// Where things live on this machine. Every folder honours the XDG variables and
// KELDORA_MACHINE_ROOT, so a test can move the whole machine into a sandbox.
#pragma once

#include <string>

namespace kd::sys {

// <machine root>: "/" unless KELDORA_MACHINE_ROOT names another folder. No trailing slash
// except for "/" itself.
std::string MachineRoot();
// <machine root> joined with an absolute-looking path: MachinePath("/etc/KELDORA").
std::string MachinePath(const std::string& path);

std::string HomeDir();         // $HOME, else the password database entry
std::string UserConfigHome();  // $XDG_CONFIG_HOME or ~/.config
std::string UserDataHome();    // $XDG_DATA_HOME or ~/.local/share (roaming and local data)
std::string UserStateHome();   // $XDG_STATE_HOME or ~/.local/state
// $XDG_RUNTIME_DIR, else "$TMPDIR/keldora-runtime-<uid>", made when missing and used only
// when it is this user's own folder with mode 0700 (not a link). Empty with errno EACCES when
// that folder cannot be trusted: nothing may then be put in it, nor anywhere in its place.
std::string RuntimeDir();
// Why RuntimeDir() is empty, in a sentence for the log; empty when it is not.
std::string RuntimeDirProblem();
std::string TempDir();             // $TMPDIR or /tmp
std::string MachineDataDir();      // <machine root>/var/lib
std::string PublicDocumentsDir();  // <machine root>/var/spool
std::string ProgramPath();         // /proc/self/exe resolved
std::string ProgramFolder();       // folder of ProgramPath()

// Name of a named object or session lock with the test prefix: "/<prefix>sp_shared".
// `base` may start with a slash, which stays in front.
std::string ObjectName(const std::string& base);

// Creates the folder and its parents. Existing folders are fine. False with errno set otherwise.
bool MakeDirs(const std::string& path, unsigned mode = 0755);

// Joins two path parts with exactly one slash.
std::string JoinPath(const std::string& a, const std::string& b);

}  // namespace kd::sys
