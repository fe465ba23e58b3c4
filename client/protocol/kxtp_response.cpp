/*
 * Reads a server's answer from a ResponseSource into a Response and reports what it sees through
 * ResponseEvents. ReadResponse loops over status lines: each provisional one (below 200) is
 * counted and reported, and its headers are read and dropped, until a final status arrives whose
 * Content-Length body is then read. Every read gets its own time limit, shortened to what remains
 * before the overall deadline. Any line that cannot be read or parsed turns the whole answer into
 * code 609, with the cause in problem. MemoryResponseSource replays a buffer with the same return
 * codes as a socket.
 */
#include "client/protocol/kxtp_response.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "common/cpp/textutil.h"

namespace {

constexpr char kDeadlinePassed[] = "transfer time limit passed";

// The negative codes of ResponseSource turned into text for the problem field; -2 and any other
// code read as "read error".
const char* ReadErrorName(int result) {
    switch (result) {
        case -1:
            return "connection closed";
        case -3:
            return "line too long";
        case -4:
            return "time limit passed";
        default:
            return "read error";
    }
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Non-negative decimal number made of digits only, at most `max`. False for anything else.
bool ParseCount(std::string_view text, uint64_t max, uint64_t& out) {
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (!IsDigit(c)) return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > max) return false;
    }
    out = v;
    return true;
}

struct StatusLine {
    int code = 0;
    std::string reason;
    bool hasVersion = false;
    uint8_t version = 0;
};

// "<version> <code> <reason>". False when there is no three-digit code after the version.
bool ParseStatusLine(std::string_view line, StatusLine& out) {
    size_t blank = line.find(' ');
    if (blank == 0 || blank == std::string_view::npos) return false;
    std::string_view version = line.substr(0, blank);
    std::string_view rest = line.substr(blank + 1);
    if (rest.size() < 3 || !IsDigit(rest[0]) || !IsDigit(rest[1]) || !IsDigit(rest[2]) ||
        (rest.size() > 3 && rest[3] != ' '))
        return false;
    out.code = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
    // Three digits below 100, as "099", are refused as well.
    if (out.code < 100) return false;
    std::string_view reason = rest.size() > 4 ? rest.substr(4) : std::string_view();
    out.reason.assign(reason.substr(0, Utf8PrefixLength(reason, 127)));
    // "KXTP/2.0" gives 2 * 16 + 0 = 32, major in the high nibble and minor in the low; other forms
    // leave hasVersion false while the line still counts.
    if (StartsWithNoCase(version, "kxtp/") && version.size() >= 8 && IsDigit(version[5]) &&
        IsDigit(version[7])) {
        out.hasVersion = true;
        out.version = static_cast<uint8_t>((version[5] - '0') * 16 + (version[7] - '0'));
    }
    return true;
}

}  // namespace

int MemoryResponseSource::ReadLine(char* buf, size_t size, uint32_t /*timeoutMs*/) {
    // Below 5 bytes there is no room for a line, CR LF and the terminator at all.
    if (size < 5) return -3;
    size_t len = 0;
    while (pos_ < size_) {
        char c = static_cast<char>(data_[pos_++]);
        buf[len++] = c;
        // CR LF is checked before the length cap, so with size 8 the line "abcd" (6 bytes with CR
        // LF) still fits, while "abcde" fails at its CR: the longest line is size - 4.
        if (len >= 2 && buf[len - 2] == '\r' && c == '\n') {
            buf[len - 2] = '\0';
            return static_cast<int>(len - 2);
        }
        // Room for the line, CR LF and the terminator, as the socket layer keeps it.
        if (len >= size - 2) return -3;
    }
    return -1;
}

int MemoryResponseSource::ReadExact(char* buf, size_t count, uint32_t /*timeoutMs*/) {
    if (count == 0) return 0;
    if (size_ - pos_ < count) {
        // A short buffer is consumed entirely, so any read after a failed one also reports a
        // closed connection.
        pos_ = size_;
        return -1;
    }
    std::memcpy(buf, data_ + pos_, count);
    pos_ += count;
    return static_cast<int>(count);
}

