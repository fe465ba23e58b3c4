/*
 * Turns dropped data into destination candidates without touching any widget. ReadDroppedCard
 * parses vCard text, takes the first card of a known version, derives a display name, and sorts
 * its telephone items into fax numbers and other numbers. SingleFaxNumber and ChooserNumbers then
 * decide whether the dialog can take a number directly or must ask the user. NumberKindText labels
 * the chooser's rows, and DroppedTextAsNumber cleans a plain text drop. Each field value passes
 * through OneLine.
 */
#include "client/ui/contact_drop.h"

#include "base/text/control.h"
#include "common/cpp/textutil.h"
#include "contacts/core/contact_record.h"
#include "contacts/core/item_types.h"
#include "contacts/core/vcard.h"

namespace kd::ui {
namespace {

using namespace kd::contacts;

// Control characters of a value become blanks, so no card can put a line break into a field.
std::string OneLine(std::string_view text) {
    // For example, "\t0301234\r\n" becomes " 0301234  " and is then trimmed to "0301234".
    return std::string(Trim(kd::text::ReplaceControlCharacters(text, ' ')));
}

const VCardProperty* First(const VCard& card, const char* name) {
    // Names are compared exactly as the parser stored them; the first match wins, and null means
    // there is none.
    for (const VCardProperty& p : card.properties)
        if (p.name == name) return &p;
    return nullptr;
}

// Parts that are empty after cleaning are skipped, so no double blanks appear: {"Dr.", "Anna", "",
// "Berg", ""} gives "Dr. Anna Berg".
std::string JoinNonEmpty(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) {
        std::string v = OneLine(p);
        if (v.empty()) continue;
        if (!out.empty()) out += ' ';
        out += v;
    }
    return out;
}

std::string DisplayNameOf(const VCard& card) {
    // An FN of only blanks or control characters cleans to empty and falls through to N.
    if (const VCardProperty* fn = First(card, "FN")) {
        std::string v = OneLine(VCardUnescape(fn->value));
        if (!v.empty()) return v;
    }
    if (const VCardProperty* n = First(card, "N")) {
        std::vector<std::string> c = VCardComponents(n->value);
        // Pads missing components with empty strings so the fixed indices below stay in range;
        // extra components are dropped.
        c.resize(5);
        // family; given; additional; prefix; suffix -> prefix given additional family suffix
        std::string v = JoinNonEmpty({c[3], c[1], c[2], c[0], c[4]});
        if (!v.empty()) return v;
    }
    if (const VCardProperty* org = First(card, "ORG")) {
        std::vector<std::string> c = VCardComponents(org->value);
        c.resize(2);
        // The last source, so its result is returned even when empty.
        return JoinNonEmpty({c[0], c[1]});
    }
    return {};
}

bool KnownVersion(const std::string& v) {
    return v == "2.1" || v == "3.0" || v == "4.0";
}

}  // namespace

DroppedCard ReadDroppedCard(std::string_view text) {
    DroppedCard out;
    // An oversized text is not parsed at all and yields a card with valid false.
    if (text.size() > kMaxDroppedCardBytes) return out;
    VCardParseResult parsed;
    if (!ParseVCards(text, parsed)) return out;
    // Only the first card of a known version is used; the return inside the loop ends the search
    // there.
    for (VCard& card : parsed.cards) {
        if (!KnownVersion(card.version)) continue;
        // Older address books write their telephone lines as X-MS-TEL.
        for (VCardProperty& p : card.properties)
            if (p.name == "X-MS-TEL") p.name = "TEL";
        ContactRecord record;
        VCardToRecord(card, record);
        // Set even when the card has no usable number; the chooser then shows its placeholder row.
        out.valid = true;
        out.displayName = DisplayNameOf(card);
        for (const ContactItem& item : record.items()) {
            if (!IsTelephone(item.type)) continue;
            std::string number = OneLine(item.value);
            if (number.empty()) continue;
            (KindOf(item.type) == kFax ? out.faxNumbers : out.otherNumbers)
                .push_back({item.type, number});
        }
        return out;
    }
    return out;
}

std::string SingleFaxNumber(const DroppedCard& card) {
    return card.faxNumbers.size() == 1 ? card.faxNumbers[0].number : std::string();
}

// Returns a reference into `card`, valid only as long as the card is.
const std::vector<CardNumber>& ChooserNumbers(const DroppedCard& card) {
    return card.faxNumbers.empty() ? card.otherNumbers : card.faxNumbers;
}

// The kind comes from KindOf and the location from the low byte; a business fax gives "Fax,
// Geschäftlich" and a mobile without a known location gives "Mobil".
std::string NumberKindText(uint32_t type) {
    std::string kind;
    switch (KindOf(type)) {
        case kMobile:
            kind = "Mobil";
            break;
        case kFax:
            kind = "Fax";
            break;
        case kPager:
            kind = "Pager";
            break;
        case kTelex:
            kind = "Telex";
            break;
        case kVoip:
            kind = "VoIP";
            break;
        case kVideo:
            kind = "Videoanruf";
            break;
        default:
            kind = "Telefon";
            break;
    }
    switch (type & 0xFF) {
        case kBusiness:
            kind += ", Geschäftlich";
            break;
        case kHome:
            kind += ", Privat";
            break;
        case kOther:
            kind += ", Andere";
            break;
        default:
            break;
    }
    return kind;
}

std::string DroppedTextAsNumber(std::string_view text) {
    // Cut at a character boundary first, so a multi-byte character is never split. After trimming,
    // the result may be shorter than 255 bytes.
    std::string cut(text.substr(0, Utf8PrefixLength(text, kMaxDroppedTextBytes)));
    return OneLine(cut);
}

}  // namespace kd::ui
