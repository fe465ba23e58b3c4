/*
 * Turns one contact record into the card's text lines and icon rows.
 */
#include "contacts/core/contact_card.h"

#include "contacts/core/item_types.h"

namespace kd::contacts {

int CardGroupIcon(uint32_t type) {
    // Only the telephone, mobile, fax and e-mail kinds map to a picture; 0 tells MakeContactCard
    // to skip the item.
    switch (KindOf(type)) {
        case kPhone:
            return kCardIconPhone;
        case kMobile:
            return kCardIconMobile;
        case kFax:
            return kCardIconFax;
        case kEmail:
            return kCardIconEmail;
        default:
            return 0;
    }
}

ContactCard MakeContactCard(const ContactRecord& record) {
    std::string given, surname, company, department;
    for (const ContactItem& item : record.items()) {
        if (item.type == kGivenName) given = item.value;
        if (item.type == kSurname) surname = item.value;
        if (item.type == kCompany) company = item.value;
        if (item.type == kDepartment) department = item.value;
    }
    ContactCard card;
    std::string name = given;
    if (!name.empty() && !surname.empty()) name += ' ';
    name += surname;
    for (std::string* line : {&name, &company, &department}) {
        // Moving is fine because name, company and department are not read again.
        if (!line->empty()) card.lines.push_back(std::move(*line));
    }

    int lastGroup = 0;
    for (const ContactItem& item : record.items()) {
        int group = CardGroupIcon(item.type);
        if (group == 0) continue;
        card.rows.push_back(
            {item.type, item.value, group == lastGroup ? kCardIconFollowUp : group});
        lastGroup = group;
    }
    return card;
}

}  // namespace kd::contacts