Response ReadResponse(ResponseSource& source, ResponseEvents& events,
                      const ResponseLimits& limits) {
    Response r;
    std::vector<char> line(limits.lineBuffer < 8 ? 8 : limits.lineBuffer);
    auto fail = [&r](std::string why) {
        r.code = 609;
        r.reason.clear();
        r.problem = std::move(why);
        return std::move(r);
    };
    // The time a read may take: its own limit, or less when the deadline comes first (then
    // `cut` is set). False when the deadline has passed.
    auto allowed = [&limits](uint32_t ms, uint32_t& out, bool& cut) {
        cut = false;
        out = ms;
        if (limits.deadline == std::chrono::steady_clock::time_point::max()) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        limits.deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return false;
        // A limit of 0 means none to the stream functions: then the deadline alone counts.
        if (ms == 0 || static_cast<uint64_t>(left) < ms) {
            out = static_cast<uint32_t>(std::min<int64_t>(left, UINT32_MAX));
            cut = true;
        }
        return true;
    };
    // Reads one line; an embedded NUL makes it no text line.
    auto read = [&](uint32_t ms, std::string_view& text, std::string& why) {
        uint32_t wait = 0;
        bool cut = false;
        if (!allowed(ms, wait, cut)) {
            why = kDeadlinePassed;
            return false;
        }
        int n = source.ReadLine(line.data(), line.size(), wait);
        if (n < 0) {
            why = n == -4 && cut ? kDeadlinePassed : ReadErrorName(n);
            return false;
        }
        // A line holding a NUL before its reported length ends the answer as 609.
        if (std::memchr(line.data(), '\0', static_cast<size_t>(n)) != nullptr) {
            why = "NUL byte in a line";
            return false;
        }
        text = std::string_view(line.data(), static_cast<size_t>(n));
        return true;
    };

    for (;;) {
        std::string_view text;
        std::string why;
        if (!read(limits.statusLineMs, text, why)) return fail("status line: " + why);
        StatusLine status;
        if (!ParseStatusLine(text, status)) return fail("not a status line");
        if (status.hasVersion) events.OnVersion(status.version);
        const bool provisional = status.code < 200;
        if (provisional) {
            // The count stops at INT_MAX instead of wrapping.
            if (r.provisional < INT_MAX) ++r.provisional;
            events.OnProvisional(status.code, status.reason.c_str());
        }

        // Headers up to the empty line.
        uint64_t length = 0;
        int headers = 0;
        for (;;) {
            if (!read(limits.headerLineMs, text, why)) return fail("header: " + why);
            if (text.empty()) break;
            if (++headers > limits.maxHeaderLines) return fail("too many header lines");
            // The name ends at the first blank, tab or colon, and the value runs from the next
            // other character to the following blank, so "Content-Length:  12 x" yields "12" and a
            // header with no value gives an empty one.
            size_t nameEnd = text.find_first_of(" \t:");
            std::string_view name = text.substr(0, nameEnd);
            std::string_view value;
            if (nameEnd != std::string_view::npos) {
                size_t start = text.find_first_not_of(" \t:", nameEnd);
                if (start != std::string_view::npos) {
                    value = text.substr(start);
                    value = value.substr(0, value.find_first_of(" \t\r\n"));
                }
            }
            // Headers of provisional answers are parsed too, so their x-options reach OnOptions
            // and a bad Content-Length in them fails the whole answer; their length is otherwise
            // dropped by the continue below.
            if (EqualsNoCase(name, "x-options")) {
                uint64_t bits = 0;
                if (ParseCount(value, 0xFFFFFFFFu, bits))
                    events.OnOptions(static_cast<uint32_t>(bits));
            } else if (EqualsNoCase(name, "content-length")) {
                // A length that is no number, negative or beyond the cap is a broken answer.
                if (!ParseCount(value, limits.maxBody, length))
                    return fail("bad content-length \"" +
                                std::string(value.substr(0, Utf8PrefixLength(value, 40))) + "\"");
            }
        }
        if (provisional) continue;

        r.code = status.code;
        r.reason = std::move(status.reason);
        // A length of 0, or no Content-Length at all, leaves body null. The length is at most
        // maxBody, so with the default cap length + 1 and the int cast stay in range.
        if (length > 0) {
            std::unique_ptr<char[]> body(new (std::nothrow) char[length + 1]);
            if (!body) {
                r.problem = "no memory for the body";
            } else {
                uint32_t wait = 0;
                bool cut = false;
                const bool inTime = allowed(limits.bodyMs, wait, cut);
                int n = inTime ? source.ReadExact(body.get(), length, wait) : -4;
                if (n == static_cast<int>(length)) {
                    body[length] = '\0';
                    r.body = std::move(body);
                    r.bodyLength = static_cast<uint32_t>(length);
                } else {
                    // A body that cannot be read keeps the final code; body stays null and problem
                    // says why.
                    r.problem =
                        StrFormat("body: %s",
                                  !inTime || (n == -4 && cut) ? kDeadlinePassed : ReadErrorName(n));
                }
            }
        }
        return r;
    }
}
