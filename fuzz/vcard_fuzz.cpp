// The vCard parser and its mapping onto a contact record on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "contacts/core/vcard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kd::contacts::VCardParseResult result;
    kd::contacts::ParseVCards(std::string_view(reinterpret_cast<const char*>(data), size), result);
    for (const kd::contacts::VCard& card : result.cards) {
        kd::contacts::ContactRecord record;
        kd::contacts::VCardToRecord(card, record);
    }
    return 0;
}
