/*
 * Copies one provider-written text out of a structure's used bytes, checked against `used` without
 * overflowing, into UTF-16, cuts it at its first zero, blanks control characters and returns it as
 * UTF-8.
 */
#include "platform/telephony/var_text.h"

#include <cstring>

#include "base/text/control.h"
#include "base/text/utf.h"

namespace kd::tel {

std::string VariableText(const uint8_t* base, DWORD used, DWORD offset, DWORD size, DWORD format) {
    if (base == nullptr || size == 0 || offset > used || size > used - offset) return {};
    std::u16string text;
    if (format == STRINGFORMAT_UNICODE) {
        // An odd size drops the last byte: 5 bytes give 2 units.
        text.assign(size / 2, u'\0');
        std::memcpy(text.data(), base + offset, text.size() * 2);
    } else {
        text = kd::text::Utf8ToUtf16(
            std::string_view(reinterpret_cast<const char*>(base + offset), size));
    }
    const size_t end = text.find(u'\0');
    if (end != std::u16string::npos) text.resize(end);
    for (char16_t& c : text)
        if (kd::text::IsControlCharacter(c)) c = u' ';
    return kd::text::Utf16ToUtf8(text);
}

}  // namespace kd::tel
