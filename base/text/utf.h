// The one home of UTF-8 decoding and encoding and of the conversion between UTF-8 and UTF-16.
//
// Malformed input never stops a conversion: every byte that does not start or continue a
// well-formed UTF-8 sequence (overlong forms, surrogates and values beyond U+10FFFF included)
// becomes one U+FFFD, and decoding goes on with the next byte, which may start a valid
// sequence. An unpaired UTF-16 surrogate becomes U+FFFD as well. NUL is an ordinary character
// in a view; only the functions taking a zero-terminated pointer stop at it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kd::text {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;
// How far a zero-terminated UTF-16 text from another module is searched for its end.
inline constexpr size_t kUtf16ScanLimit = 1u << 20;

// Appends the UTF-8 form of `cp` (a Unicode scalar value) to `out`.
void AppendUtf8(std::string& out, char32_t cp);
// Length of the well-formed UTF-8 sequence at `text[at]`; 0 when none starts there.
size_t Utf8SequenceAt(std::string_view text, size_t at);
// The character at `text[at]`, moving `at` past it; U+FFFD and one byte for a malformed one.
char32_t DecodeUtf8(std::string_view text, size_t& at);
// True when `text` is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);
// Well-formed UTF-8 from text that should be: invalid bytes become U+FFFD.
std::string RepairUtf8(std::string_view text);

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
// The length of a zero-terminated UTF-16 text, looking at no more than `max` units; 0 for null.
size_t Utf16Length(const char16_t* text, size_t max = kUtf16ScanLimit);
// A zero-terminated UTF-16 text as UTF-8, reading at most `max` units; empty for null.
std::string Utf16ZToUtf8(const char16_t* text, size_t max = kUtf16ScanLimit);

}  // namespace kd::text
