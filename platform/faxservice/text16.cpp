/*
 * Converts between UTF-8 and UTF-16, turning malformed input into U+FFFD instead of failing, and
 * measures, cuts and checks UTF-8 text. Decode and Encode handle one character at a time. ToUtf16
 * splits code points above U+FFFF into surrogate pairs, and ToUtf8 joins such pairs again.
 */
#include "platform/faxservice/text16.h"

#include <cstdint>

namespace kd::fax {

namespace {

// One code point from UTF-8 at `i`; U+FFFD and one byte for anything malformed.
char32_t Decode(std::string_view s, size_t& i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned c = b(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    // The lead byte gives the number of continuation bytes: F0..F4 three, E0..EF two, C2..DF one.
    // C0, C1, F5..FF and stray continuation bytes get none and are malformed; leaving out C0 and
    // C1 already rules out overlong two-byte forms.
    const size_t n = c >= 0xF0 && c <= 0xF4  ? 3
                     : c >= 0xE0 && c < 0xF0 ? 2
                     : c >= 0xC2 && c < 0xE0 ? 1
                                             : 0;
    if (n == 0) {
        ++i;
        return 0xFFFD;
    }
    // The lead byte keeps 5, 4 or 3 payload bits for n of 1, 2 or 3. For example, E2 82 AC gives
    // 0x2, then 0x82, then 0x20AC.
    char32_t cp = c & (0x3F >> n);
    for (size_t k = 1; k <= n; ++k) {
        // On a missing or wrong continuation byte only the lead byte is consumed, so the following
        // byte is decoded afresh.
        if (i + k >= s.size() || (b(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are not characters.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += n + 1;
    return cp;
}

void Encode(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::u16string ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp = Decode(text, i);
        if (cp >= 0x10000) {
            // For example, U+1F600 becomes 0xF600 after subtracting 0x10000, which gives the pair
            // 0xD83D, 0xDE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t u = text[i];
        // A high surrogate followed by a low one forms one code point; any other surrogate becomes
        // U+FFFD.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            u = 0xFFFD;
        }
        Encode(out, u);
    }
    return out;
}

size_t Length16(const char16_t* text, size_t max) {
    if (text == nullptr) return 0;
    size_t n = 0;
    while (n < max && text[n] != 0) ++n;
    return n;
}

std::string FromWide(const char16_t* text, size_t max) {
    if (text == nullptr) return {};
    return ToUtf8(std::u16string_view(text, Length16(text, max)));
}

std::string CutUtf8(std::string text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    size_t n = maxBytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text.resize(n);
    return text;
}

bool HasControlCharacter(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080..U+009F are C2 80 .. C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < s.size()) {
            const unsigned char d = static_cast<unsigned char>(s[i + 1]);
            if (d >= 0x80 && d <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace kd::fax
