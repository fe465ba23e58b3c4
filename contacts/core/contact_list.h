// The list the contacts window and the command-line tool show: one entry per contact in sort-key
// order with its display name, company and department, and the search that narrows it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kd::contacts {

struct ContactListEntry {
    int ref = 0;
    std::string displayName;  // item 0x10000
    std::string company;      // empty when it equals the display name (ignoring case)
    std::string department;
};

// Every contact of the database. Empty when there is none or the file cannot be read.
std::vector<ContactListEntry> LoadContactList();

// Indexes of the entries whose display name, company or department contains `text`, ignoring
// case (ASCII and the Latin letters with accents). An empty text selects every entry.
std::vector<size_t> FilterContactList(const std::vector<ContactListEntry>& entries,
                                      std::string_view text);

// Lower case for comparisons without regard to case.
std::string FoldCase(std::string_view text);

}  // namespace kd::contacts
