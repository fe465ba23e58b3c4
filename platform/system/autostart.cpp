#include "platform/system/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/system/files.h"
#include "platform/system/folders.h"

namespace kd::sys {

namespace {

constexpr char kGroup[] = "[Desktop Entry]";
constexpr char kHiddenKey[] = "Hidden";
constexpr char kGnomeKey[] = "X-GNOME-Autostart-enabled";
// An entry is a few lines; anything larger is no entry of ours to edit.
constexpr size_t kMaxEntryBytes = 64 * 1024;

// The override a user gets who had no entry of their own: just enough of an entry to be valid.
constexpr char kOverrideBody[] =
    "[Desktop Entry]\nType=Application\nName=ZORV-Client\nExec=zorvclient\n";

std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The key of a "key=value" line (blanks around the '=' do not count), empty for anything else.
std::string KeyOf(const std::string& line, std::string* value = nullptr) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos || Trim(line).empty() || Trim(line)[0] == '#') return {};
    if (value) *value = Trim(line.substr(eq + 1));
    return Trim(line.substr(0, eq));
}

bool IsGroupHeader(const std::string& line) {
    const std::string t = Trim(line);
    return !t.empty() && t.front() == '[';
}

// The text without the two switches in its [Desktop Entry] group; `hadGroup` says whether there
// is such a group at all. With `mark`, "Hidden=true" and the GNOME switch close the group.
std::string Rewrite(const std::string& text, bool mark, bool* hadGroup) {
    const char markLines[] = "Hidden=true\nX-GNOME-Autostart-enabled=false\n";
    std::string out;
    bool inGroup = false;
    bool marked = false;
    *hadGroup = false;
    for (const std::string& line : Lines(text)) {
        if (IsGroupHeader(line)) {
            if (inGroup && mark && !marked) {
                out += markLines;
                marked = true;
            }
            inGroup = Trim(line) == kGroup;
            *hadGroup = *hadGroup || inGroup;
        } else if (inGroup) {
            const std::string key = KeyOf(line);
            if (key == kHiddenKey || key == kGnomeKey) continue;
        }
        out += line;
        out += '\n';
    }
    if (inGroup && mark && !marked) out += markLines;
    return out;
}

}  // namespace

std::string UserAutostartPath(const std::string& name) {
    return JoinPath(JoinPath(UserConfigHome(), "autostart"), name);
}

std::string SystemAutostartPath(const std::string& name) {
    const char* env = std::getenv("XDG_CONFIG_DIRS");
    const std::string dirs =
        env != nullptr && *env != '\0' ? std::string(env) : MachinePath("/etc/xdg");
    std::istringstream in(dirs);
    for (std::string dir; std::getline(in, dir, ':');) {
        // Relative folders are not allowed in the list and are skipped.
        if (dir.empty() || dir[0] != '/') continue;
        const std::string path = JoinPath(JoinPath(dir, "autostart"), name);
        if (access(path.c_str(), F_OK) == 0) return path;
    }
    return {};
}

bool AutostartEntryDisabled(const std::string& text) {
    bool inGroup = false;
    bool disabled = false;
    for (const std::string& line : Lines(text)) {
        if (IsGroupHeader(line)) {
            inGroup = Trim(line) == kGroup;
            continue;
        }
        if (!inGroup) continue;
        std::string value;
        const std::string key = KeyOf(line, &value);
        if ((key == kHiddenKey && value == "true") || (key == kGnomeKey && value == "false"))
            disabled = true;
    }
    return disabled;
}

AutostartState GetAutostart(const std::string& name) {
    std::string text;
    const std::string user = UserAutostartPath(name);
    if (access(user.c_str(), F_OK) == 0) {
        // An entry that cannot be read still stands in the system's way: the session would
        // not start the client from it either.
        if (!ReadWholeFile(user, text, kMaxEntryBytes)) return AutostartState::Off;
        return AutostartEntryDisabled(text) ? AutostartState::Off : AutostartState::On;
    }
    const std::string system = SystemAutostartPath(name);
    if (system.empty()) return AutostartState::Missing;
    if (!ReadWholeFile(system, text, kMaxEntryBytes)) return AutostartState::Off;
    return AutostartEntryDisabled(text) ? AutostartState::Off : AutostartState::On;
}

bool SetAutostart(bool on, const std::string& name) {
    const std::string user = UserAutostartPath(name);
    std::string text;
    bool exists = access(user.c_str(), F_OK) == 0;
    if (exists && !ReadWholeFile(user, text, kMaxEntryBytes)) return false;
    bool hadGroup = false;
    if (on) {
        if (!exists) return true;
        const std::string rest = Rewrite(text, false, &hadGroup);
        if (!hadGroup || rest == kOverrideBody) {
            if (unlink(user.c_str()) != 0 && errno != ENOENT) return false;
            return true;
        }
        return WriteFileAtomic(user, rest, 0644);
    }
    std::string marked = exists ? Rewrite(text, true, &hadGroup) : std::string();
    if (!hadGroup) marked = Rewrite(kOverrideBody, true, &hadGroup);
    const std::string folder = JoinPath(UserConfigHome(), "autostart");
    if (!MakeDirs(folder, 0755)) return false;
    return WriteFileAtomic(user, marked, 0644);
}

}  // namespace kd::sys
