// The event-log report goes to syslog. We speak the local syslog protocol on the socket
// "<machine root>/dev/log" ourselves rather than through syslog(3), so that a missing log daemon
// is noticed and reported, and so that tests can receive the events in their own machine tree.
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <string>

#include "common/cpp/log.h"
#include "common/cpp/textutil.h"
#include "platform/system/folders.h"

namespace {

constexpr size_t kMaxText = 8192;  // a datagram far below every daemon's limit

int Severity(uint16_t type) {
    switch (type) {
        case 1:
            return LOG_ERR;  // error
        case 2:
            return LOG_WARNING;  // warning
        case 8:
            return LOG_NOTICE;  // audit success
        case 16:
            return LOG_WARNING;  // audit failure
        default:
            return LOG_INFO;  // information (4) and anything else
    }
}

int Connect(const std::string& path, bool& stream) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    StrCopy(addr.sun_path, sizeof addr.sun_path, path);
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            stream = type == SOCK_STREAM;
            return fd;
        }
        int err = errno;
        close(fd);
        errno = err;
        if (err != EPROTOTYPE) return -1;
    }
    return -1;
}

std::atomic<bool> gRegisterReported{false};
std::atomic<bool> gReportReported{false};

}  // namespace

bool ReportEventText(uint16_t type, uint16_t category, uint32_t eventId, const char* text) {
    try {
        bool stream = false;
        int fd = Connect(kd::sys::MachinePath("/dev/log"), stream);
        if (fd < 0) {
            int err = errno;
            if (!gRegisterReported.exchange(true))
                LogPrintf("eventlog.dll: cannot register the event source (error %u)",
                          static_cast<unsigned>(err));
            return false;
        }
        static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        time_t now = time(nullptr);
        struct tm tmv {};
        localtime_r(&now, &tmv);
        std::string body = text ? std::string(text) : std::string("?");
        if (body.size() > kMaxText) body.resize(Utf8PrefixLength(body, kMaxText));
        // The user stands where the system attaches the account of the reporting process.
        std::string msg = StrFormat(
            "<%d>%s %2d %02d:%02d:%02d KELDORA[%d]: [category %u, event 0x%08X, "
            "uid %u] %s",
            LOG_USER | Severity(type), kMonths[tmv.tm_mon % 12], tmv.tm_mday, tmv.tm_hour,
            tmv.tm_min, tmv.tm_sec, static_cast<int>(getpid()), static_cast<unsigned>(category),
            static_cast<unsigned>(eventId), static_cast<unsigned>(getuid()), body.c_str());
        if (stream) msg.push_back('\0');  // the framing syslog(3) uses on stream sockets
        ssize_t sent = send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
        int err = sent < 0 ? errno : EMSGSIZE;
        close(fd);
        if (sent != static_cast<ssize_t>(msg.size())) {
            if (!gReportReported.exchange(true))
                LogPrintf("eventlog.dll: error reporting event (error %u)",
                          static_cast<unsigned>(err));
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}
