// Test access to the lock table; not for production code.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace kd::lockdiag {

struct LockInfo {
    std::string module;
    unsigned line = 0;
    uint32_t takenAt = 0;
};

// The table entry of `lock`; false when it has none.
bool LookupForTest(const std::mutex& lock, LockInfo& out);
// Forgets every entry, so a test whose lock reuses an old address starts clean.
void ResetForTest();

}  // namespace kd::lockdiag
