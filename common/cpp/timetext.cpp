#include "common/cpp/timetext.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <limits>

#include "common/cpp/textutil.h"

namespace {

constexpr size_t kSharedSize = 128;

// The caller's buffer, or the function's own one when none is given.
char* Target(char* buf, size_t& size, char* own) {
    if (buf && size > 0) return buf;
    size = kSharedSize;
    return own;
}

time_t Moment(TimeValue t) {
    return t == 0 ? time(nullptr) : static_cast<time_t>(t);
}

bool LocalParts(TimeValue t, struct tm& out) {
    time_t m = Moment(t);
    return localtime_r(&m, &out) != nullptr;
}

}  // namespace

TimeValue Now() {
    return static_cast<TimeValue>(time(nullptr));
}

int32_t LocalOffset(TimeValue at) {
    struct tm local {};
    if (!LocalParts(at, local)) return 0;
    // tm_gmtoff is what the local clock is ahead of UTC at that moment, daylight saving included.
    return static_cast<int32_t>(local.tm_gmtoff);
}

TimeValue LocalToUtc(TimeValue localSeconds) {
    return static_cast<TimeValue>(static_cast<int64_t>(localSeconds) - LocalOffset(0));
}

const char* DateTimeText(TimeValue t, char* buf, size_t size) {
    thread_local char own[kSharedSize];
    char* out = Target(buf, size, own);
    struct tm tm {};
    if (!LocalParts(t, tm)) {
        out[0] = '\0';
        return out;
    }
    StrPrintf(out, size, "%02d.%02d.%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1,
              tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return out;
}

const char* FormatTime(TimeValue t, char* buf, size_t size, const char* pattern) {
    thread_local char own[kSharedSize];
    char* out = Target(buf, size, own);
    out[0] = '\0';
    struct tm tm {};
    if (!pattern || !*pattern || !LocalParts(t, tm)) return out;
    // strftime says 0 both for "did not fit" and for an empty result, so format into a roomy
    // buffer first and cut afterwards, at a character boundary.
    char full[4096];
    // The pattern is the caller's by design; strftime reads no arguments, so nothing can go
    // astray.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    size_t n = strftime(full, sizeof full, pattern, &tm);
#pragma GCC diagnostic pop
    if (n == 0) return out;
    StrCopy(out, size, std::string_view(full, n));
    return out;
}

TimeValue MakeTime(const DateRecord& date) {
    struct tm tm {};
    tm.tm_year = date.year - 1900;
    tm.tm_mon = date.month - 1;
    tm.tm_mday = date.day;
    tm.tm_hour = date.hour;
    tm.tm_min = date.minute;
    tm.tm_sec = date.second;
    tm.tm_isdst = -1;
    errno = 0;
    time_t v = mktime(&tm);
    if (v == static_cast<time_t>(-1) && errno != 0) return -1;
    if (v < std::numeric_limits<TimeValue>::min() || v > std::numeric_limits<TimeValue>::max()) {
        errno = EOVERFLOW;
        return -1;
    }
    return static_cast<TimeValue>(v);
}

const char* NewGuidText(char* buf, size_t size) {
    thread_local char own[kSharedSize];
    char* out = Target(buf, size, own);
    out[0] = '\0';
    unsigned char b[16];
    size_t got = 0;
    // getrandom gives up to 256 bytes whole once the pool is ready; a signal may still cut in.
    for (int tries = 0; got < sizeof b && tries < 8; ++tries) {
        ssize_t r = getrandom(b + got, sizeof b - got, 0);
        if (r > 0)
            got += static_cast<size_t>(r);
        else if (r < 0 && errno != EINTR)
            return out;
    }
    if (got < sizeof b) {
        errno = EAGAIN;
        return out;
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4: random
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant of RFC 4122
    uint32_t d1 = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    unsigned d2 = (unsigned{b[4]} << 8) | b[5];
    unsigned d3 = (unsigned{b[6]} << 8) | b[7];
    StrPrintf(out, size, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", d1, d2, d3, b[8], b[9],
              b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}
