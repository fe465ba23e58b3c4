// Small helpers every part of the simulator uses: deadlines, case-insensitive compares, strict
// number parsing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ksim {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline After(int ms) {
    return Clock::now() + std::chrono::milliseconds(ms);
}

// Milliseconds left until `d`, 0 when it has passed; capped so it fits poll()'s int.
inline int MsLeft(Deadline d) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 3600000 ? 3600000 : static_cast<int>(left);
}

inline char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

inline std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Decimal digits only, no sign, no blanks, no overflow past `max`. False otherwise.
inline bool ParseUnsigned(std::string_view s, uint64_t max, uint64_t* out) {
    if (s.empty() || s.size() > 19) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > max) return false;
    *out = v;
    return true;
}

// Wall-clock milliseconds since 1970, for the journal.
inline int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace ksim
