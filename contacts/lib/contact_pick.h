// What the destination dialog calls for its contacts button: the contacts window as a picker,
// with the two 128-byte fields the dialog has for a name and a number or address.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "contacts/lib/contacts_api.h"

namespace kd::contacts {

struct PickedContact {
    std::string name;    // the card's first line: the name, or the company of a contact without
    std::string number;  // the chosen number, when it was not an e-mail address
    std::string email;   // the chosen address, when it holds an at sign
    uint32_t type = 0;   // the item type code of the choice
};

constexpr size_t kPickFieldSize = 128;

// Opens the picker owned by `owner` (the dialog's QWidget*) and waits for it. True when the user
// clicked a number or address; false when the window was closed without a choice, was already
// open or could not be shown. Only a real choice replaces the dialog's fields, so closing the
// picker never empties what the user had typed.
inline bool PickContact(void* owner, PickedContact& out) {
    char name[kPickFieldSize] = {};
    char value[kPickFieldSize] = {};
    ContactPick pick{name, sizeof name, value, sizeof value, 0};
    if (OpenContactsWindow(owner, &pick) == 0 || pick.type == 0) return false;
    out = PickedContact();
    out.name = name;
    (std::strchr(value, '@') != nullptr ? out.email : out.number) = value;
    out.type = pick.type;
    return true;
}

}  // namespace kd::contacts
