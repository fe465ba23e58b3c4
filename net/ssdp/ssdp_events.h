// What discovery writes: its log lines and, for every change of the device table, a line in
// "ssdp.log" ("[dd.mm.yyyy hh:mm:ss] <sender>\t<event>"). A flood of datagrams must not become a
// flood of lines, so both are rationed: at most kLinesPerMinute a minute, and the count of those
// left out is written when the next minute begins.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/net.h"

namespace kd::ssdp {

class Events {
  public:
    static constexpr uint32_t kLinesPerMinute = 120;

    explicit Events(bool write) : write_(write) {}
    // A line for the log.
    void Log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // A change of the table: the log and "ssdp.log".
    void TableEvent(const NetAddress& from, const std::string& event);

  private:
    bool Allow();
    bool write_;
    int64_t minute_ = -1;
    uint32_t used_ = 0;
    uint32_t dropped_ = 0;
};

// "added a (notify), removed b (replaced)"; "no change" for none.
std::string JoinEvents(const std::vector<std::string>& events);

// Appends one line to "ssdp.log" in the log folder. False when it could not be written.
bool WriteSsdpLogLine(const NetAddress& from, const std::string& event);

}  // namespace kd::ssdp
