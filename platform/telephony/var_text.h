// The texts in the variable part of the interface's structures (a line's capabilities): a size
// and an offset from the structure's start, written by a provider library. Providers are other
// people's code, so neither the numbers nor the bytes are trusted.
#pragma once

#include <cstdint>
#include <string>

#include "platform/telephony/tapi.h"

namespace kd::tel {

// The text of `size` bytes at `offset` in the `used` bytes at `base`, as UTF-8: UTF-16 for
// STRINGFORMAT_UNICODE, 8-bit text taken as UTF-8 otherwise. It ends at its first zero, an
// invalid sequence becomes U+FFFD and a control character a blank, since the text goes on into
// one line of the service's replies and of its log. Empty when the text does not lie wholly
// inside the used part.
std::string VariableText(const uint8_t* base, DWORD used, DWORD offset, DWORD size, DWORD format);

}  // namespace kd::tel
