/*
 * Writes timestamped lines to standard error and renders outside text and state values for them.
 * Log formats first and holds the one mutex only while writing and flushing, so lines from
 * concurrent threads stay whole.
 */
#include "platform/faxservice/faxd_log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/text/control.h"
#include "platform/faxservice/fax_interface.h"

namespace kd::faxd {

namespace {
std::mutex gLogLock;
}

void Log(const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::lock_guard<std::mutex> guard(gLogLock);
    std::fprintf(stderr, "[%02d.%02d.%04d %02d:%02d:%02d] %s\n", tm.tm_mday, tm.tm_mon + 1,
                 tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, text);
    std::fflush(stderr);
}

std::string Shown(std::string_view text, size_t max) {
    return kd::text::ReplaceControlCharacters(text.substr(0, max), '?');
}

std::string StateName(uint32_t state) {
    if (const char* name = FaxStateNameOrNull(state)) return name;
    char buf[16];
    // "0x" plus eight hex digits and the NUL take 11 bytes, so 5 prints as "0x00000005".
    std::snprintf(buf, sizeof buf, "0x%08x", state);
    return buf;
}

}  // namespace kd::faxd
