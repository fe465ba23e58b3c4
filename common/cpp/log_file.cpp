#include "common/cpp/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/cpp/textutil.h"
#include "platform/system/folders.h"

namespace {

bool Refuse(int fd, int err, std::string* why, const std::string& text) {
    if (fd >= 0) close(fd);
    if (why) *why = text;
    errno = err;
    return false;
}

// What a failed open says, for the report.
std::string OpenFailure(int err) {
    switch (err) {
        case ELOOP:
            return "a symbolic link";
        case ENXIO:
            return "a FIFO or a device without a counterpart";
        default:
            return std::strerror(err);
    }
}

// Whether the object behind `fd` may take this process's log lines. Closes `fd` when not.
bool Trusted(int fd, const struct stat& st, bool folder, std::string* why) {
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return Refuse(fd, folder ? ENOTDIR : EINVAL, why,
                      folder ? "not a folder" : "not a regular file");
    if (st.st_uid != geteuid())
        return Refuse(fd, EPERM, why,
                      StrFormat("owned by uid %u, not by uid %u", static_cast<unsigned>(st.st_uid),
                                static_cast<unsigned>(geteuid())));
    if ((st.st_mode & 022) != 0)
        return Refuse(
            fd, EPERM, why,
            StrFormat("writable by others (mode %04o)", static_cast<unsigned>(st.st_mode & 07777)));
    if (!folder && st.st_nlink != 1)
        return Refuse(fd, EMLINK, why,
                      StrFormat("a file with %lu names", static_cast<unsigned long>(st.st_nlink)));
    return true;
}

std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

namespace kd::logging {

unsigned LogFileModeFor(const std::string& path) {
    const std::string machineLog = MachineLogFolder() + "/";
    return path.compare(0, machineLog.size(), machineLog) == 0 ? 0640 : 0600;
}

int OpenLogFile(const std::string& path, unsigned mode, std::string* why) {
    // Non-blocking: opening a FIFO for writing would otherwise wait for a reader, and a device
    // could wait for anything.
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
    int fd = -1;
    bool created = false;
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        fd = open(path.c_str(), flags);
        if (fd >= 0 || errno != ENOENT) break;
        fd = open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
        created = fd >= 0;
        if (fd < 0 && errno != EEXIST) break;  // EEXIST: another process made it just now
    }
    if (fd < 0) {
        int err = errno;
        Refuse(-1, err, why, OpenFailure(err));
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        int err = errno;
        Refuse(fd, err, why, std::strerror(err));
        return -1;
    }
    if (!Trusted(fd, st, false, why)) return -1;
    // The umask must not widen a new log, and a log that others could read (an earlier version's
    // or an administrator's copy) is closed to them.
    const unsigned wanted = (created ? mode : (st.st_mode & mode)) & 0777;
    if ((st.st_mode & 0777) != wanted && fchmod(fd, wanted) != 0) {
        int err = errno;
        Refuse(fd, err, why, StrFormat("its mode cannot be set: %s", std::strerror(err)));
        return -1;
    }
    return fd;
}

bool MakeLogFolder(const std::string& folder, unsigned mode, std::string* why) {
    const std::string path = WithoutTrailingSlash(folder);
    if (path.empty()) return Refuse(-1, ENOENT, why, "no folder");
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !kd::sys::MakeDirs(path.substr(0, slash))) {
        int err = errno;
        return Refuse(-1, err, why, StrFormat("its parent cannot be made: %s", std::strerror(err)));
    }
    const bool made = mkdir(path.c_str(), mode) == 0;
    if (!made && errno != EEXIST) {
        int err = errno;
        return Refuse(-1, err, why, std::strerror(err));
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        return Refuse(-1, err, why,
                      err == ELOOP || err == ENOTDIR ? "not a folder" : std::strerror(err));
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        int err = errno;
        return Refuse(fd, err, why, std::strerror(err));
    }
    // Made just now by us: the umask must not decide who reads the logs.
    if (made && st.st_uid == geteuid() && fchmod(fd, mode & 0777) == 0)
        st.st_mode = (st.st_mode & ~07777u) | (mode & 0777);
    if (!Trusted(fd, st, true, why)) return false;
    close(fd);
    return true;
}

}  // namespace kd::logging
