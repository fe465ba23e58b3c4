#include "client/app/tel_links.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/text/control.h"
#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "common/cpp/sysutil.h"
#include "platform/registry/registry.h"
#include "platform/system/files.h"
#include "platform/system/folders.h"

namespace kd::client {
namespace {

constexpr const char kSection[] = "[Default Applications]";

// An argument of an Exec line. A plain path stays bare: simple launchers (xdg-open without a
// desktop environment) take the first word as it stands and cannot find a quoted program. Any
// other one goes in double quotes, with the characters the desktop entry format reserves inside
// quotes escaped, and "%" doubled so it is no field code.
std::string ExecQuote(const std::string& arg) {
    static constexpr char kPlain[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+,:@";
    if (!arg.empty() && arg.find_first_not_of(kPlain) == std::string::npos) return arg;
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            out += "\\\\";  // the string escape of the file, then the quoting escape
            out += c == '\\' ? "\\\\" : std::string(1, c);
            continue;
        }
        if (c == '%') {
            out += "%%";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

std::string Join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// The desktop reads these files leniently: blanks around a line and the CR of a CRLF line end do
// not count. We read them the same way, or a line the desktop honours would slip past us.
std::string_view Stripped(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
        line.remove_suffix(1);
    return line;
}

bool IsSection(const std::string& line) {
    const std::string_view s = Stripped(line);
    return !s.empty() && s.front() == '[';
}

bool IsDefaultsSection(const std::string& line) {
    return Stripped(line) == kSection;
}

// The value of a line for x-scheme-handler/tel; false for a line of any other key.
bool TelValue(const std::string& line, std::string_view& value) {
    std::string_view s = Stripped(line);
    const std::string_view key = kTelMimeType;
    if (s.substr(0, key.size()) != key) return false;
    s.remove_prefix(key.size());
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    if (s.empty() || s.front() != '=') return false;
    value = s.substr(1);
    return true;
}

// The desktop entries a value lists, in order.
std::vector<std::string> Items(std::string_view value) {
    std::vector<std::string> items;
    while (!value.empty()) {
        const size_t end = value.find(';');
        const std::string_view item = Stripped(value.substr(0, end));
        if (!item.empty()) items.emplace_back(item);
        if (end == std::string_view::npos) break;
        value.remove_prefix(end + 1);
    }
    return items;
}

bool WriteText(const std::string& path, const std::string& text, const char* what) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && !kd::sys::MakeDirs(path.substr(0, slash))) {
        LogSystemError(what, static_cast<uint32_t>(errno));
        return false;
    }
    if (!kd::sys::WriteFileAtomic(path, text, 0644)) {
        LogSystemError(what, static_cast<uint32_t>(errno));
        return false;
    }
    return true;
}

}  // namespace

std::string PackagedTelDesktopEntryPath() {
    return kd::sys::JoinPath(kd::sys::MachinePath("/usr/share/applications"),
                             kPackagedTelDesktopFile);
}

std::string TelDesktopEntryPath() {
    if (geteuid() == 0)
        return kd::sys::JoinPath(kd::sys::MachinePath("/usr/local/share/applications"),
                                 kTelDesktopFile);
    return kd::sys::JoinPath(kd::sys::JoinPath(kd::sys::UserDataHome(), "applications"),
                             kTelDesktopFile);
}

std::string TelMimeAppsPath() {
    if (geteuid() == 0) return kd::sys::MachinePath("/usr/local/share/applications/mimeapps.list");
    return kd::sys::JoinPath(kd::sys::UserConfigHome(), "mimeapps.list");
}

std::string TelDesktopEntry(const std::string& programPath) {
    if (programPath.empty() || kd::text::HasControlCharacter(programPath)) return {};
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=ZORV-Client\n"
           "Comment=Anruf über den KELDORA-Server\n"
           "Exec=" +
           ExecQuote(programPath) +
           " -url %u\n"
           "MimeType=x-scheme-handler/tel;\n"
           "NoDisplay=true\n"
           "Terminal=false\n";
}

std::string SetTelDefault(const std::string& text) {
    std::vector<std::string> lines = Lines(text);
    const std::string entry = std::string(kTelMimeType) + "=" + kTelDesktopFile + ";";
    // The desktop merges every section of defaults and takes the last line of a key, so ours
    // takes the place of that line, or else follows the head of the last such section.
    long head = -1, last = -1;
    bool inDefaults = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view value;
        if (IsSection(lines[i])) {
            inDefaults = IsDefaultsSection(lines[i]);
            if (inDefaults) head = static_cast<long>(i);
        } else if (inDefaults && TelValue(lines[i], value)) {
            last = static_cast<long>(i);
        }
    }
    if (last >= 0) {
        lines[static_cast<size_t>(last)] = entry;
    } else if (head >= 0) {
        lines.insert(lines.begin() + head + 1, entry);
    } else {
        if (!lines.empty() && !lines.back().empty()) lines.push_back("");
        lines.push_back(kSection);
        lines.push_back(entry);
    }
    return Join(lines);
}

