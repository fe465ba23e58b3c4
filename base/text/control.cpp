/*
 * Finds, replaces or strips control characters in UTF-8 text. ControlAt recognises a one-byte C0
 * or DEL control, or the two-byte C2 80 to C2 9F form of a C1 control, and each public function
 * walks the text with it, skipping the bytes it reports.
 */
#include "base/text/control.h"

#include <cstring>

namespace kd::text {
namespace {

// Bytes of the control character at `text[i]`: 1 for C0 and DEL, 2 for C1, 0 for none.
size_t ControlAt(std::string_view text, size_t i) {
    if (IsControlByte(text[i])) return 1;
    // The i + 1 check keeps a lone C2 at the end from reading past the text; such a byte counts as
    // no control.
    if (static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[i + 1]);
        if (next >= 0x80 && next <= 0x9F) return 2;
    }
    return 0;
}

}  // namespace

bool HasControlCharacter(std::string_view utf8) {
    for (size_t i = 0; i < utf8.size(); ++i)
        if (ControlAt(utf8, i) != 0) return true;
    return false;
}

std::string ReplaceControlCharacters(std::string_view utf8, char with) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        const size_t n = ControlAt(utf8, i);
        if (n == 0) {
            out += utf8[i++];
        } else {
            out += with;
            i += n;
        }
    }
    return out;
}

std::string RemoveControlCharacters(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        const size_t n = ControlAt(utf8, i);
        if (n == 0)
            out += utf8[i++];
        else
            i += n;
    }
    return out;
}

size_t ReplaceControlCharacters(char* utf8, char with) {
    if (utf8 == nullptr) return 0;
    const std::string_view text(utf8);
    size_t to = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t n = ControlAt(text, i);
        if (n == 0) {
            // Each step reads one or two bytes and writes one, so `to` never passes `i` and no
            // unread byte is overwritten; a C1 pair such as C2 85 shrinks to a single `with` byte.
            utf8[to++] = utf8[i++];
        } else {
            utf8[to++] = with;
            i += n;
        }
    }
    utf8[to] = '\0';
    return to;
}

}  // namespace kd::text
