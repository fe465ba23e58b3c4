// vCard reading (versions 2.1, 3.0 and 4.0), as address books and phones export them: several
// cards in one text, folded lines, quoted-printable values with soft line breaks, CHARSET
// parameters, escaped and structured values, property groups with their labels.
//
// A small unit on its own so that every place that meets a vCard (a file source, a card dropped
// onto a window) reads it the same way. Nothing here touches files or settings, and nothing
// throws. Bounded: texts over kMaxVCardTextBytes are refused, logical lines over
// kMaxVCardLineBytes are skipped (a large photo does not cost its card), at most kMaxVCards cards
// and kMaxVCardProperties properties per card are kept.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "contacts/core/contact_record.h"

namespace kd::contacts {

constexpr size_t kMaxVCardTextBytes = 16u << 20;
constexpr size_t kMaxVCardLineBytes = 64u << 10;
constexpr size_t kMaxVCards = 100000;
constexpr size_t kMaxVCardProperties = 1000;

struct VCardProperty {
    std::string group;               // "item1" of "item1.TEL", or empty
    std::string name;                // upper case: "TEL", "N", "X-ABLABEL"
    std::vector<std::string> types;  // lower case, from TYPE=a,b and the bare words of 2.1
    std::string value;               // decoded to UTF-8, still escaped (see VCardComponents)
};

struct VCard {
    std::string version;  // "2.1", "3.0", "4.0" or empty when the card names none
    std::vector<VCardProperty> properties;
};

struct VCardParseResult {
    std::vector<VCard> cards;
    size_t skippedLines = 0;  // lines that did not parse or were too long
    bool truncated = false;   // more cards than kMaxVCards
};

// Parses every BEGIN:VCARD ... END:VCARD in `text`: UTF-8, 8-bit, or UTF-16 of either byte order
// behind its byte-order mark. False (and no cards) only for a text over the size cap.
bool ParseVCards(std::string_view text, VCardParseResult& result);

// The components of a structured value ("Meier;Anna;;Dr.;" gives five), split at unescaped
// semicolons and unescaped (\n, \, \; \\).
std::vector<std::string> VCardComponents(const std::string& value);
// A plain value unescaped.
std::string VCardUnescape(std::string_view value);

// Puts the card's contact data into `record` with the item type codes: names, organisation,
// telephone numbers by their types (fax, mobile, pager, video, work, home), e-mail addresses,
// postal addresses by part, notes, birthday, web pages, the unique id. Empty values and repeats
// are skipped; at most 64 items.
void VCardToRecord(const VCard& card, ContactRecord& record);

}  // namespace kd::contacts
