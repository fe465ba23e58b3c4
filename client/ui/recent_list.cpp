/*
 * Keeps newest-first text lists in the settings within a byte budget, in which each entry counts
 * its length plus one terminator and the list counts one more. PushRecent builds the new list,
 * RememberRecent reads, pushes and writes it, and ReadRecent filters a stored list for showing.
 */
#include "client/ui/recent_list.h"

#include "base/text/control.h"
#include "common/cpp/settings.h"
#include "common/cpp/textutil.h"

namespace kd::ui {
namespace {}  // namespace

std::vector<std::string> PushRecent(const std::vector<std::string>& old, const std::string& entry,
                                    size_t maxBytes) {
    std::vector<std::string> out;
    // The list's own final terminator.
    size_t used = 1;
    if (entry.empty() || entry.size() + 1 + used > maxBytes) return out;
    out.push_back(entry);
    used += entry.size() + 1;
    for (const std::string& e : old) {
        // out already holds the new entry, so stopping at 16 items keeps 15 old ones.
        if (out.size() > kRecentKeptOld) break;
        if (e.empty() || EqualsNoCase(e, entry)) continue;
        if (used + e.size() + 1 > maxBytes) break;
        out.push_back(e);
        used += e.size() + 1;
    }
    return out;
}

std::vector<std::string> ReadRecent(const char* setting, size_t maxBytes) {
    std::vector<std::string> stored, out;
    if (!RegGetList(setting, stored)) return out;
    size_t used = 1;
    for (const std::string& e : stored) {
        if (used + e.size() + 1 > maxBytes) break;
        used += e.size() + 1;
        if (!e.empty() && !kd::text::HasControlCharacter(e)) out.push_back(e);
    }
    return out;
}

bool RememberRecent(const char* setting, const std::string& entry) {
    std::vector<std::string> old;
    RegGetList(setting, old);
    std::vector<std::string> list = PushRecent(old, entry);
    if (list.empty()) return false;
    return RegSetList(true, setting, list);
}

}  // namespace kd::ui