std::string RemoveTelDefault(const std::string& text) {
    std::vector<std::string> out;
    bool inDefaults = false;
    for (std::string& l : Lines(text)) {
        std::string_view value;
        if (IsSection(l)) {
            inDefaults = IsDefaultsSection(l);
        } else if (inDefaults && TelValue(l, value)) {
            // Only our entry goes: other programs listed beside it stay, in their order.
            std::vector<std::string> items = Items(value);
            const size_t before = items.size();
            std::erase(items, std::string(kTelDesktopFile));
            if (items.size() != before) {
                if (items.empty()) continue;
                std::string line = l.substr(0, l.find('=') + 1);
                for (const std::string& item : items) line += item + ";";
                if (l.back() == '\r') line += '\r';
                l = line;
            }
        }
        out.push_back(std::move(l));
    }
    return Join(out);
}

bool RegisterTelProtocol(const std::string& programPath) {
    using kd::reg::Root;
    bool ok = true;
    const std::string quoted = "\"" + programPath + "\"";
    ok &= kd::reg::SetValue(Root::ClassesRoot, "tel",
                            kd::reg::StringValue("", "URL:TEL (Telephonie-Protokoll)"));
    ok &= kd::reg::SetValue(Root::ClassesRoot, "tel", kd::reg::StringValue("URL Protocol", ""));
    ok &= kd::reg::SetValue(Root::ClassesRoot, "tel", kd::reg::DwordValue("EditFlags", 2));
    ok &= kd::reg::SetValue(Root::ClassesRoot, "tel\\DefaultIcon",
                            kd::reg::StringValue("", quoted + ",0"));
    ok &= kd::reg::SetValue(Root::ClassesRoot, "tel\\shell\\open\\command",
                            kd::reg::StringValue("", quoted + " -url \"%1\""));
    if (!ok) LogSystemError("RegisterTelProtocol", static_cast<uint32_t>(errno));

    const std::string packaged = PackagedTelDesktopEntryPath();
    if (geteuid() == 0 && access(packaged.c_str(), F_OK) == 0) {
        LogPrintf("tel: links go through the package's desktop entry %s", packaged.c_str());
        return ok;
    }
    const std::string entry = TelDesktopEntry(programPath);
    if (entry.empty()) {
        LogPrintf("error: no desktop entry for the program path");
        return false;
    }
    ok &= WriteText(TelDesktopEntryPath(), entry, "write desktop entry");
    const std::string mimeapps = TelMimeAppsPath();
    std::string text;
    if (!kd::sys::ReadWholeFile(mimeapps, text, 1u << 20) && errno != ENOENT) {
        LogSystemError("read mimeapps.list", static_cast<uint32_t>(errno));
        return false;
    }
    ok &= WriteText(mimeapps, SetTelDefault(text), "write mimeapps.list");
    return ok;
}

void UnregisterTelProtocol() {
    if (!kd::reg::DeleteTree(kd::reg::Root::ClassesRoot, "tel") && errno != ENOENT)
        LogSystemError("UnregisterTelProtocol", static_cast<uint32_t>(errno));
    if (unlink(TelDesktopEntryPath().c_str()) != 0 && errno != ENOENT)
        LogSystemError("remove desktop entry", static_cast<uint32_t>(errno));
    const std::string mimeapps = TelMimeAppsPath();
    std::string text;
    if (kd::sys::ReadWholeFile(mimeapps, text, 1u << 20)) {
        const std::string changed = RemoveTelDefault(text);
        if (changed != text) WriteText(mimeapps, changed, "write mimeapps.list");
    }
}

}  // namespace kd::client
