// The one home of cutting UTF-8 text to a field width: a fixed-width field never ends in half
// a character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kd::text {

// Longest prefix of `text` that fits in `maxBytes` bytes without splitting a UTF-8 sequence.
size_t Utf8PrefixLength(std::string_view text, size_t maxBytes);
// `text` cut to that prefix.
std::string CutUtf8(std::string_view text, size_t maxBytes);

}  // namespace kd::text
