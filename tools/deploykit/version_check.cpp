// "Newer Version Available": the update information file names, per product key, the newest
// version and a message.
#include <cstdio>
#include <cstring>
#include <fstream>

#include "common/cpp/textutil.h"
#include "tools/deploykit/actions.h"
#include "tools/deploykit/dialogs.h"

namespace kd::deploykit {

namespace {

constexpr size_t kMaxLine = 2047;
constexpr size_t kMaxMessage = 1023;
constexpr const char* kCaption = "Update-Info";

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The next word of `line` from `pos`; `pos` moves behind it.
std::string_view NextWord(std::string_view line, size_t& pos) {
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    size_t start = pos;
    while (pos < line.size() && !IsBlank(line[pos])) ++pos;
    return line.substr(start, pos - start);
}

long Number(std::string_view word) {
    size_t used = 0;
    long v = ParseDecimalPrefix(word, &used);
    return used ? v : 0;
}

bool IsNewer(long major, long minor, long build) {
    if (major != kThisMajor) return major > kThisMajor;
    if (minor != kThisMinor) return minor > kThisMinor;
    return build > kThisBuild;
}

}  // namespace

UpdateInfo ReadUpdateInfo(const std::string& path, const std::string& productKey) {
    UpdateInfo info;
    std::ifstream in(path, std::ios::binary);
    if (!in) return info;
    info.opened = true;
    std::string line;
    while (std::getline(in, line)) {
        // A line longer than the reader takes is read as its first part, as a bounded reader
        // would; the rest is not read as lines of their own.
        if (line.size() > kMaxLine) line.resize(kMaxLine);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        size_t pos = 0;
        std::string_view key = NextWord(line, pos);
        if (key.empty() || key[0] == '#' || key[0] == ';' || !EqualsNoCase(key, productKey))
            continue;
        long major = Number(NextWord(line, pos));
        long minor = Number(NextWord(line, pos));
        long build = Number(NextWord(line, pos));
        if (!IsNewer(major, minor, build)) continue;
        std::string_view rest = std::string_view(line).substr(std::min(pos, line.size()));
        rest = Trim(rest);
        if (rest.size() <= kMaxMessage) info.message = std::string(rest);
        // Control characters never reach the dialog or the terminal.
        for (char& c : info.message)
            if (c == '~')
                c = '\n';
            else if (static_cast<unsigned char>(c) < 32)
                c = ' ';
        info.newer = true;
        break;
    }
    return info;
}

int NewerVersionAvailable(const char* path, const char* productKey, const char* mode) {
    if (!path || !productKey || !mode) return 0;
    UpdateInfo info = ReadUpdateInfo(path, productKey);
    if (!info.opened) {
        ShowMessage(kCaption, "Es sind keine Update-Informationen verfügbar", Icon::Information);
        return 0;
    }
    if (info.newer) {
        ShowMessage(kCaption,
                    !info.message.empty()
                        ? info.message
                        : "Es ist eine neuere Programmversion verfügbar. Neue Versionen erhalten "
                          "Sie über dieselbe\nBezugsquelle über die Sie auch diese Version "
                          "erhalten haben. Falls Sie dies tun wollen,\nbrechen Sie das Setup nun "
                          "ab.\nSie können eine neue Programmversion aber auch zu jedem späteren "
                          "Zeitpunkt installieren.",
                    Icon::Information);
    } else if (!EqualsNoCase(mode, "hide")) {
        ShowMessage(kCaption, "Es sind keine neueren Programmversionen erhältlich",
                    Icon::Information);
    }
    return 1;
}

}  // namespace kd::deploykit
