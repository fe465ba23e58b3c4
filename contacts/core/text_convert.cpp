/*
 * Converts 8-bit and UTF-16 text into UTF-8, and turns file times and Unix times into the
 * fixed-width date text. The UTF-16 paths first assemble code units in the requested byte order
 * and hand them to the common converter. The date paths reduce each time to seconds since 1970 and
 * compute the civil date with integer arithmetic.
 */
#include "contacts/core/text_convert.h"

#include <cstdio>

#include "base/text/utf.h"

namespace kd::contacts {
namespace {

using kd::text::AppendUtf8;
using kd::text::kReplacementCharacter;

// Code points of 0x80..0x9F in Windows-1252; 0 where the code page defines none.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

}  // namespace

std::string Cp1252ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        // Bytes outside 0x80..0x9F pass on as the code point of the same value, so 0x41 stays 'A',
        // and bytes from 0xA0 up become two-byte UTF-8 sequences.
        auto b = static_cast<unsigned char>(c);
        if (b >= 0x80 && b <= 0x9F) {
            uint16_t cp = kCp1252High[b - 0x80];
            AppendUtf8(out, cp ? cp : kReplacementCharacter);
        } else {
            AppendUtf8(out, b);
        }
    }
    return out;
}

namespace {

// The code units of UTF-16 bytes in either order, up to the first NUL when asked to; the
// conversion itself is the common one.
std::string DecodeUtf16(std::string_view bytes, bool bigEndian, bool stopAtNul) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    // Bytes are taken in pairs while two remain, so a trailing odd byte is dropped. The bytes 41
    // 00 give unit 0x0041 in little endian and 0x4100 in big endian.
    for (size_t k = 0; k + 1 < bytes.size(); k += 2) {
        const auto first = static_cast<unsigned char>(bytes[k]);
        const auto second = static_cast<unsigned char>(bytes[k + 1]);
        const auto unit =
            static_cast<char16_t>(bigEndian ? (first << 8) | second : first | (second << 8));
        if (unit == 0 && stopAtNul) break;
        units += unit;
    }
    return kd::text::Utf16ToUtf8(units);
}

}  // namespace

std::string Utf16LeToUtf8(std::string_view bytes) {
    return DecodeUtf16(bytes, false, true);
}

bool Utf16TextToUtf8(std::string_view text, std::string& out) {
    bool little = text.size() >= 2 && text[0] == '\xFF' && text[1] == '\xFE';
    bool big = text.size() >= 2 && text[0] == '\xFE' && text[1] == '\xFF';
    if (!little && !big) return false;
    // The two mark bytes are cut off before decoding, and NUL units are kept because stopAtNul is
    // false here.
    out = DecodeUtf16(text.substr(2), big, false);
    return true;
}

std::string DateText(int year, int month, int day, int hour, int minute, int second) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute,
                  second);
    return buf;
}

std::string UnixTimeText(int64_t seconds) {
    // Civil date from days since 1970-01-01 (proleptic Gregorian), without the C library's
    // range limits.
    int64_t days = seconds / 86400;
    // The division truncates toward zero, so a negative remainder is moved into the previous day:
    // -1 second gives days -1 and rest 86399, which is 1969-12-31 23:59:59.
    int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // mp counts months from March (0 gives month 3). January and February therefore still carry
    // the year of the preceding March and need one added.
    if (m <= 2) ++y;
    return DateText(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d),
                    static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                    static_cast<int>(rest % 60));
}

std::string FileTimeText(uint64_t fileTime) {
    // 1601-01-01 to 1970-01-01 in seconds.
    constexpr int64_t kEpochDelta = 11644473600LL;
    constexpr int64_t kMaxSeconds = 253402300799LL;  // 9999-12-31 23:59:59
    // The division drops sub-second parts. A file time of 0 gives -11644473600 seconds, which
    // UnixTimeText turns into 1601-01-01 00:00:00.
    auto seconds = static_cast<int64_t>(fileTime / 10000000ULL) - kEpochDelta;
    if (seconds > kMaxSeconds) return {};
    return UnixTimeText(seconds);
}

}  // namespace kd::contacts
