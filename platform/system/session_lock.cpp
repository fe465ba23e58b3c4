#include "platform/system/session_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system/folders.h"

namespace kd::sys {

std::string SessionLock::PathOf(const std::string& name) {
    std::string dir = RuntimeDir();
    if (dir.empty()) return {};  // no trusted folder: no lock, never one in the current folder
    return JoinPath(dir, ObjectName(name) + ".lock");
}

namespace {

// The whole file, as one lock.
struct flock WholeFile(short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fl;
}

}  // namespace

std::optional<SessionLock> SessionLock::Acquire(const std::string& name, std::string* failedCall) {
    std::string path = PathOf(name);
    if (path.empty()) {
        if (failedCall) *failedCall = "runtime folder (XDG_RUNTIME_DIR) for " + name;
        return std::nullopt;  // errno says why
    }
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (failedCall) *failedCall = "open(" + path + ")";
        return std::nullopt;
    }
    struct flock fl = WholeFile(F_WRLCK);
    int rc;
    while ((rc = fcntl(fd, F_OFD_SETLK, &fl)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        // Held elsewhere: the kernel says EAGAIN or EACCES; callers know it as EWOULDBLOCK.
        int e = errno == EACCES || errno == EAGAIN ? EWOULDBLOCK : errno;
        if (failedCall) *failedCall = "fcntl(F_OFD_SETLK, " + path + ")";
        close(fd);
        errno = e;
        return std::nullopt;
    }
    return SessionLock(fd);
}

bool SessionLock::IsHeld(const std::string& name) {
    std::string path = PathOf(name);
    if (path.empty()) return false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;  // never created: nobody holds it
    // Only asks the kernel whether a lock would conflict; taking one here, however briefly,
    // would make a start that takes the lock at that moment believe another instance runs.
    struct flock fl = WholeFile(F_WRLCK);
    bool held = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    close(fd);
    return held;
}

SessionLock::SessionLock(SessionLock&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

SessionLock& SessionLock::operator=(SessionLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

SessionLock::~SessionLock() {
    if (fd_ >= 0) close(fd_);
}

void SessionLock::HoldForProcessLifetime() {
    fd_ = -1;
}

}  // namespace kd::sys
