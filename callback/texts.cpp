/*
 * Converts texts between the interface's UTF-16 and the request record's UTF-8. Narrowing keeps
 * only Latin-1 code units, as one- or two-byte UTF-8 sequences. Widening converts the whole text
 * and copies it only when it fits with its terminator.
 */
#include "callback/texts.h"

#include <cstring>

#include "base/text/control.h"
#include "base/text/utf.h"

namespace kd::callback {

void NarrowText(const char16_t* text, char* out, size_t size) {
    // With no room there is no place even for the terminator, so `out` is left untouched.
    if (size == 0) return;
    size_t used = 0;
    // Bounded by the record's width: a text without its terminator is read no further than
    // the longest text that could fit.
    for (size_t i = 0; text != nullptr && text[i] != 0 && i < size * 4; ++i) {
        const char16_t u = text[i];
        char bytes[2];
        size_t n = 1;
        if (kd::text::IsControlCharacter(u) || u > 0xFF) {
            bytes[0] = '?';
        } else if (u < 0x80) {
            bytes[0] = static_cast<char>(u);
        } else {
            // A Latin-1 character above 0x7F takes two bytes: é (0xE9) gives 0xC3 0xA9.
            bytes[0] = static_cast<char>(0xC0 | (u >> 6));
            bytes[1] = static_cast<char>(0x80 | (u & 0x3F));
            n = 2;
        }
        // The >= keeps one byte for the terminator, and a character that would not fit whole stops
        // the copy: with size 4, "ab" then "é" stops at used 2, because 2+2 >= 4.
        if (used + n >= size) break;
        std::memcpy(out + used, bytes, n);
        used += n;
    }
    out[used] = '\0';
}

size_t WideSize(const std::string& text) {
    return (kd::text::Utf8ToUtf16(text).size() + 1) * sizeof(char16_t);
}

bool WidenText(const std::string& text, char16_t* out, size_t units) {
    const std::u16string wide = kd::text::Utf8ToUtf16(text);
    if (wide.size() + 1 > units) return false;
    std::memcpy(out, wide.data(), wide.size() * sizeof(char16_t));
    out[wide.size()] = 0;
    return true;
}

}  // namespace kd::callback
