#include "common/bridge/bridge_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

uint64_t ProcessStartTime(pid_t pid) {
    if (pid <= 0) return 0;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    // The command name in parentheses may hold blanks and parentheses: fields count from the
    // last closing one. Then: state (3), ..., starttime (22).
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr || p[1] != ' ') return 0;
    p += 2;
    if (*p == 'Z' || *p == 'X' || *p == 'x') return 0;
    for (int field = 3; field < 22; ++field) {
        p = std::strchr(p, ' ');
        if (p == nullptr) return 0;
        ++p;
    }
    uint64_t value = 0;
    bool any = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        any = true;
    }
    return any ? value : 0;
}

bool ProcessRuns(pid_t pid, uint64_t startTime) {
    const uint64_t now = ProcessStartTime(pid);
    if (now == 0) return false;
    if (startTime == 0) return true;  // nothing to compare: the id alone
    if (startTime <= 0xFFFFFFFFu) return (now & 0xFFFFFFFFu) == startTime;
    return now == startTime;
}
