/*
 * Encodes code points as UTF-8, checks and decodes UTF-8 sequences, and converts between UTF-8 and
 * UTF-16. Utf8SequenceAt is the one validity check: DecodeUtf8, IsValidUtf8 and RepairUtf8 step by
 * the length it returns and treat 0 as one malformed byte. Utf8ToUtf16 builds on DecodeUtf8, and
 * Utf16ToUtf8 builds on AppendUtf8.
 */
#include "base/text/utf.h"

namespace kd::text {

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // Example: U+00E9 gives 0xC0 | 0x03 = 0xC3, then 0x80 | 0x29 = 0xA9.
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

namespace {

// The code point of the sequence of `n` bytes at `at`, which Utf8SequenceAt accepted.
char32_t DecodeAt(std::string_view s, size_t at, size_t n) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[at + k]); };
    if (n == 1) return b(0);
    // 0x7F >> n keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    char32_t cp = b(0) & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(k) & 0x3F);
    return cp;
}

}  // namespace

size_t Utf8SequenceAt(std::string_view s, size_t at) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = b(at);
    if (lead < 0x80) return 1;
    // C0 and C1 could only start overlong forms, F5 and above only values beyond Unicode.
    const size_t n = lead >= 0xC2 && lead <= 0xDF   ? 2
                     : lead >= 0xE0 && lead <= 0xEF ? 3
                     : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                    : 0;
    // A sequence cut off by the end of the text is malformed, so only its lead byte is skipped.
    if (n == 0 || at + n > s.size()) return 0;
    char32_t cp = lead & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        if ((b(at + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(at + k) & 0x3F);
    }
    // Lead bytes from C2 up already rule out overlong two-byte forms, so three- and four-byte
    // forms are checked on their value. E0 80 80 decodes to 0, below 0x800, and is rejected, as is
    // ED A0 80, the surrogate D800.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return n;
}

char32_t DecodeUtf8(std::string_view text, size_t& at) {
    const size_t n = Utf8SequenceAt(text, at);
    if (n == 0) {
        // Skipping a single byte lets the next byte start a valid sequence, so one bad byte costs
        // only one character.
        ++at;
        return kReplacementCharacter;
    }
    const char32_t cp = DecodeAt(text, at, n);
    at += n;
    return cp;
}

bool IsValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = Utf8SequenceAt(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string RepairUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t n = Utf8SequenceAt(text, i);
        if (n == 0) {
            AppendUtf8(out, kReplacementCharacter);
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // Reserving the UTF-8 size is enough, since no character needs more UTF-16 units than it has
    // UTF-8 bytes.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp = DecodeUtf8(text, i);
        if (cp >= 0x10000) {
            // Example: U+1F600 leaves 0xF600, which gives the pair D83D (0xD800 + 0x3D) and DE00
            // (0xDC00 + 0x200).
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            u = kReplacementCharacter;
        }
        AppendUtf8(out, u);
    }
    return out;
}

size_t Utf16Length(const char16_t* text, size_t max) {
    if (text == nullptr) return 0;
    size_t n = 0;
    while (n < max && text[n] != 0) ++n;
    return n;
}

std::string Utf16ZToUtf8(const char16_t* text, size_t max) {
    if (text == nullptr) return {};
    return Utf16ToUtf8(std::u16string_view(text, Utf16Length(text, max)));
}

}  // namespace kd::text
