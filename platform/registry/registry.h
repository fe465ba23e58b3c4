// The registry hives on disk: the user hive $XDG_CONFIG_HOME/KELDORA/user.reg, the machine hive
// <machine root>/etc/KELDORA/machine.reg, and the classes root as the key SOFTWARE\Classes of the
// machine hive.
//
// Reads parse the whole file; writers replace it atomically, so readers never see half a file.
// Every write takes an exclusive lock on "<hive>.lock", reads the file again under the lock,
// applies its change and replaces the file, so writers in several processes never lose each
// other's values. A missing hive is an empty hive.
//
// A damaged hive (lines that do not parse, a file cut off, bytes that are not UTF-8) is reported
// through the diagnostics sink; its readable values are used. Before a write replaces a damaged
// file, the original is kept beside it as "<hive>.damaged-YYYYmmdd-HHMMSS". Comment lines are not
// written back; a file that has some is kept the same way as "<hive>.comments-...".
//
// All functions return false with errno set: ENOENT for a missing key or value, EINVAL for a
// name a hive cannot hold, EFBIG for a hive file over the size cap, and what the file system
// says otherwise (EACCES when the machine hive may not be written).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/hive.h"

namespace kd::reg {

enum class Root {
    CurrentUser,   // the user hive
    LocalMachine,  // the machine hive
    ClassesRoot,   // SOFTWARE\Classes of the machine hive
};

// Hive files larger than this are refused, read or write.
constexpr size_t kMaxHiveBytes = 16u << 20;

std::string UserHivePath();
std::string MachineHivePath();
std::string HivePathOf(Root root);
// The key path inside the hive file for a path under `root`.
std::string HiveKeyPath(Root root, std::string_view keyPath);

// Where damage reports go (English lines for the log). The base library installs its log here;
// without a sink reports are dropped. Each damaged file version is reported once per process.
using DiagnosticsSink = std::function<void(const std::string&)>;
void SetDiagnosticsSink(DiagnosticsSink sink);
bool HasDiagnosticsSink();

// The whole hive file behind `root` as it is now (for the classes root: the machine hive).
bool LoadHive(Root root, Hive& out);
// The hive file's text form as the store reads it.
bool ExportHive(Root root, std::string& text);

bool GetValue(Root root, std::string_view keyPath, std::string_view name, Value& out);
bool KeyExists(Root root, std::string_view keyPath);
// Names of the subkeys and the values of a key.
bool EnumKey(Root root, std::string_view keyPath, std::vector<std::string>* subkeys,
             std::vector<Value>* values);

// Sets a value, creating the key and the keys above it.
bool SetValue(Root root, std::string_view keyPath, const Value& value);
bool DeleteValue(Root root, std::string_view keyPath, std::string_view name);
bool CreateKey(Root root, std::string_view keyPath);
// Deletes a key with all its subkeys. The root itself is refused (EINVAL).
bool DeleteTree(Root root, std::string_view keyPath);

// One locked read-change-write of the hive behind `root`. `change` works on the whole hive file
// and returns 0 to have it written, or an errno value to leave the file as it was.
bool ModifyHive(Root root, const std::function<int(Hive&)>& change);

}  // namespace kd::reg
