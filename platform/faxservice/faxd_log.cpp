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
    switch (state) {
        case FS_INITIALIZING:
            return "FS_INITIALIZING";
        case FS_DIALING:
            return "FS_DIALING";
        case FS_TRANSMITTING:
            return "FS_TRANSMITTING";
        case FS_RECEIVING:
            return "FS_RECEIVING";
        case FS_COMPLETED:
            return "FS_COMPLETED";
        case FS_HANDLED:
            return "FS_HANDLED";
        case FS_LINE_UNAVAILABLE:
            return "FS_LINE_UNAVAILABLE";
        case FS_BUSY:
            return "FS_BUSY";
        case FS_NO_ANSWER:
            return "FS_NO_ANSWER";
        case FS_BAD_ADDRESS:
            return "FS_BAD_ADDRESS";
        case FS_NO_DIAL_TONE:
            return "FS_NO_DIAL_TONE";
        case FS_DISCONNECTED:
            return "FS_DISCONNECTED";
        case FS_FATAL_ERROR:
            return "FS_FATAL_ERROR";
        case FS_NOT_FAX_CALL:
            return "FS_NOT_FAX_CALL";
        case FS_USER_ABORT:
            return "FS_USER_ABORT";
        case FS_ANSWERED:
            return "FS_ANSWERED";
        default: {
            char buf[16];
            std::snprintf(buf, sizeof buf, "0x%08x", state);
            return buf;
        }
    }
}

}  // namespace kd::faxd
