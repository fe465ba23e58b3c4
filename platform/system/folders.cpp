#include "platform/system/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kd::sys {
namespace {

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string();
}

std::string StripTrailingSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

std::string XdgOr(const char* var, const char* fallbackBelowHome) {
    std::string v = Env(var);
    // The XDG rules ignore relative paths in these variables.
    if (!v.empty() && v[0] == '/') return StripTrailingSlash(v);
    return JoinPath(HomeDir(), fallbackBelowHome);
}

}  // namespace

std::string JoinPath(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    bool aSlash = a.back() == '/';
    bool bSlash = b.front() == '/';
    if (aSlash && bSlash) return a + b.substr(1);
    if (aSlash || bSlash) return a + b;
    return a + "/" + b;
}

std::string MachineRoot() {
    std::string r = Env("KELDORA_MACHINE_ROOT");
    if (r.empty()) return "/";
    return StripTrailingSlash(r);
}

std::string MachinePath(const std::string& path) {
    std::string root = MachineRoot();
    if (root == "/") return path.empty() || path[0] != '/' ? "/" + path : path;
    return JoinPath(root, path);
}

std::string HomeDir() {
    std::string h = Env("HOME");
    if (!h.empty()) return StripTrailingSlash(h);
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
        result->pw_dir)
        return StripTrailingSlash(result->pw_dir);
    return "/";
}

std::string UserConfigHome() { return XdgOr("XDG_CONFIG_HOME", ".config"); }
std::string UserDataHome() { return XdgOr("XDG_DATA_HOME", ".local/share"); }
std::string UserStateHome() { return XdgOr("XDG_STATE_HOME", ".local/state"); }

std::string TempDir() {
    std::string t = Env("TMPDIR");
    return t.empty() ? std::string("/tmp") : StripTrailingSlash(t);
}

std::string RuntimeDir() {
    std::string r = Env("XDG_RUNTIME_DIR");
    if (!r.empty() && r[0] == '/') return StripTrailingSlash(r);
    // No session runtime folder (a service, a cron job): a private one per user in the temp folder.
    std::string dir = JoinPath(TempDir(), "keldora-runtime-" + std::to_string(getuid()));
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return TempDir();
    return dir;
}

std::string MachineDataDir() { return MachinePath("/var/lib"); }
std::string PublicDocumentsDir() { return MachinePath("/var/spool"); }

std::string ProgramPath() {
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    return std::string(buf.data(), static_cast<size_t>(n));
}

std::string ProgramFolder() {
    std::string p = ProgramPath();
    auto slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : p.substr(0, slash);
}

std::string ObjectName(const std::string& base) {
    std::string prefix = Env("KELDORA_OBJECT_PREFIX");
    if (!base.empty() && base[0] == '/') return "/" + prefix + base.substr(1);
    return prefix + base;
}

bool MakeDirs(const std::string& path, unsigned mode) {
    if (path.empty()) {
        errno = EINVAL;
        return false;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    auto slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
    if (slash != std::string::npos && slash > 0) {
        if (!MakeDirs(path.substr(0, slash), mode)) return false;
    }
    if (mkdir(path.c_str(), mode) == 0 || errno == EEXIST) {
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    return false;
}

}  // namespace kd::sys
