// The mimeapps.list editor on any file text, checked against the file as the desktop reads it:
// every section of defaults counts, the last line of a key wins, blanks around a line and the CR
// of a CRLF line end do not count.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/app/tel_links.h"

namespace {

using kd::client::kTelDesktopFile;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

std::string_view Strip(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// What the desktop sees of the tel: defaults, and every other line as it stands.
struct View {
    std::vector<std::vector<std::string>> telLines;  // the entries each default line lists
    std::vector<std::string> otherLines;
};

View Read(const std::string& text) {
    View v;
    bool inDefaults = false;
    for (const std::string& line : Lines(text)) {
        std::string_view s = Strip(line);
        if (!s.empty() && s.front() == '[') {
            inDefaults = s == "[Default Applications]";
            v.otherLines.push_back(line);
            continue;
        }
        const std::string_view key = kd::client::kTelMimeType;
        std::string_view rest = s.substr(0, key.size()) == key ? s.substr(key.size()) : "";
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            rest.remove_prefix(1);
        if (!inDefaults || rest.empty() || rest.front() != '=') {
            v.otherLines.push_back(line);
            continue;
        }
        std::vector<std::string> items;
        std::string_view value = rest.substr(1);
        for (;;) {
            const size_t end = value.find(';');
            std::string_view item = Strip(value.substr(0, end));
            if (!item.empty()) items.emplace_back(item);
            if (end == std::string_view::npos) break;
            value.remove_prefix(end + 1);
        }
        v.telLines.push_back(items);
    }
    return v;
}

// The entries of other programs, in the order the file lists them.
std::vector<std::string> Others(const View& v) {
    std::vector<std::string> out;
    for (const auto& items : v.telLines)
        for (const std::string& item : items)
            if (item != kTelDesktopFile) out.push_back(item);
    return out;
}

bool NamesUs(const View& v) {
    for (const auto& items : v.telLines)
        for (const std::string& item : items)
            if (item == kTelDesktopFile) return true;
    return false;
}

// `part` in `whole` in the same order, others between allowed.
bool Subsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    size_t j = 0;
    for (const std::string& line : whole)
        if (j < part.size() && line == part[j]) ++j;
    return j == part.size();
}

// No control character but the line break that was not in the input.
void CheckControls(const std::string& in, const std::string& out) {
    bool present[32 + 1] = {};
    for (unsigned char c : in)
        if (c < 0x20)
            present[c] = true;
        else if (c == 0x7F)
            present[32] = true;
    for (unsigned char c : out)
        if ((c < 0x20 && c != '\n' && !present[c]) || (c == 0x7F && !present[32])) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16 * 1024) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const View before = Read(text);

    const std::string set = kd::client::SetTelDefault(text);
    CheckControls(text, set);
    if (kd::client::SetTelDefault(set) != set) __builtin_trap();  // once is enough
    const View afterSet = Read(set);
    // Ours is what the desktop takes, and nothing else of the file went.
    if (afterSet.telLines.empty() ||
        afterSet.telLines.back() != std::vector<std::string>{kTelDesktopFile})
        __builtin_trap();
    if (!Subsequence(before.otherLines, afterSet.otherLines)) __builtin_trap();

    const std::string removed = kd::client::RemoveTelDefault(text);
    CheckControls(text, removed);
    const View afterRemove = Read(removed);
    // Only our entry goes: every other line, and other programs' entries, stay.
    if (NamesUs(afterRemove) || Others(afterRemove) != Others(before) ||
        afterRemove.otherLines != before.otherLines)
        __builtin_trap();
    if (NamesUs(Read(kd::client::RemoveTelDefault(set)))) __builtin_trap();
    return 0;
}
