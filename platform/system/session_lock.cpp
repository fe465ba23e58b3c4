#include "platform/system/session_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system/folders.h"

namespace kd::sys {

std::string SessionLock::PathOf(const std::string& name) {
    return JoinPath(RuntimeDir(), ObjectName(name) + ".lock");
}

std::optional<SessionLock> SessionLock::Acquire(const std::string& name) {
    std::string path = PathOf(name);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return std::nullopt;
    }
    return SessionLock(fd);
}

bool SessionLock::IsHeld(const std::string& name) {
    std::string path = PathOf(name);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;  // never created: nobody holds it
    bool held = false;
    if (flock(fd, LOCK_SH | LOCK_NB) != 0)
        held = errno == EWOULDBLOCK;
    else
        flock(fd, LOCK_UN);
    close(fd);
    return held;
}

SessionLock::SessionLock(SessionLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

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

void SessionLock::HoldForProcessLifetime() { fd_ = -1; }

}  // namespace kd::sys
