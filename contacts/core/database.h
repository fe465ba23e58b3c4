// The contacts database: a private, read-mostly SQLite file "contacts.sqlite" in the user's data
// folder, never edited in place. Every access opens its own connection and closes it before it
// returns.
//
//   info    (key TEXT, value TEXT)                         'created' and 'version' 4
//   contact (ref INTEGER PRIMARY KEY, srcid TEXT, date INTEGER, sort TEXT)
//   item    (ref INTEGER PRIMARY KEY, cref INTEGER, type INTEGER, value TEXT)
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "contacts/core/contact_record.h"

namespace kd::contacts {

constexpr int kSchemaVersion = 4;
constexpr size_t kSortKeyBytes = 31;
constexpr size_t kDisplayNameBytes = 63;

// "<data folder>/KELDORA/contacts.sqlite", the folder created. When the data folder cannot be
// determined the path formed last time stays.
std::string DatabasePath();

// Runs one statement on the database a rebuild writes (`target.db`). The first statement SQLite
// refuses (a full disk, an I/O error) is kept in the target and every later one is skipped, so
// a database with a hole in it is recognised and never replaces the live one. False when the
// statement did not run.
bool ExecNew(ImportTarget& target, const std::string& sql);

// Creates the three tables inside an open transaction ("BEGIN TRANSACTION" first; the caller
// ends it). False when a statement was refused.
bool CreateSchema(ImportTarget& target);

// Stores one admitted contact into the target's database with the target's tag and releases the
// record. Admission: at least one telephone number (category 3) and a surname, given name or
// company. Always 1; a refused statement is kept in the target (ExecNew).
int AddContact(ContactRecord& record, ImportTarget& target);

// Copies every contact with the target's tag and its items from the current database file into
// the target's database. False when the new database refused a statement; a current file that
// is missing or cannot be read has nothing to give (logged).
bool CopySourceContacts(ImportTarget& target);

// Calls `callback(ref, user)` for every contact in ascending sort-key order until it returns 0.
// 0 when the callback is missing or the file cannot be opened, else 1.
using ContactRefCallback = int (*)(int ref, void* user);
int ForEachContact(ContactRefCallback callback, void* user);

// Empties the record and fills it with the contact's items in ascending type order, at most 64.
// The number of items (0 also when the file cannot be opened).
size_t ReadContactItems(int ref, ContactRecord& record);

// The sort key and the display name AddContact forms (exposed for the windows and the tests).
struct NameSlots {
    std::string surname, givenName, company, department;
};
NameSlots NameSlotsOf(const ContactRecord& record);
std::string SortKeyOf(const NameSlots& slots);
std::string DisplayNameOf(const NameSlots& slots, bool surnameFirst);
bool IsAdmitted(const ContactRecord& record);

// `value` for the inside of a quoted SQL text: single quotes doubled, so no value can end the
// literal; the text ends at an embedded NUL byte.
std::string SqlEscape(const std::string& value);

}  // namespace kd::contacts
