#include "client/spool/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/cpp/textutil.h"
#include "common/cpp/timetext.h"
#include "platform/system/files.h"
#include "platform/system/folders.h"

namespace kd::spool {
namespace {

constexpr int kMaxNameTries = 1000;

std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The path as the trash info file writes it: every byte outside the unreserved set and "/"
// percent-encoded.
std::string EncodePath(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string Absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return path;
    return kd::sys::JoinPath(cwd, path);
}

// The mount point holding `path`: the highest folder above it on the same device.
std::string MountPointOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {};
    std::string dir = FolderOf(path);
    for (int depth = 0; depth < 256 && dir != "/"; ++depth) {
        std::string up = FolderOf(dir);
        struct stat ust {};
        if (stat(up.c_str(), &ust) != 0 || ust.st_dev != st.st_dev) return dir;
        dir = up;
    }
    return "/";
}

// Puts `path` into the trash at `trash`; the info file names it as `recorded`.
bool MoveInto(const std::string& trash, const std::string& path, const std::string& recorded) {
    const std::string files = kd::sys::JoinPath(trash, "files");
    const std::string info = kd::sys::JoinPath(trash, "info");
    if (!kd::sys::MakeDirs(files, 0700) || !kd::sys::MakeDirs(info, 0700)) return false;
    char date[64];
    FormatTime(0, date, sizeof date, "%Y-%m-%dT%H:%M:%S");
    const std::string base = BaseName(path);
    for (int i = 1; i <= kMaxNameTries; ++i) {
        std::string name = i == 1 ? base : base + "." + std::to_string(i);
        std::string infoPath = kd::sys::JoinPath(info, name + ".trashinfo");
        // The info file reserves the name: created exclusively, before the file moves.
        int fd = open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        std::string text =
            "[Trash Info]\nPath=" + EncodePath(recorded) + "\nDeletionDate=" + date + "\n";
        bool ok = kd::sys::WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
        int e = errno;
        close(fd);
        std::string target = kd::sys::JoinPath(files, name);
        if (ok && access(target.c_str(), F_OK) == 0) {  // a leftover without its info file
            unlink(infoPath.c_str());
            continue;
        }
        if (ok && rename(path.c_str(), target.c_str()) == 0) return true;
        if (ok) e = errno;
        unlink(infoPath.c_str());
        errno = e;
        return false;
    }
    errno = EEXIST;
    return false;
}

}  // namespace

std::string HomeTrash() {
    return kd::sys::JoinPath(kd::sys::UserDataHome(), "Trash");
}

bool MoveToTrash(const std::string& rawPath) {
    const std::string path = Absolute(rawPath);
    if (MoveInto(HomeTrash(), path, path)) return true;
    if (errno != EXDEV) return false;
    // Another file system: its own trash at the top, with the path relative to it.
    std::string top = MountPointOf(path);
    if (top.empty()) return false;
    std::string trash = kd::sys::JoinPath(top, ".Trash-" + std::to_string(getuid()));
    std::string relative = top == "/" ? path.substr(1) : path.substr(top.size() + 1);
    return MoveInto(trash, path, relative);
}

}  // namespace kd::spool
