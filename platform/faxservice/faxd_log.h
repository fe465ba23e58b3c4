// The fax service's log: one line per event on standard error ("[dd.mm.yyyy hh:mm:ss] text"),
// which the service manager keeps. Text from outside is shown with its control characters
// replaced, so it never starts a line of its own.
#pragma once

#include <string>
#include <string_view>

namespace kd::faxd {

void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// `text` with control characters as '?', cut to `max` bytes, for a log line.
std::string Shown(std::string_view text, size_t max = 200);
// The name of a device state ("FS_COMPLETED"); "0x........" for others.
std::string StateName(uint32_t state);

}  // namespace kd::faxd
