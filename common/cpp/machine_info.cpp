// The lines that describe the machine in the log and in crash reports, and the user's name.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "common/cpp/log.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"
#include "platform/system/files.h"
#include "platform/system/folders.h"

namespace {

// With this many processors the description is no longer worth a line (and the count would no
// longer fit the layout the readers of crash reports know).
constexpr int kMaxProcessors = 64;
constexpr size_t kMaxUserName = 127;

// The bare text to the stream or, without one, the log line; the bare text also to the buffer.
void Emit(std::FILE* stream, char* buf, size_t size, const std::string& bare,
          const std::string& logged) {
    if (stream)
        std::fprintf(stream, "%s\n", bare.c_str());
    else
        LogPrintf("%s", logged.c_str());
    if (buf && size) StrCopy(buf, size, bare);
}

std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

bool HasWord(std::string_view list, std::string_view word) {
    size_t pos = 0;
    while ((pos = list.find(word, pos)) != std::string_view::npos) {
        bool startOk = pos == 0 || list[pos - 1] == ' ' || list[pos - 1] == '\t';
        size_t end = pos + word.size();
        bool endOk = end == list.size() || list[end] == ' ' || list[end] == '\t';
        if (startOk && endOk) return true;
        pos = end;
    }
    return false;
}

// "CPU: ..." from the text of a cpuinfo file; empty when there is nothing to tell.
std::string CpuText(std::string_view cpuinfo) {
    int processors = 0, names = 0;
    bool virtualized = false;
    std::string name;
    for (std::string_view line : Lines(cpuinfo)) {
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = Trim(line.substr(0, colon));
        std::string_view value = Trim(line.substr(colon + 1));
        if (key == "processor") {
            ++processors;
        } else if (key == "model name") {
            ++names;
            name.assign(value);  // the last one read names them all
        } else if (key == "flags") {
            virtualized = virtualized || HasWord(value, "hypervisor");
        }
    }
    int count = processors ? processors : names;
    if (name.empty() || count == 0 || count >= kMaxProcessors) return {};
    std::string text = count == 1 ? StrFormat("CPU: %s", name.c_str())
                                  : StrFormat("CPU: %d x %s", count, name.c_str());
    if (virtualized) text += " (virtualized)";
    return text;
}

// The value of `key` in an os-release file: KEY=VALUE lines, the value possibly quoted in the
// manner of the shell.
std::string OsReleaseValue(std::string_view text, std::string_view key) {
    for (std::string_view line : Lines(text)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos || Trim(line.substr(0, eq)) != key) continue;
        std::string_view raw = Trim(line.substr(eq + 1));
        std::string value;
        if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
            char quote = raw[0];
            for (size_t i = 1; i < raw.size() && raw[i] != quote; ++i) {
                if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
                value += raw[i];
            }
        } else {
            value.assign(raw);
        }
        return std::string(Trim(value));
    }
    return {};
}

std::string OsName() {
    std::string text;
    // Distributions put the file in /etc and may leave only the vendor copy in /usr/lib.
    if (!kd::sys::ReadWholeFile(kd::sys::MachinePath("/etc/os-release"), text, 64 * 1024) &&
        !kd::sys::ReadWholeFile(kd::sys::MachinePath("/usr/lib/os-release"), text, 64 * 1024))
        return {};
    std::string name = OsReleaseValue(text, "PRETTY_NAME");
    if (name.empty()) name = OsReleaseValue(text, "NAME");
    return name;
}

std::string HostName() {
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0) return {};
    return host;
}

std::string UserName() {
    uid_t uid = geteuid();
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    for (int tries = 0; tries < 4; ++tries) {
        int rc = getpwuid_r(uid, &pw, scratch.data(), scratch.size(), &found);
        if (rc != ERANGE) break;
        scratch.resize(scratch.size() * 4);
    }
    // Containers often run users the user database does not know; their number still says who.
    std::string name = found && pw.pw_name && *pw.pw_name ? pw.pw_name : std::to_string(uid);
    return name.substr(0, Utf8PrefixLength(name, kMaxUserName));
}

}  // namespace

bool LogCpuLineFrom(const char* cpuinfoPath, std::FILE* stream, char* buf, size_t size) {
    std::string cpuinfo;
    if (!cpuinfoPath || !kd::sys::ReadWholeFile(cpuinfoPath, cpuinfo, 4u << 20)) return false;
    std::string text = CpuText(cpuinfo);
    if (text.empty()) return false;
    Emit(stream, buf, size, text, text);
    return true;
}

bool LogCpuLine(std::FILE* stream, char* buf, size_t size) {
    return LogCpuLineFrom("/proc/cpuinfo", stream, buf, size);
}

bool LogOsLine(std::FILE* stream, char* buf, size_t size) {
    std::string name = OsName();
    if (name.empty()) return false;
    Emit(stream, buf, size, name, "running on " + name);
    return true;
}

bool LogUserLine(std::FILE* stream, char* buf, size_t size) {
    std::string who = HostName() + "\\" + UserName();
    Emit(stream, buf, size, "User: " + who, "logged in as " + who);
    return true;
}

bool HostAndUserName(char* buf, size_t size) {
    if (!buf || size == 0) {
        errno = EINVAL;
        return false;
    }
    buf[0] = '\0';
    std::string who = HostName() + "\\" + UserName();
    if (who.size() >= size) {
        errno = ERANGE;
        return false;
    }
    StrCopy(buf, size, who);
    return true;
}
