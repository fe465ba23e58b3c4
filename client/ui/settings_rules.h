// The rules of the settings window that need no window: the form check of a confirmation
// address, when an edited text counts as changed, the version line, and who counts as an
// administrator of this machine.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kd::ui {

// A confirmation address as the user may write it: "Name <a@b.example>" takes the part in angle
// brackets (a "<" without ">" fails); the address must hold an "@" that is neither its first
// nor its last character, and only the letters A to Z and a to z, digits and "._-@".
bool MailAddressFormOk(const std::string& text);

// Whether an edit's text differs from the stored one: exactly for user names and passwords,
// without regard to case for every other text.
bool TextChanged(const std::string& stored, const std::string& edited, bool exact);

// "Version 3.0.13 x86_64": the version and the architecture this program was built for.
std::string VersionLine(int major, int minor, int patch);
const char* BuildArchitecture();

// An administrator may change the machine's settings: root, or a member of the group that owns
// the machine hive's folder when that group may write it (the hive is replaced by a rename in
// that folder). `groups` are the user's supplementary groups with the primary one.
bool AdministratorByGroups(uid_t uid, gid_t folderGroup, mode_t folderMode,
                           const std::vector<gid_t>& groups);
// The same for this process and the machine hive's folder. False when the folder does not
// exist (then only root counts).
bool IsMachineAdministrator();

// A text as the settings may hold it: control characters (a pasted line break, a tab) are
// dropped, and at most `maxBytes` bytes of UTF-8 are kept, cut at a character boundary.
std::string SettingText(const std::string& text, size_t maxBytes);

}  // namespace kd::ui
