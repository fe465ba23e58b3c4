#include "client/app/tel_links.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "common/cpp/sysutil.h"
#include "platform/registry/registry.h"
#include "platform/system/files.h"
#include "platform/system/folders.h"

namespace kd::client {
namespace {

constexpr const char kSection[] = "[Default Applications]";

bool HasControl(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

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

bool IsSection(const std::string& line) {
    return !line.empty() && line[0] == '[';
}

bool IsTelKey(const std::string& line) {
    const std::string key = kTelMimeType;
    if (line.compare(0, key.size(), key) != 0) return false;
    size_t p = key.size();
    while (p < line.size() && line[p] == ' ') ++p;
    return p < line.size() && line[p] == '=';
}

bool PointsToUs(const std::string& line) {
    return line.find(kTelDesktopFile) != std::string::npos;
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
    if (programPath.empty() || HasControl(programPath)) return {};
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
    int section = -1;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == kSection) section = static_cast<int>(i);
    if (section < 0) {
        if (!lines.empty() && !lines.back().empty()) lines.push_back("");
        lines.push_back(kSection);
        lines.push_back(entry);
        return Join(lines);
    }
    size_t i = static_cast<size_t>(section) + 1;
    for (; i < lines.size() && !IsSection(lines[i]); ++i) {
        if (IsTelKey(lines[i])) {
            lines[i] = entry;
            return Join(lines);
        }
    }
    lines.insert(lines.begin() + static_cast<long>(section) + 1, entry);
    return Join(lines);
}

std::string RemoveTelDefault(const std::string& text) {
    std::vector<std::string> lines = Lines(text);
    std::vector<std::string> out;
    bool inDefaults = false;
    for (const auto& l : lines) {
        if (IsSection(l)) inDefaults = l == kSection;
        if (inDefaults && IsTelKey(l) && PointsToUs(l)) continue;
        out.push_back(l);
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
