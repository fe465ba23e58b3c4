/*
 * Builds the contact list from the database and narrows it by a case-folded substring search.
 */
#include "contacts/core/contact_list.h"

#include "contacts/core/contact_record.h"
#include "contacts/core/database.h"
#include "contacts/core/item_types.h"

namespace kd::contacts {

std::string FoldCase(std::string_view text) {
    std::string out(text);
    for (size_t i = 0; i < out.size(); ++i) {
        auto c = static_cast<unsigned char>(out[i]);
        if (c >= 'A' && c <= 'Z') {
            out[i] = static_cast<char>(c + 32);
        } else if (c == 0xC3 && i + 1 < out.size()) {
            // U+00C0..U+00DE (without U+00D7) are the capitals of U+00E0..U+00FE.
            auto next = static_cast<unsigned char>(out[i + 1]);
            // Example: É is C3 89 and becomes C3 A9, which is é; the multiplication sign C3 97
            // stays as it is.
            if (next >= 0x80 && next <= 0x9E && next != 0x97)
                out[i + 1] = static_cast<char>(next + 0x20);
            // Skips the continuation byte so it is never read as a lead byte or as ASCII; a lone
            // C3 at the end stays unchanged.
            ++i;
        }
    }
    return out;
}

std::vector<ContactListEntry> LoadContactList() {
    std::vector<int> refs;
    // Refs are gathered first and each record is read afterwards; returning 1 keeps ForEachContact
    // going.
    ForEachContact(
        [](int ref, void* user) {
            static_cast<std::vector<int>*>(user)->push_back(ref);
            return 1;
        },
        &refs);
    std::vector<ContactListEntry> entries;
    entries.reserve(refs.size());
    for (int ref : refs) {
        ContactRecord record;
        // ReadContactItems opens the file once per contact and leaves the record empty when it
        // cannot.
        ReadContactItems(ref, record);
        ContactListEntry entry;
        entry.ref = ref;
        for (const ContactItem& item : record.items()) {
            if (item.type == kDisplayName) entry.displayName = item.value;
            if (item.type == kCompany) entry.company = item.value;
            if (item.type == kDepartment) entry.department = item.value;
        }
        // Example: a contact with no name, whose display name fell back to its company ACME, shows
        // no separate company.
        if (FoldCase(entry.company) == FoldCase(entry.displayName)) entry.company.clear();
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<size_t> FilterContactList(const std::vector<ContactListEntry>& entries,
                                      std::string_view text) {
    std::vector<size_t> shown;
    std::string needle = FoldCase(text);
    for (size_t i = 0; i < entries.size(); ++i) {
        const ContactListEntry& e = entries[i];
        // Every field is folded anew on each call; an empty needle short-circuits so every entry
        // is kept.
        if (needle.empty() || FoldCase(e.displayName).find(needle) != std::string::npos ||
            FoldCase(e.company).find(needle) != std::string::npos ||
            FoldCase(e.department).find(needle) != std::string::npos) {
            shown.push_back(i);
        }
    }
    return shown;
}

}  // namespace kd::contacts
