// Where the log lives: "<data folder>/log/", else "<program folder>/log/", else the temporary
// folder as the last resort.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/cpp/log.h"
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

bool IsDir(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The machine-wide log folder is shared by services and every user's processes, as the common
// application data folder is: anyone may add a file, only its owner may remove or rename it.
bool MakeSharedDir(const std::string& path) {
    if (IsDir(path)) return true;
    if (mkdir(path.c_str(), 01777) == 0) {
        chmod(path.c_str(), 01777);  // the umask must not take the sharing away
        return true;
    }
    return errno == EEXIST && IsDir(path);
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
        char data[4096];
        if (GetDataFolder(data, sizeof data, 0)) {
            std::string dir = std::string(data) + "log";
            // A user's log folder is the user's alone; the machine-wide one is shared.
            bool made = GetLogMode() == LogUser ? kd::sys::MakeDirs(dir, 0700) : MakeSharedDir(dir);
            if (made) return CopyOut(WithSlash(dir), buf, size);
        }
        std::string beside = kd::sys::JoinPath(FolderOf(kd::logging::ModulePath()), "log");
        if (kd::sys::MakeDirs(beside)) return CopyOut(WithSlash(beside), buf, size);
        return CopyOut(WithSlash(kd::sys::TempDir()), buf, size);
    } catch (...) {
        return false;
    }
}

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
