/*
 * Reads a tel: number out of the "-url" arguments and prepares it for use. ParseUrlArguments hands
 * back the number still encoded, PercentDecode decodes it in place, and LoggableNumber gives a
 * copy with control characters masked for the log.
 */
#include "client/app/url_handoff.h"

#include "base/text/control.h"
#include "common/cpp/textutil.h"

namespace kd::client {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void PercentDecode(std::string& text) {
    size_t out = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // The write index never passes the read index, so writing in place never overwrites unread
        // text. "%41" (size 3, i = 0, 2 < 3) becomes "A", while a trailing "%4" is copied as it
        // is.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                text[out++] = static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        text[out++] = text[i];
    }
    text.resize(out);
}

bool ParseUrlArguments(std::string_view args, std::string& number) {
    number.clear();
    std::vector<std::string> words = Tokenize(args, " ");
    if (words.size() < 2) return false;
    if (!EqualsNoCase(words[0], "-url") && !EqualsNoCase(words[0], "/url")) return false;
    if (!StartsWithNoCase(words[1], "tel:")) return false;
    number = words[1].substr(4);
    return true;
}

std::string LoggableNumber(std::string_view number) {
    return kd::text::ReplaceControlCharacters(number, '?');
}

}  // namespace kd::client
