// Lock diagnostics: every lock of the client is taken and released through these two functions,
// which remember per lock where in the source it was last taken and when. A thread that cannot
// get a lock polls, and after the time limit writes warnings naming the holder, then gives up, so
// deadlocks and hung holders show up in the field logs instead of freezing the program.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>

// Takes `lock`, polling with growing sleeps (10 ms up to 100 ms). True when taken; false after
// `timeoutMs` passed, when the give-up warnings have been logged and the lock is NOT held.
bool LockEnter(std::mutex& lock, int timeoutMs, const char* module, unsigned line);
// Releases `lock` when the calling thread took it through LockEnter. False (with a warning, and
// the lock left untouched) when the lock was never taken through LockEnter or is not held by
// this thread, which is the case after a give-up.
bool LockLeave(std::mutex& lock, const char* module, unsigned line);

namespace kd::lockdiag {

// The source module name the callers pass: the base name of the source file without its
// extension ("common/cpp/log.cpp" -> "log"), computed at compile time.
struct ModuleName {
    std::array<char, 64> text{};
};

consteval ModuleName ModuleOf(const char* file) {
    const char* base = file;
    for (const char* p = file; *p; ++p)
        if (*p == '/') base = p + 1;
    const char* end = base;
    const char* dot = nullptr;
    for (; *end; ++end)
        if (*end == '.') dot = end;
    if (dot && dot != base) end = dot;
    ModuleName m;
    size_t i = 0;
    for (const char* p = base; p != end && i + 1 < m.text.size(); ++p) m.text[i++] = *p;
    return m;
}

}  // namespace kd::lockdiag

// The caller's own module and line: KD_LOCK_ENTER(mutex, 30000) ... KD_LOCK_LEAVE(mutex).
#define KD_LOCK_MODULE                                                  \
    ([]() -> const char* {                                              \
        static constexpr auto kName = kd::lockdiag::ModuleOf(__FILE__); \
        return kName.text.data();                                       \
    }())
#define KD_LOCK_ENTER(lock, timeoutMs) LockEnter((lock), (timeoutMs), KD_LOCK_MODULE, __LINE__)
#define KD_LOCK_LEAVE(lock) LockLeave((lock), KD_LOCK_MODULE, __LINE__)
