// What a drop onto the destination dialog yields: a contact card read for its name and fax
// numbers, or a plain text taken as a number. Nothing here touches a widget.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kd::ui {

// The biggest card file or card text read from a drop; address books put photos into cards, but
// a card of this size is not one a user drags.
constexpr size_t kMaxDroppedCardBytes = 1u << 20;
// A dropped text is cut to this many bytes before it becomes a number.
constexpr size_t kMaxDroppedTextBytes = 255;

struct CardNumber {
    uint32_t type = 0;  // item type code of the contacts library
    std::string number;
};

struct DroppedCard {
    bool valid = false;       // a card of version 2.1, 3.0 or 4.0 was found
    std::string displayName;  // FN; else the parts of N; else organisation and unit; else empty
    std::vector<CardNumber> faxNumbers;
    std::vector<CardNumber> otherNumbers;  // every other telephone item
};

// Reads the first card of `text` that names version 2.1, 3.0 or 4.0.
DroppedCard ReadDroppedCard(std::string_view text);

// The number a card gives without asking: its one fax number. Empty when the user must choose
// (no fax number, or several).
std::string SingleFaxNumber(const DroppedCard& card);
// The rows the chooser offers: every fax number, or without any, every other telephone number.
const std::vector<CardNumber>& ChooserNumbers(const DroppedCard& card);
// "Fax, Geschäftlich", "Mobil", "Telefon, Privat": the kind of a number as the chooser shows it.
std::string NumberKindText(uint32_t type);

// A dropped text as a number: at most 255 bytes, control characters as blanks, trimmed.
std::string DroppedTextAsNumber(std::string_view text);

}  // namespace kd::ui
