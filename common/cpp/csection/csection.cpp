#include "common/cpp/csection/csection.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <thread>
#include <unordered_map>

#include "common/cpp/csection/csection_internal.h"
#include "common/cpp/log.h"
#include "common/cpp/textutil.h"

namespace {

struct Entry {
    char module[260] = {};    // source module of the last taker
    unsigned line = 0;        // source line of the last taker
    uint32_t takenAt = 0;     // seconds since 1970 of the last take, 0 after a release
    std::thread::id owner{};  // thread that holds it through LockEnter; none after a release
};

// The table is only ever held for a lookup or an update, never while waiting or logging, so the
// warnings below (which go through the log writer's own diagnosed lock) cannot deadlock on it.
std::mutex& TableLock() {
    static std::mutex m;
    return m;
}

std::unordered_map<const void*, Entry>& Table() {
    static auto* t = new std::unordered_map<const void*, Entry>;  // outlives static destructors
    return *t;
}

uint32_t Now() {
    return static_cast<uint32_t>(std::time(nullptr));
}

void Record(std::mutex& lock, const char* module, unsigned line) {
    std::lock_guard<std::mutex> g(TableLock());  // a new entry may throw bad_alloc
    Entry& e = Table()[&lock];
    StrCopy(e.module, sizeof e.module, module ? module : "");
    e.line = line;
    e.takenAt = Now();
    e.owner = std::this_thread::get_id();
}

void GiveUp(std::mutex& lock, int timeoutMs, const char* module, unsigned line) {
    LogPrintf("warning: forced to wait more than %d seconds in module %s, l.%u", timeoutMs / 1000,
              module ? module : "", line);
    bool known = false;
    Entry copy;
    {
        std::lock_guard<std::mutex> g(TableLock());
        auto it = Table().find(&lock);
        if (it != Table().end()) {
            known = true;
            copy = it->second;
        }
    }
    if (!known) {
        LogPrintf("warning: no known information about mutex");
        return;
    }
    uint32_t now = Now();
    if (now < copy.takenAt)
        LogPrintf("warning: mutex was last acquired in module %s, l.%u, %u seconds later",
                  copy.module, copy.line, copy.takenAt - now);
    else
        LogPrintf("warning: mutex was acquired in module %s, l.%u, %u seconds ago", copy.module,
                  copy.line, now - copy.takenAt);
}

}  // namespace

bool LockEnter(std::mutex& lock, int timeoutMs, const char* module, unsigned line) {
    if (!lock.try_lock()) {
        using Clock = std::chrono::steady_clock;
        auto start = Clock::now();
        int sleepMs = 10;
        std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
        bool taken = lock.try_lock();
        while (!taken) {
            auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            if (elapsed.count() >= timeoutMs) {
                GiveUp(lock, timeoutMs, module, line);
                return false;
            }
            if (sleepMs < 100) sleepMs += 10;
            std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
            taken = lock.try_lock();
        }
    }
    try {
        Record(lock, module, line);
    } catch (...) {
        // Without an entry LockLeave would never release it: count it as not taken.
        lock.unlock();
        return false;
    }
    return true;
}

bool LockLeave(std::mutex& lock, const char* module, unsigned line) {
    bool known = false;
    bool mine = false;
    {
        std::lock_guard<std::mutex> g(TableLock());
        auto it = Table().find(&lock);
        if (it != Table().end()) {
            known = true;
            // After a give-up the caller goes on as if it held the lock; releasing then would
            // free a lock that another thread holds.
            mine = it->second.owner == std::this_thread::get_id();
            if (mine) {
                it->second.takenAt = 0;
                it->second.owner = std::thread::id{};
            }
        }
    }
    if (!known) {
        LogPrintf("warning: trying to leave unused mutex in module %s, l.%u", module ? module : "",
                  line);
        return false;
    }
    if (!mine) {
        LogPrintf("warning: trying to leave mutex not held by this thread in module %s, l.%u",
                  module ? module : "", line);
        return false;
    }
    lock.unlock();
    return true;
}

namespace kd::lockdiag {

bool LookupForTest(const std::mutex& lock, LockInfo& out) {
    std::lock_guard<std::mutex> g(TableLock());
    auto it = Table().find(&lock);
    if (it == Table().end()) return false;
    out.module = it->second.module;
    out.line = it->second.line;
    out.takenAt = it->second.takenAt;
    return true;
}

void ResetForTest() {
    std::lock_guard<std::mutex> g(TableLock());
    Table().clear();
}

}  // namespace kd::lockdiag
