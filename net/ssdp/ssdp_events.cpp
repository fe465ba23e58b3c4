/*
 * Rations and writes discovery's output. Allow keeps a count per minute of the monotonic clock, so
 * a wall-clock change does not reset it. Log formats one line into a fixed buffer and sends it to
 * the main log. TableEvent writes to the main log and then appends the same event through
 * WriteSsdpLogLine. Both go through Allow first. WriteSsdpLogLine opens, writes and closes the
 * file for every line, so no file handle stays open between events.
 */
#include "net/ssdp/ssdp_events.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <ctime>

#include "common/cpp/log.h"
#include "common/cpp/log_file.h"
#include "common/cpp/textutil.h"
#include "common/cpp/timetext.h"
#include "net/ssdp/ssdp_message.h"

namespace kd::ssdp {

// The window is the current monotonic minute number. On the first call of a new minute the count
// restarts, and any lines dropped earlier are reported. For example, 125 lines in one minute pass
// 120 and drop 5, and the first line of the next minute logs "5 lines … left out" before it is
// counted. This report bypasses the ration. It appears only when a later line arrives.
bool Events::Allow() {
    if (!write_) return false;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t minute = static_cast<int64_t>(ts.tv_sec) / 60;
    if (minute != minute_) {
        minute_ = minute;
        used_ = 0;
        if (dropped_ != 0) {
            LogPrintf("SSDP: %u lines about discovery were left out in the last minute", dropped_);
            dropped_ = 0;
        }
    }
    if (used_ >= kLinesPerMinute) {
        ++dropped_;
        return false;
    }
    ++used_;
    return true;
}

void Events::Log(const char* fmt, ...) {
    if (!Allow()) return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    StrVPrintf(text, sizeof text, fmt, ap);
    va_end(ap);
    LogPrintf("%s", text);
}

void Events::TableEvent(const NetAddress& from, const std::string& event) {
    if (!Allow()) return;
    char address[64];
    LogPrintf("SSDP %s: %s", AddressText(address, sizeof address, from), event.c_str());
    WriteSsdpLogLine(from, event);
}

std::string JoinEvents(const std::vector<std::string>& events) {
    if (events.empty()) return "no change";
    std::string out;
    for (const std::string& e : events) out += (out.empty() ? "" : ", ") + e;
    return out;
}

// Returns false when the path cannot be built, the file cannot be opened, the write is short or
// close fails.
bool WriteSsdpLogLine(const NetAddress& from, const std::string& event) {
    char path[4096];
    if (!GetLogFilePath(path, sizeof path, "ssdp.log")) return false;
    char when[64];
    char address[64];
    // The event comes from a datagram: only printable text reaches the file.
    std::string line =
        StrFormat("[%s] %s\t%s\n", DateTimeText(0, when, sizeof when),
                  AddressText(address, sizeof address, from), Printable(event, 1023).c_str());
    int fd = kd::logging::OpenLogFile(path, kd::logging::LogFileModeFor(path));
    if (fd < 0) return false;
    bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    return close(fd) == 0 && ok;
}

}  // namespace kd::ssdp
