// Contacts out of a personal folders file: finds the top of the folder tree through the message
// store, walks every folder below it, reads the contact items of its contact folders wherever
// they are, and builds one record per contact item with the property-to-type table.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "contacts/core/contact_record.h"
#include "contacts/core/pst/ndb.h"

namespace kd::contacts::pst {

constexpr uint32_t kDefaultStartFolder = 0x2142;
constexpr uint32_t kNameToIdMapNid = 0x61;
constexpr int kMaxFolderDepth = 64;

struct PstOutcome {
    bool ok = false;
    NdbError error = NdbError::kNone;
    std::string detail;       // English, for the log
    size_t contacts = 0;      // records delivered
    size_t skippedNodes = 0;  // nodes that did not parse
};

// Reads the file behind `source` and calls `deliver` once per contact with its record (which
// the callee may take over). Never throws.
PstOutcome ReadContacts(const ByteSource& source,
                        const std::function<void(ContactRecord&)>& deliver);

// The item type of a named property of the address property set, by its long id; 0 when the
// readers do not keep it.
uint32_t ItemTypeOfAddressLid(uint32_t lid);

}  // namespace kd::contacts::pst
