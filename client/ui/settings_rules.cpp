/*
 * Pure checks and formatting behind the settings window: the form of a confirmation address,
 * whether an edit changed, the version line with the build architecture, the administrator test,
 * and trimming of setting text. IsMachineAdministrator gathers the facts of this process and of
 * the machine hive's folder, then hands them to AdministratorByGroups, which makes the decision
 * without touching the system.
 */
#include "client/ui/settings_rules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/text/control.h"
#include "common/cpp/textutil.h"
#include "platform/registry/registry.h"

namespace kd::ui {

bool MailAddressFormOk(const std::string& text) {
    std::string address = text;
    const size_t open = text.find('<');
    if (open != std::string::npos) {
        const size_t close = text.find('>', open + 1);
        if (close == std::string::npos) return false;
        address = text.substr(open + 1, close - open - 1);
    }
    const size_t at = address.find('@');
    // Empty brackets "<>" leave an empty address, which find rejects before back() is reached.
    if (at == std::string::npos || at == 0 || address.back() == '@') return false;
    for (char c : address) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '.' && c != '_' && c != '-' && c != '@') return false;
    }
    return true;
}

bool TextChanged(const std::string& stored, const std::string& edited, bool exact) {
    return exact ? stored != edited : !EqualsNoCase(stored, edited);
}

const char* BuildArchitecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

std::string VersionLine(int major, int minor, int patch) {
    return StrFormat("Version %d.%d.%d %s", major, minor, patch, BuildArchitecture());
}

bool AdministratorByGroups(uid_t uid, gid_t folderGroup, mode_t folderMode,
                           const std::vector<gid_t>& groups) {
    if (uid == 0) return true;
    // Without group write permission, group membership does not matter; only root passed above.
    if ((folderMode & S_IWGRP) == 0) return false;
    return std::find(groups.begin(), groups.end(), folderGroup) != groups.end();
}

bool IsMachineAdministrator() {
    std::string hive = kd::reg::MachineHivePath();
    const size_t slash = hive.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : hive.substr(0, slash);
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) return geteuid() == 0;
    // The first call only counts the supplementary groups. A failing count of -1 is clamped to
    // zero, which still leaves one slot.
    std::vector<gid_t> groups(static_cast<size_t>(std::max(0, getgroups(0, nullptr))) + 1);
    int n = getgroups(static_cast<int>(groups.size()), groups.data());
    // A failed second call keeps no supplementary groups, so only the effective group pushed next
    // is compared.
    groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
    groups.push_back(getegid());
    return AdministratorByGroups(geteuid(), st.st_gid, st.st_mode, groups);
}

std::string SettingText(const std::string& text, size_t maxBytes) {
    std::string clean = kd::text::RemoveControlCharacters(text);
    // The cut comes after control characters are removed, so removed bytes do not count against
    // maxBytes.
    clean.resize(Utf8PrefixLength(clean, maxBytes));
    return clean;
}

}  // namespace kd::ui
