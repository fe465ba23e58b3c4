/*
 * Bounded copying, formatting, ASCII case-insensitive comparison, trimming, word splitting and
 * decimal parsing for UTF-8 text, with no shared state. StrCopy and StrAppend cut with
 * Utf8PrefixLength, so a copy never ends in half a character. StrVPrintf lets vsnprintf cut and
 * then steps back over a character it split. Tokenize and SplitShellWords walk the text once,
 * keeping the open quote and whether a word has begun.
 */
#include "common/cpp/textutil.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "base/text/control.h"

size_t StrCopy(char* dst, size_t size, std::string_view src) {
    if (!dst || size == 0) return 0;
    // The limit of size - 1 leaves room for the terminator; memmove allows src to overlap dst.
    size_t n = Utf8PrefixLength(src, size - 1);
    if (n) std::memmove(dst, src.data(), n);
    dst[n] = '\0';
    return n;
}

size_t StrAppend(char* dst, size_t size, std::string_view src) {
    if (!dst || size == 0) return 0;
    size_t len = strnlen(dst, size);
    // strnlen gives size when the buffer holds no zero; src is then not appended at all.
    if (len >= size) {  // not terminated: terminate at the last character that fits
        len = Utf8PrefixLength(std::string_view(dst, size), size - 1);
        dst[len] = '\0';
        return len;
    }
    // Only the room after the old text is offered: size 8 with "abc" leaves 5 bytes, so at most 4
    // bytes of src are copied.
    return len + StrCopy(dst + len, size - len, src);
}

namespace {
// Length of the UTF-8 sequence that starts with `lead` (1 for ASCII and stray bytes).
size_t Utf8SequenceLength(unsigned char lead) {
    // Lead bytes F8 to FF and stray continuation bytes 80 to BF count as single bytes.
    if (lead >= 0xF0 && lead < 0xF8) return 4;
    if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}
}  // namespace

int StrVPrintf(char* dst, size_t size, const char* fmt, va_list ap) {
    if (!dst || size == 0) {
        char dummy[1];
        // Without a buffer, only the needed length is measured; size 0 lets vsnprintf write
        // nothing.
        return vsnprintf(dummy, 0, fmt, ap);
    }
    int needed = vsnprintf(dst, size, fmt, ap);
    if (needed < 0) {
        dst[0] = '\0';
        return -1;
    }
    size_t kept = size - 1;
    // Example: size 5 and "abcé" (é is C3 A9) give needed 5 and kept 4, with "abc\xC3" in dst. No
    // continuation byte precedes index 4, so the lead is at 3 and needs 2 bytes; 3 + 2 > 4, so
    // kept becomes 3 and dst holds "abc".
    if (static_cast<size_t>(needed) > kept) {
        // The formatter kept `kept` bytes; drop a character that the cut split in two.
        size_t start = kept;
        while (start > 0 && (static_cast<unsigned char>(dst[start - 1]) & 0xC0) == 0x80) --start;
        // When every kept byte is a continuation byte, there is no lead to judge and the cut
        // stays.
        if (start > 0) {
            size_t lead = start - 1;
            if (lead + Utf8SequenceLength(static_cast<unsigned char>(dst[lead])) > kept)
                kept = lead;
        }
        dst[kept] = '\0';
    }
    return needed;
}

int StrPrintf(char* dst, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = StrVPrintf(dst, size, fmt, ap);
    va_end(ap);
    return r;
}

std::string StrFormat(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // The first vsnprintf uses up ap, so the second attempt needs its own copy.
    va_copy(ap2, ap);
    char small[256];
    int needed = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    std::string out;
    if (needed < 0) {
        va_end(ap2);
        return out;
    }
    if (static_cast<size_t>(needed) < sizeof small) {
        out.assign(small, static_cast<size_t>(needed));
    } else {
        // One byte more for the terminator vsnprintf writes; the resize after it drops that byte.
        out.resize(static_cast<size_t>(needed) + 1);
        vsnprintf(out.data(), out.size(), fmt, ap2);
        out.resize(static_cast<size_t>(needed));
    }
    va_end(ap2);
    return out;
}

