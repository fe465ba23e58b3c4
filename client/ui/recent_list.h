// The recent numbers and addresses of the destination dialog: text lists in the settings, the
// newest first.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kd::ui {

// Entries kept besides the newest one.
constexpr size_t kRecentKeptOld = 15;
// What a stored list may take, terminators included: numbers are read into 513 bytes, every list
// is written within 1025.
constexpr size_t kRecentNumbersReadBytes = 513;
constexpr size_t kRecentReadBytes = 1025;
constexpr size_t kRecentWriteBytes = 1025;

// `entry` first, then the old entries that differ from it (without case) in their old order, at
// most 15 of them, as many as fit `maxBytes` with their terminators and the list's final one.
std::vector<std::string> PushRecent(const std::vector<std::string>& old, const std::string& entry,
                                    size_t maxBytes = kRecentWriteBytes);

// The stored list `setting`, as far as it fits `maxBytes`; entries with control characters or
// empty ones are left out, so nothing from the file reaches a field that a user did not type.
std::vector<std::string> ReadRecent(const char* setting, size_t maxBytes);
// Puts `entry` first in the stored list `setting` (user scope). False when it was not written.
bool RememberRecent(const char* setting, const std::string& entry);

}  // namespace kd::ui
