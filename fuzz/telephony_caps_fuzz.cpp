// A line's capabilities as a provider library leaves them: the service takes the line's name
// from the variable part by the provider's size and offset. The input is the structure's bytes,
// in a buffer of exactly that size, so a read outside it is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/text/utf.h"
#include "platform/telephony/var_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < sizeof(LINEDEVCAPS) || size > 16 * 1024) return 0;
    const std::vector<uint8_t> buf(data, data + size);
    LINEDEVCAPS caps;
    std::memcpy(&caps, buf.data(), sizeof caps);
    const DWORD total = static_cast<DWORD>(buf.size());
    const DWORD used = caps.dwUsedSize > total ? total : caps.dwUsedSize;
    const std::string name = kd::tel::VariableText(buf.data(), used, caps.dwLineNameOffset,
                                                   caps.dwLineNameSize, caps.dwStringFormat);
    // At most three bytes of UTF-8 for each byte or unit it came from.
    if (name.size() > 3 * static_cast<size_t>(caps.dwLineNameSize)) __builtin_trap();
    // One line of text: it goes into the service's line list and its log.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) __builtin_trap();
    // Valid UTF-8: it reads back unchanged.
    if (kd::text::Utf16ToUtf8(kd::text::Utf8ToUtf16(name)) != name) __builtin_trap();
    return 0;
}
