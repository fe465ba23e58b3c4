// UTF-16 strings of the fax interface and the UTF-8 text used everywhere else.
#pragma once

#include <string>
#include <string_view>

namespace kd::fax {

// UTF-8 to UTF-16. Bytes that are not UTF-8 become U+FFFD.
std::u16string ToUtf16(std::string_view text);
// UTF-16 to UTF-8. A lone surrogate becomes U+FFFD.
std::string ToUtf8(std::u16string_view text);
// The length of a NUL-terminated UTF-16 string, reading at most `max` units; 0 for null.
size_t Length16(const char16_t* text, size_t max = 1u << 20);
// A NUL-terminated UTF-16 string as UTF-8; empty for null. At most `max` units are read.
std::string FromWide(const char16_t* text, size_t max = 1u << 20);
// UTF-8 cut to at most `maxBytes` bytes at a character boundary.
std::string CutUtf8(std::string text, size_t maxBytes);
// True when the text holds a C0 control character, DEL or a C1 control (U+0080..U+009F).
bool HasControlCharacter(std::string_view utf8);

}  // namespace kd::fax
