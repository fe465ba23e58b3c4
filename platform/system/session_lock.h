// Named mutexes of the logon session: a lock file in the runtime folder held with an open file
// description lock (fcntl F_OFD_SETLK) for as long as the process (or the SessionLock object)
// lives. A crashed process leaves no stale lock, because the kernel drops the lock with the last
// descriptor. These locks, unlike flock, can be tested for without taking them.
#pragma once

#include <optional>
#include <string>

namespace kd::sys {

class SessionLock {
  public:
    // Takes the lock `name` (for example "MutexNoLog"); nothing when another live process holds
    // it or the lock file cannot be made (errno tells which: EWOULDBLOCK means held elsewhere,
    // EACCES that there is no runtime folder this process may trust). On any failure but
    // EWOULDBLOCK, `failedCall` (when given) names what failed for the log, such as
    // "open(/run/user/1000/zorv_provider_mutex.lock)".
    static std::optional<SessionLock> Acquire(const std::string& name,
                                              std::string* failedCall = nullptr);
    // True while some process holds the lock `name`. Never creates it and never takes it, so a
    // concurrent Acquire is not disturbed.
    static bool IsHeld(const std::string& name);
    // The lock file of `name` in the runtime folder, with the object prefix; empty when there is
    // no runtime folder this process may trust.
    static std::string PathOf(const std::string& name);

    SessionLock(SessionLock&& other) noexcept;
    SessionLock& operator=(SessionLock&& other) noexcept;
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;
    ~SessionLock();

    // Keeps the lock for the rest of the process's life (the descriptor is never closed).
    void HoldForProcessLifetime();

  private:
    explicit SessionLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace kd::sys
