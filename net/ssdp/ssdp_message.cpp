/*
 * Parses discovery datagrams into a start line and a fixed table of known headers, turns a parsed
 * message into an announcement about a server, and builds the search request. ParseMessage fills
 * the values and present arrays of a Message by Header number, matching names against kHeaderNames
 * in the same order. ReadAnnouncement reads only such a Message, so it runs after a successful
 * parse. Both clear their output first and report refusal through Refuse, which leaves *why alone
 * when it is null.
 */
#include "net/ssdp/ssdp_message.h"

#include <cctype>
#include <vector>

#include "base/text/control.h"

namespace kd::ssdp {
namespace {

// Lower-case names in the order of the Header enum, so entry h here fills slot h of
// Message::values and present; a header added to the enum needs its name at the same position.
constexpr const char* kHeaderNames[kHeaderCount] = {
    "location", "server", "host", "cache-control", "ext",       "st",         "nt", "nts", "usn",
    "date",     "man",    "mx",   "opt",           "x-kx-role", "x-kx-state",
};

// Goes through unsigned char because tolower on a negative char is undefined; "CACHE-Control"
// becomes "cache-control", so header names match whatever case the sender used.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A tab may stand inside a header value; no other control character may.
bool HasControl(std::string_view value) {
    for (size_t i = 0; i < value.size(); ++i)
        if (value[i] != '\t' && kd::text::HasControlCharacter(value.substr(i, 2))) return true;
    return false;
}

// Strips spaces and tabs from both ends only: "  ssdp:alive\t" gives "ssdp:alive", and an
// all-blank value gives an empty view.
std::string_view TrimBlanks(std::string_view text) {
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    size_t e = text.find_last_not_of(" \t");
    return text.substr(b, e - b + 1);
}

// Splits on runs of spaces only, so a tab stays inside a word; "NOTIFY  *  HTTP/1.1" gives three
// words, and leading or trailing spaces add none.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// Always returns false, so a caller can refuse and return in one statement.
bool Refuse(std::string* why, const char* reason) {
    if (why) *why = reason;
    return false;
}

// All decimal digits, at most `maxDigits` of them, value in *out.
bool Decimal(std::string_view text, size_t maxDigits, uint64_t* out) {
    // The digit cap also bounds the value (three digits stay below 1000, ten below 10^10), so v
    // cannot overflow uint64_t.
    if (text.empty() || text.size() > maxDigits) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = v;
    return true;
}

}  // namespace

// Clearing first drops everything from an earlier call; a refusal after the start line still
// leaves that line and the headers read before it in *out.
bool ParseMessage(std::string_view datagram, Message* out, std::string* why) {
    *out = Message{};
    if (datagram.size() > kMaxDatagram) return Refuse(why, "too large");
    if (datagram.find('\0') != std::string_view::npos) return Refuse(why, "NUL byte");

    // The lines up to the empty one (or the end).
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < datagram.size()) {
        // A line ends at the first CR or LF, and an LF right after a CR is skipped as part of the
        // same line end: "A\r\nB" and "A\nB" both give lines A and B, while "A\r\rB" gives A and
        // then stops at the empty line.
        size_t end = datagram.find_first_of("\r\n", pos);
        std::string_view line = datagram.substr(
            pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        // An empty line ends the message only when a line end follows it; anything after it, such
        // as a body, is never looked at.
        if (line.empty() && end != std::string_view::npos) break;  // the empty line
        if (line.size() > kMaxLineLength) return Refuse(why, "line too long");
        // Checked before the push, so kMaxLines lines are accepted and one more refuses the
        // datagram.
        if (lines.size() == kMaxLines) return Refuse(why, "too many lines");
        lines.push_back(line);
        // A last line without a line end is kept as it is.
        if (end == std::string_view::npos) break;
        pos = end + 1;
        if (datagram[end] == '\r' && pos < datagram.size() && datagram[pos] == '\n') ++pos;
    }
    // A datagram that starts with a line end has no start line and is refused here as well.
    if (lines.empty()) return Refuse(why, "empty");

    std::vector<std::string_view> words = Words(lines[0]);
    // A response needs version, status and at least one reason word, so "HTTP/1.1 200" alone is
    // refused.
    if (words.size() < 3) return Refuse(why, "malformed start line");
    std::string first = Lower(words[0]);
    // Only the first word decides the kind: any other word is taken, lowered, as a request method,
    // and the third word is not checked.
    if (first == "http/1.1") {
        uint64_t status = 0;
        // At most three digits and not zero, so 1 to 999; "0200" has four digits and is refused.
        if (!Decimal(words[1], 3, &status) || status == 0) return Refuse(why, "bad status");
        out->response = true;
        out->status = static_cast<int>(status);
    } else {
        out->method = first;
        out->target = std::string(words[1]);
    }

    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        size_t colon = line.find(':');
        // A line without a colon is skipped, not refused.
        if (colon == std::string_view::npos) continue;
        // The name is everything before the first colon and is not trimmed, so "ST :x" yields "st
        // " and matches nothing; later colons stay in the value, as in a Location URL.
        std::string name = Lower(line.substr(0, colon));
        for (int h = 0; h < kHeaderCount; ++h) {
            if (name != kHeaderNames[h]) continue;
            // Only names in the table are checked for repeats; unknown names never match and may
            // repeat freely.
            if (out->present[h]) return Refuse(why, "header given twice");
            std::string_view value = TrimBlanks(line.substr(colon + 1));
            // Checked after trimming, so tabs at either end are already gone.
            if (HasControl(value)) return Refuse(why, "control character in a header");
            out->values[h] = std::string(value);
            out->present[h] = true;
            break;
        }
    }
    return true;
}

