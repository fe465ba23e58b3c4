// Texts between the telephony interface (UTF-16) and the request record (8-bit text, which is
// UTF-8 here).
#pragma once

#include <cstddef>
#include <string>

namespace kd::callback {

// Narrows a destination from the interface into `out` (size bytes, always terminated): every
// code unit below 256 is kept as that character, every other one becomes "?", and so does a
// control character (C0, DEL, C1), which must never reach a request line. Cut at a character
// boundary to what fits. A null text gives an empty one.
void NarrowText(const char16_t* text, char* out, size_t size);

// Writes `text` (UTF-8) as UTF-16 with its terminator into `out`, at most `units` code units
// with the terminator; false when it does not fit (nothing is written then).
bool WidenText(const std::string& text, char16_t* out, size_t units);
// The size in bytes of `text` as UTF-16 with its terminator.
size_t WideSize(const std::string& text);

}  // namespace kd::callback
