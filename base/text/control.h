// The one home of the control-character rule: C0 controls (U+0000 to U+001F), DEL and the C1
// controls (U+0080 to U+009F). None of them may reach a protocol line, a log line, a file
// record or a command, where they could end a line or start a terminal escape.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kd::text {

// For a Unicode code point (a decoded character, a UTF-16 code unit below the surrogates).
constexpr bool IsControlCharacter(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}
// For one byte of UTF-8 text: the controls a single byte holds (C0 and DEL). A byte from 0x80
// up is part of a longer sequence, so the C1 controls are found only by the text functions.
constexpr bool IsControlByte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
}

// True when the UTF-8 text holds a control character (C1 in its UTF-8 form C2 80 to C2 9F).
bool HasControlCharacter(std::string_view utf8);
// The text with every control character replaced by `with` (one byte for one character).
std::string ReplaceControlCharacters(std::string_view utf8, char with);
// The same in a zero-terminated buffer; returns the new length.
size_t ReplaceControlCharacters(char* utf8, char with);
// The text without its control characters.
std::string RemoveControlCharacters(std::string_view utf8);

}  // namespace kd::text
