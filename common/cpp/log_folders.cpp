// Where the log lives: the machine's log folder (processes of root) or the user's own one, else
// "<program folder>/log/", else the temporary folder as the last resort. Each is used only when
// nobody but the writer can change it; when none is, the log has no folder and its lines go to
// standard error (see log.cpp).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/cpp/log.h"
#include "common/cpp/log_file.h"
#include "common/cpp/log_internal.h"
#include "common/cpp/textutil.h"
#include "platform/system/folders.h"

namespace {

bool CopyOut(const std::string& text, char* buf, size_t size) {
    // A cut path would name another file: refuse instead.
    if (!buf || text.size() >= size) {
        errno = ENAMETOOLONG;
        if (buf && size) buf[0] = '\0';
        return false;
    }
    StrCopy(buf, size, text);
    return true;
}

std::string WithSlash(std::string p) {
    if (p.empty() || p.back() != '/') p += '/';
    return p;
}

std::string FolderOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string DefaultLogName() {
    std::string module = kd::logging::ModulePath();
    std::string name =
        module.substr(module.rfind('/') == std::string::npos ? 0 : module.rfind('/') + 1);
    if (name.empty()) name = "keldora";
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name + ".log";
}

}  // namespace

bool GetDataFolder(char* buf, size_t size, uint32_t mode) {
    try {
        if (mode == 0) mode = GetLogMode();
        std::string base = mode == LogUser ? kd::sys::UserDataHome() : kd::sys::MachineDataDir();
        std::string dir = kd::sys::JoinPath(base, "KELDORA");
        if (base.empty() || !kd::sys::MakeDirs(dir)) {
            if (buf && size) buf[0] = '\0';
            return false;
        }
        return CopyOut(WithSlash(dir), buf, size);
    } catch (...) {
        return false;
    }
}

bool GetLogFolder(char* buf, size_t size) {
    try {
        std::string folder, problem;
        if (kd::logging::FindLogFolder(folder, problem)) return CopyOut(folder, buf, size);
        if (buf && size) buf[0] = '\0';
        return false;
    } catch (...) {
        return false;
    }
}

namespace kd::logging {

std::string MachineLogFolder() {
    return kd::sys::MachinePath("/var/log/keldora");
}

bool FindLogFolder(std::string& folder, std::string& problem) {
    struct Candidate {
        std::string path;
        unsigned mode;
    };
    std::vector<Candidate> candidates;
    const std::string userLog = [] {
        std::string base = kd::sys::UserDataHome();
        return base.empty() ? base : kd::sys::JoinPath(base, "KELDORA/log");
    }();
    if (GetLogMode() == LogUser) {
        candidates.push_back({userLog, 0700});
    } else {
        // Root's folder: other users read nothing in it and can put nothing there. A process of
        // another user cannot write it and keeps its log in that user's own folder instead.
        candidates.push_back({MachineLogFolder(), 0755});
        if (geteuid() != 0) candidates.push_back({userLog, 0700});
    }
    candidates.push_back({kd::sys::JoinPath(FolderOf(ModulePath()), "log"), 0755});
    candidates.push_back({kd::sys::TempDir(), 0700});
    problem.clear();
    for (const Candidate& c : candidates) {
        if (c.path.empty()) continue;
        std::string why;
        if (MakeLogFolder(c.path, c.mode, &why)) {
            folder = WithSlash(c.path);
            return true;
        }
        if (problem.empty()) problem = "log folder '" + c.path + "' refused: " + why;
    }
    return false;
}

}  // namespace kd::logging

bool GetLogFilePath(char* buf, size_t size, const char* name) {
    try {
        char folder[4096];
        if (!GetLogFolder(folder, sizeof folder)) {
            if (buf && size) buf[0] = '\0';
            return false;
        }
        return CopyOut(std::string(folder) + (name ? std::string(name) : DefaultLogName()), buf,
                       size);
    } catch (...) {
        return false;
    }
}
