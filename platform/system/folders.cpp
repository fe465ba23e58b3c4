/*
 * Works out where files live from environment variables with fixed fallbacks, all machine paths
 * being prefixed by the root from KELDORA_MACHINE_ROOT. The runtime folder comes from
 * XDG_RUNTIME_DIR when that is absolute; otherwise a per-user folder in the temp folder is created
 * and checked, and RuntimeDir and RuntimeDirProblem both run that same check, one returning the
 * path and the other the reason for refusing it. MakeDirs creates parents recursively, and the
 * path helpers keep a single slash between parts.
 */
#include "platform/system/folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kd::sys {
namespace {

// An unset variable and an empty one are treated alike.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string();
}

// Keeps a lone "/": "///" gives "/", "/a//" gives "/a".
std::string StripTrailingSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// A relative value such as "cfg" is ignored, giving "$HOME/.config" for XDG_CONFIG_HOME.
std::string XdgOr(const char* var, const char* fallbackBelowHome) {
    std::string v = Env(var);
    // The XDG rules ignore relative paths in these variables.
    if (!v.empty() && v[0] == '/') return StripTrailingSlash(v);
    return JoinPath(HomeDir(), fallbackBelowHome);
}

// No session runtime folder (a service, a cron job): a folder per user in the temp folder.
std::string FallbackRuntimeDir() {
    return JoinPath(TempDir(), "keldora-runtime-" + std::to_string(getuid()));
}

std::string OwnerText(uid_t owner) {
    return "it belongs to user " + std::to_string(owner) + ", not to this user (" +
           std::to_string(geteuid()) + ")";
}

// Makes the fallback runtime folder when it is missing and says why it cannot be trusted, or
// nothing when it can. Its name is known in advance in a folder every user may write to, so
// another user may have made it first, to hold our locks or take our endpoint: only a real
// folder of this user that nobody else may enter will do.
std::string CheckFallbackRuntimeDir(const std::string& dir) {
    int err = 0;
    // The mode is still subject to the umask; EEXIST falls through to the checks below, so a
    // folder made earlier by anyone is inspected, not taken on trust.
    bool made = mkdir(dir.c_str(), 0700) == 0;
    if (!made) err = errno;
    std::string refused = "the runtime folder " + dir + " is refused: ";
    const std::string remedy = "; remove it or set XDG_RUNTIME_DIR to a private folder";
    if (!made && err != EEXIST) return refused + "cannot create it (" + std::strerror(err) + ")";
    // O_NOFOLLOW makes the open fail on a symbolic link and O_DIRECTORY on a non-folder; lstat
    // then tells which case it was.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        struct stat st {};
        // When lstat fails too, only the open error is reported.
        if (lstat(dir.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) return refused + "it is a symbolic link" + remedy;
            if (!S_ISDIR(st.st_mode)) return refused + "it is not a folder" + remedy;
            if (st.st_uid != geteuid()) return refused + OwnerText(st.st_uid) + remedy;
        }
        return refused + "cannot open it (" + std::strerror(err) + ")" + remedy;
    }
    struct stat st {};
    std::string why;
    // fstat on the opened descriptor checks the very folder that was opened, not whatever the name
    // points at by then.
    if (fstat(fd, &st) != 0) {
        why = std::string("cannot read its owner (") + std::strerror(errno) + ")";
    } else if (st.st_uid != geteuid()) {
        why = OwnerText(st.st_uid);
    } else {
        // A folder this call made may have lost bits to the umask; nobody else could enter it.
        if (made && (st.st_mode & 07777) != 0700 && fchmod(fd, 0700) == 0) st.st_mode = 0700;
        // Only exactly 0700 passes; a folder that already existed with 0755 is refused with "it
        // has mode 0755, not 0700" rather than changed.
        if ((st.st_mode & 07777) != 0700) {
            char mode[16];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            why = std::string("it has mode ") + mode + ", not 0700";
        }
    }
    close(fd);
    // An empty result means the folder passed every check.
    return why.empty() ? why : refused + why + remedy;
}

}  // namespace

// ("a/", "/b") and ("a", "b") both give "a/b"; an empty part returns the other unchanged.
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
    // With root "/", "etc" becomes "/etc"; with root "/sandbox", "/etc" becomes "/sandbox/etc".
    if (root == "/") return path.empty() || path[0] != '/' ? "/" + path : path;
    return JoinPath(root, path);
}

std::string HomeDir() {
    std::string h = Env("HOME");
    if (!h.empty()) return StripTrailingSlash(h);
    struct passwd pw {};
    struct passwd* result = nullptr;
    // A password entry that does not fit the buffer makes getpwuid_r fail, and the result is then
    // "/".
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
        return StripTrailingSlash(result->pw_dir);
    return "/";
}

std::string UserConfigHome() {
    return XdgOr("XDG_CONFIG_HOME", ".config");
}
std::string UserDataHome() {
    return XdgOr("XDG_DATA_HOME", ".local/share");
}
std::string UserStateHome() {
    return XdgOr("XDG_STATE_HOME", ".local/state");
}

std::string TempDir() {
    std::string t = Env("TMPDIR");
    return t.empty() ? std::string("/tmp") : StripTrailingSlash(t);
}

std::string RuntimeDir() {
    std::string r = Env("XDG_RUNTIME_DIR");
    if (!r.empty() && r[0] == '/') return StripTrailingSlash(r);
    std::string dir = FallbackRuntimeDir();
    // The reason is dropped here; RuntimeDirProblem repeats the check to produce it, and each call
    // may create the folder.
    if (!CheckFallbackRuntimeDir(dir).empty()) {
        errno = EACCES;
        return {};
    }
    return dir;
}

std::string RuntimeDirProblem() {
    std::string r = Env("XDG_RUNTIME_DIR");
    if (!r.empty() && r[0] == '/') return {};
    return CheckFallbackRuntimeDir(FallbackRuntimeDir());
}

std::string MachineDataDir() {
    return MachinePath("/var/lib");
}
std::string PublicDocumentsDir() {
    return MachinePath("/var/spool");
}

std::string ProgramPath() {
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    // readlink does not add a terminating NUL, so the length it returns is used.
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
    // The prefix goes after a leading slash: prefix "t1_" turns "/sp_shared" into "/t1_sp_shared"
    // and "sp" into "t1_sp".
    if (!base.empty() && base[0] == '/') return "/" + prefix + base.substr(1);
    return prefix + base;
}

bool MakeDirs(const std::string& path, unsigned mode) {
    if (path.empty()) {
        errno = EINVAL;
        return false;
    }
    struct stat st {};
    // stat follows links, so a link to a folder counts as an existing folder.
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    // The search starts before the last character so a trailing slash is skipped: "/a/b/" gives
    // parent "/a". A slash at 0 means the parent is "/", which is not created.
    auto slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
    if (slash != std::string::npos && slash > 0) {
        if (!MakeDirs(path.substr(0, slash), mode)) return false;
    }
    // EEXIST covers another process creating the folder at the same moment; the second stat
    // confirms it is a folder.
    if (mkdir(path.c_str(), mode) == 0 || errno == EEXIST) {
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    return false;
}

}  // namespace kd::sys