// Values are compared exactly as parsed, case included, against these lower-case literals; alive
// stays true for search responses.
bool ReadAnnouncement(const Message& m, Announcement* out, std::string* why) {
    *out = Announcement{};
    if (m.response) {
        if (m.values[kSt] != "upnp:rootdevice") return Refuse(why, "not a root device response");
        out->fromSearch = true;
    } else if (m.method == "notify") {
        if (m.values[kNt] != "upnp:rootdevice") return Refuse(why, "not a root device notify");
        if (m.values[kNts] == "ssdp:byebye")
            out->alive = false;
        else if (m.values[kNts] != "ssdp:alive")
            return Refuse(why, "unknown NTS");
    } else if (m.method == "m-search") {
        // Searches by other clients arrive on the same group and get their own reason.
        return Refuse(why, "search request");
    } else {
        return Refuse(why, "not a notify or search response");
    }
    if (m.values[kRole] != "server") return Refuse(why, "not a server");
    const std::string& usn = m.values[kUsn];
    if (usn.empty()) return Refuse(why, "no USN");
    if (usn.size() > kMaxUsnLength) return Refuse(why, "USN too long");
    // Only bytes from '!' to '~' pass, which excludes blanks, control characters and every byte
    // above 127.
    for (char c : usn)
        if (c <= ' ' || c > '~') return Refuse(why, "USN not printable");
    // A byebye never reads the state and leaves 0, as does an empty state. Ten digits can exceed
    // 32 bits, for example 4294967296, hence the second bound.
    if (out->alive && !m.values[kState].empty()) {
        uint64_t state = 0;
        if (!Decimal(m.values[kState], 10, &state) || state > UINT32_MAX)
            return Refuse(why, "bad state");
        out->state = static_cast<uint32_t>(state);
    }
    out->usn = usn;
    // The Server header never refuses a message; it is only cut and made printable.
    out->server = Printable(m.values[kServer], 64);
    return true;
}

std::string SearchRequest() {
    return "M-SEARCH * HTTP/1.1\r\n"
           "Host: 239.255.255.250:1900\r\n"
           "ST: upnp:rootdevice\r\n"
           "Man: \"ssdp:discover\"\r\n"
           "MX: 3\r\n"
           "\r\n";
}

// substr caps the input first, so the output has min(size, max) bytes; for example "a\x01b" with
// max 2 gives "a?".
std::string Printable(std::string_view text, size_t max) {
    std::string out;
    for (char c : text.substr(0, max)) out += (c >= ' ' && c <= '~') ? c : '?';
    return out;
}

}  // namespace kd::ssdp
