// Text between the service's UTF-8 and the UTF-16 of the provider interface.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kd::tel {

// UTF-8 to UTF-16. A byte that does not start or continue a valid sequence becomes U+FFFD, so
// the result always has a defined meaning.
std::u16string Utf8ToUtf16(std::string_view text);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
// The length of a zero-terminated UTF-16 text, looking at no more than `max` units.
size_t Utf16Length(const char16_t* text, size_t max);

}  // namespace kd::tel
