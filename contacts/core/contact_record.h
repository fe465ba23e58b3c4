// One contact as the sources hand it to the database, and as the windows read it back.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kd::contacts {

struct ContactItem {
    uint32_t type = 0;  // item type code (item_types.h)
    std::string value;  // UTF-8
};

class ContactRecord {
  public:
    static constexpr size_t kMaxItems = 64;

    size_t count() const { return items_.size(); }
    const std::vector<ContactItem>& items() const { return items_; }

    // Adds an item as it is (the address book's rule: empty texts and repeats stay). False once
    // the record holds 64 items.
    bool Add(uint32_t type, std::string value);
    // The rule of the other readers: skips empty texts and a text that an item of the same type
    // already holds byte for byte. True when the item was added.
    bool AddUnique(uint32_t type, std::string value);
    // Frees every text; the record is empty afterwards.
    void Release();

  private:
    std::vector<ContactItem> items_;
};

// What the rebuild hands a source reader, which passes it on unchanged to AddContact.
struct ImportTarget {
    sqlite3* db = nullptr;        // the database being built
    const char* srcid = nullptr;  // the tag its contacts get
    char errorText[256] = {};     // the text shown when the source fails
    size_t offered = 0;           // records handed to AddContact
    size_t stored = 0;            // records it admitted
    // The first statement the database refused (see ExecNew): SQLite's result and the system
    // error behind it (0 when SQLite names none). Nothing is stored after it.
    int writeResult = 0;
    int writeErrno = 0;
};

// The callback a reader calls once per contact: takes over the record's texts and releases it.
// Returns 1 (a record that is not admitted is released without a word).
using ContactCallback = int (*)(ContactRecord& record, ImportTarget& target);

}  // namespace kd::contacts
