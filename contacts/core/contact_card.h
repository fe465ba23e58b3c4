// What the contacts window's card shows for one contact: up to three text lines (name, company,
// department) and the numbers and addresses a user can pick, each with its group's icon.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "contacts/core/contact_record.h"

namespace kd::contacts {

// Pictures of the card rows: the first row of a group carries the group's, later rows of the
// same group the plain follow-up picture.
enum CardIcon : int {
    kCardIconFollowUp = 1000,
    kCardIconPhone = 1001,
    kCardIconMobile = 1002,
    kCardIconFax = 1003,
    kCardIconEmail = 1004,
};

struct CardRow {
    uint32_t type = 0;  // the item's type code, handed back when the row is picked
    std::string value;
    int icon = kCardIconFollowUp;
};

struct ContactCard {
    // Non-empty texts from the top: given name and surname, company, department. A contact
    // without a name thus shows its company on the first, large line.
    std::vector<std::string> lines;
    // Telephone, mobile, fax and e-mail items in the record's order (ascending type, so the
    // groups follow each other); every other kind stays off the card.
    std::vector<CardRow> rows;
};

// The card group picture of an item type, 0 when the kind does not belong on the card.
int CardGroupIcon(uint32_t type);
ContactCard MakeContactCard(const ContactRecord& record);

}  // namespace kd::contacts