namespace {
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
bool IsTrimmed(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsTrimmed(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsTrimmed(text.back())) text.remove_suffix(1);
    return text;
}

char* TrimInPlace(char* text) {
    if (!text) return text;
    std::string_view t = Trim(text);
    size_t n = t.size();
    // The trimmed text overlaps the buffer when leading blanks were removed, so memmove is needed.
    if (n && t.data() != text) std::memmove(text, t.data(), n);
    text[n] = '\0';
    return text;
}

std::vector<std::string> Tokenize(std::string_view text, std::string_view delims) {
    std::vector<std::string> out;
    std::string cur;
    bool have = false;  // a quoted empty word "" still counts as a token
    char quote = 0;
    for (char c : text) {
        // Inside quotes, delimiters are kept as text. A quote left open keeps the rest of the text
        // as its token, with no error.
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                cur += c;
        } else if (c == '"' || c == '\'') {
            // A quote in the middle of a word joins it: a"b c"d gives the one token "ab cd".
            quote = c;
            have = true;
        } else if (delims.find(c) != std::string_view::npos) {
            if (have || !cur.empty()) out.push_back(std::move(cur));
            cur.clear();
            have = false;
        } else {
            cur += c;
        }
    }
    if (have || !cur.empty()) out.push_back(std::move(cur));
    return out;
}

bool SplitShellWords(std::string_view text, std::vector<std::string>& words, std::string* why) {
    words.clear();
    auto refuse = [&](const char* reason) {
        words.clear();
        if (why) *why = reason;
        return false;
    };
    std::string cur;
    bool inWord = false;
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A tab separates words; every other control character is refused.
        if (c != '\t' && kd::text::HasControlCharacter(text.substr(i, 2)))
            return refuse("control character");
        // Inside single quotes a backslash is literal too.
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                cur += c;
            continue;
        }
        if (quote == '"') {
            if (c == '"') {
                quote = 0;
            } else if (c == '\\' && i + 1 < text.size() &&
                       std::string_view("$`\"\\").find(text[i + 1]) != std::string_view::npos) {
                cur += text[++i];
            } else if (c == '$' || c == '`') {
                return refuse("needs a shell to expand $ or `");
            } else {
                cur += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(std::move(cur));
            cur.clear();
            inWord = false;
            continue;
        }
        // A quote also starts a word, so a lone '' yields an empty word.
        inWord = true;
        if (c == '\\') {
            if (i + 1 >= text.size()) return refuse("trailing backslash");
            cur += text[++i];
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (std::string_view("|&;<>()$`").find(c) != std::string_view::npos) {
            return refuse("needs a shell for | & ; < > ( ) $ or `");
        } else {
            cur += c;
        }
    }
    if (quote) return refuse("unmatched quote");
    if (inWord) words.push_back(std::move(cur));
    if (words.empty()) return refuse("no program named");
    return true;
}

// Overflow clamps to LONG_MAX, so a negative overflow gives -LONG_MAX.
long ParseDecimalPrefix(std::string_view text, size_t* consumed) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    size_t digits = i;
    long v = 0;
    bool overflow = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        int d = text[i] - '0';
        // The test checks v * 10 + d <= LONG_MAX before the step, so v itself never overflows.
        if (!overflow && v > (LONG_MAX - d) / 10) overflow = true;
        if (!overflow) v = v * 10 + d;
        ++i;
    }
    if (overflow) v = LONG_MAX;
    // A sign with no digits after it consumes nothing: "-x" returns 0 with *consumed 0.
    if (i == digits) {
        if (consumed) *consumed = 0;
        return 0;
    }
    if (consumed) *consumed = i;
    return neg ? -v : v;
}
