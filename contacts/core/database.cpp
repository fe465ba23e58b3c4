/*
 * Builds a new contacts database and reads the live one. A rebuild fills an ImportTarget:
 * CreateSchema opens a transaction and creates the info, contact and item tables. AddContact then
 * stores each admitted record with its items, a sort key and a display-name item, and
 * CopySourceContacts carries a source's rows over from the live file. Every write goes through
 * ExecNew, which keeps its first refusal in the target and turns all later writes into no-ops.
 * Readers open the live file read-only at DatabasePath each time they run.
 */
#include "contacts/core/database.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "common/cpp/textutil.h"
#include "contacts/core/item_types.h"

namespace kd::contacts {
namespace {

std::mutex gPathMutex;
// The last path that resolved. When the data folder cannot be found, DatabasePath returns it
// unchanged, which is empty before any success.
std::string gLastPath;

const char* ColumnText(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    // A NULL column gives the empty text instead of a null pointer.
    return text ? reinterpret_cast<const char*>(text) : "";
}

// Readers open the live file read-only: a read before the first rebuild must not leave an empty
// database behind.
sqlite3* OpenForReading(const std::string& path) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
        LogPrintf("The contacts database <%s> cannot be opened: %s", path.c_str(),
                  sqlite3_errstr(rc));
        // sqlite3_open_v2 can hand back a handle even when it fails, so the handle is closed here.
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

std::string CutAt(const std::string& text, size_t maxBytes) {
    return text.substr(0, Utf8PrefixLength(text, maxBytes));
}

}  // namespace

// Doubles each single quote for use inside a quoted SQL literal, so O'Neil becomes O''Neil; a NUL
// byte ends the copy.
std::string SqlEscape(const std::string& value) {
    std::string out;
    out.reserve(value.size() + 8);
    for (char c : value) {
        if (c == '\0') break;
        out += c;
        if (c == '\'') out += '\'';
    }
    return out;
}

std::string DatabasePath() {
    std::lock_guard<std::mutex> lock(gPathMutex);
    char folder[4096];
    // The file name is appended to the folder text as it is, with no separator added.
    if (GetDataFolder(folder, sizeof folder, LogUser))
        gLastPath = std::string(folder) + "contacts.sqlite";
    return gLastPath;
}

bool ExecNew(ImportTarget& target, const std::string& sql) {
    // After the first refusal every call returns false without touching the database, so one
    // failure stops all later writes.
    if (!target.db || target.writeResult != SQLITE_OK) return false;
    // Values are escaped and bounded by the readers, so SQLite refuses a statement only when the
    // database itself cannot go on.
    int rc = sqlite3_exec(target.db, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return true;
    target.writeResult = rc;
    target.writeErrno = sqlite3_system_errno(target.db);
    LogPrintf("The new contacts database refused a statement: %s (system error %d)",
              sqlite3_errmsg(target.db), target.writeErrno);
    return false;
}

bool CreateSchema(ImportTarget& target) {
    // The chain of && stops at the first refused statement, and all later inserts run inside the
    // transaction begun here.
    return ExecNew(target, "BEGIN TRANSACTION") &&
           ExecNew(target, "CREATE TABLE info (key TEXT, value TEXT)") &&
           ExecNew(target, "INSERT INTO info VALUES('created',strftime('%s','now'))") &&
           ExecNew(target, StrFormat("INSERT INTO info VALUES('version',%d)", kSchemaVersion)) &&
           ExecNew(target,
                   "CREATE TABLE contact (ref INTEGER PRIMARY KEY, srcid TEXT, date INTEGER, "
                   "sort TEXT)") &&
           ExecNew(target,
                   "CREATE TABLE item (ref INTEGER PRIMARY KEY, cref INTEGER, type INTEGER, "
                   "value TEXT)");
}

NameSlots NameSlotsOf(const ContactRecord& record) {
    NameSlots slots;
    for (const ContactItem& item : record.items()) {
        // A later item of the same type wins.
        switch (item.type) {
            case kSurname:
                slots.surname = item.value;
                break;
            case kGivenName:
                slots.givenName = item.value;
                break;
            case kCompany:
                slots.company = item.value;
                break;
            case kDepartment:
                slots.department = item.value;
                break;
            default:
                break;
        }
    }
    return slots;
}

// Example: a record with a telephone item and only a department is refused; with a given name
// instead, it is admitted.
bool IsAdmitted(const ContactRecord& record) {
    bool phone = std::any_of(record.items().begin(), record.items().end(),
                             [](const ContactItem& item) { return IsTelephone(item.type); });
    NameSlots slots = NameSlotsOf(record);
    return phone && (!slots.surname.empty() || !slots.givenName.empty() || !slots.company.empty());
}

std::string SortKeyOf(const NameSlots& slots) {
    // The parts are joined without separators before the cut, so Smith and Anna give smithanna;
    // only ASCII letters are lowered.
    std::string key =
        CutAt(slots.surname + slots.givenName + slots.company + slots.department, kSortKeyBytes);
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

// Example: Smith and Anna give "Smith, Anna" surname first and "Anna Smith" otherwise; with
// neither name the company is used.
std::string DisplayNameOf(const NameSlots& slots, bool surnameFirst) {
    std::string name;
    if (surnameFirst) {
        name = slots.surname;
        if (!slots.givenName.empty()) {
            if (!name.empty()) name += ", ";
            name += slots.givenName;
        }
    } else {
        name = slots.givenName;
        if (!slots.surname.empty()) {
            if (!name.empty()) name += " ";
            name += slots.surname;
        }
    }
    if (name.empty()) name = slots.company;
    return CutAt(name, kDisplayNameBytes);
}

int AddContact(ContactRecord& record, ImportTarget& target) {
    // Counted before any check, so offered includes records that are refused or dropped after a
    // write failure.
    ++target.offered;
    if (!target.db || target.writeResult != SQLITE_OK || !IsAdmitted(record)) {
        record.Release();
        return 1;
    }
    const char* tag = target.srcid ? target.srcid : "";
    // The contact row is inserted first so its rowid can serve as the cref of the items; the sort
    // key is added afterwards.
    if (!ExecNew(target, StrFormat("INSERT INTO contact ([date],[srcid]) VALUES "
                                   "(strftime('%%s','now'),'%s')",
                                   SqlEscape(tag).c_str()))) {
        record.Release();
        return 1;
    }
    long long ref = sqlite3_last_insert_rowid(target.db);
    for (const ContactItem& item : record.items()) {
        // Results are not checked here: a refusal is kept in writeResult, turns the remaining
        // writes into no-ops and keeps this record out of stored.
        ExecNew(target,
                StrFormat("INSERT INTO item ([cref], [type], [value]) VALUES (%lld,%d,'%s')", ref,
                          static_cast<int>(item.type), SqlEscape(item.value).c_str()));
    }
    NameSlots slots = NameSlotsOf(record);
    ExecNew(target, StrFormat("UPDATE contact SET [sort]='%s' WHERE ref=%lld",
                              SqlEscape(SortKeyOf(slots)).c_str(), ref));
    // The name order option is read anew for each contact.
    bool surnameFirst = (RegGetNumber(kSettingOptions) & kOptionSurnameFirst) != 0;
    // The display name is stored as one more item of type kDisplayName, which is where
    // LoadContactList finds it.
    ExecNew(target, StrFormat("INSERT INTO item ([cref], [type], [value]) VALUES (%lld,%d,'%s')",
                              ref, static_cast<int>(kDisplayName),
                              SqlEscape(DisplayNameOf(slots, surnameFirst)).c_str()));
    if (target.writeResult == SQLITE_OK) ++target.stored;
    record.Release();
    return 1;
}

bool CopySourceContacts(ImportTarget& target) {
    std::string path = DatabasePath();
    struct stat st {};
    // Before the first rebuild there is nothing to carry over.
    if (stat(path.c_str(), &st) != 0 && errno == ENOENT) return target.writeResult == SQLITE_OK;
    sqlite3* old = OpenForReading(path);
    if (!old) {
        LogPrintf(
            "The previous contacts of <%s> cannot be carried over: the database <%s> "
            "cannot be opened",
            target.srcid ? target.srcid : "", path.c_str());
        return target.writeResult == SQLITE_OK;
    }
    // SELECT * is read by position: the contact columns are ref, srcid, date, sort and the item
    // columns are ref, cref, type, value, as CreateSchema creates them.
    std::string query = StrFormat("SELECT * FROM [contact] WHERE [srcid]='%s'",
                                  SqlEscape(target.srcid ? target.srcid : "").c_str());
    sqlite3_stmt* contacts = nullptr;
    int readResult = sqlite3_prepare_v2(old, query.c_str(), -1, &contacts, nullptr);
    // Stops on a read error, a refused write or the last row.
    while (readResult == SQLITE_OK && target.writeResult == SQLITE_OK) {
        int step = sqlite3_step(contacts);
        if (step != SQLITE_ROW) {
            // SQLITE_DONE is turned into SQLITE_OK so that only a real read error reaches the log
            // below.
            readResult = step == SQLITE_DONE ? SQLITE_OK : step;
            break;
        }
        long long oldRef = sqlite3_column_int64(contacts, 0);
        // The old ref is not copied: the new row gets its own ref, and the old one is used only to
        // find its items.
        if (!ExecNew(target, StrFormat("INSERT INTO [contact] ([srcid], [date], [sort]) "
                                       "VALUES('%s','%s','%s')",
                                       SqlEscape(ColumnText(contacts, 1)).c_str(),
                                       SqlEscape(ColumnText(contacts, 2)).c_str(),
                                       SqlEscape(ColumnText(contacts, 3)).c_str()))) {
            break;
        }
        long long newRef = sqlite3_last_insert_rowid(target.db);
        sqlite3_stmt* items = nullptr;
        std::string itemQuery = StrFormat("SELECT * FROM [item] WHERE [cref]=%lld", oldRef);
        readResult = sqlite3_prepare_v2(old, itemQuery.c_str(), -1, &items, nullptr);
        while (readResult == SQLITE_OK) {
            int itemStep = sqlite3_step(items);
            if (itemStep != SQLITE_ROW) {
                readResult = itemStep == SQLITE_DONE ? SQLITE_OK : itemStep;
                break;
            }
            if (!ExecNew(target, StrFormat("INSERT INTO [item] ([cref], [type], [value]) "
                                           "VALUES('%lld','%d','%s')",
                                           newRef, sqlite3_column_int(items, 2),
                                           SqlEscape(ColumnText(items, 3)).c_str()))) {
                break;
            }
        }
        // Finalized even when the prepare failed, which SQLite accepts for a null statement.
        sqlite3_finalize(items);
    }
    if (readResult != SQLITE_OK) {
        LogPrintf("The previous contacts of <%s> were carried over only in part: %s",
                  target.srcid ? target.srcid : "", sqlite3_errstr(readResult));
    }
    sqlite3_finalize(contacts);
    sqlite3_close(old);
    // Read errors are only logged. The result reports the new database's state, so a partial
    // carry-over still returns true.
    return target.writeResult == SQLITE_OK;
}

int ForEachContact(ContactRefCallback callback, void* user) {
    // Returns 0 without a callback or a readable file and 1 otherwise, even when the query cannot
    // be prepared; a callback returning 0 ends the walk early.
    if (!callback) return 0;
    sqlite3* db = OpenForReading(DatabasePath());
    if (!db) return 0;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT ref FROM [contact] ORDER BY [sort] ASC", -1, &stmt,
                           nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            if (callback(sqlite3_column_int(stmt, 0), user) == 0) break;
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return 1;
}

size_t ReadContactItems(int ref, ContactRecord& record) {
    // Emptied first, so a failed open or query leaves an empty record and returns 0.
    record.Release();
    sqlite3* db = OpenForReading(DatabasePath());
    if (!db) return 0;
    std::string query =
        StrFormat("SELECT type,value FROM [item] WHERE [cref]=%d ORDER BY [type] ASC", ref);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        // The count is checked before each step, so rows after the 64th are never read; items
        // arrive in ascending type.
        while (record.count() < ContactRecord::kMaxItems && sqlite3_step(stmt) == SQLITE_ROW) {
            record.Add(static_cast<uint32_t>(sqlite3_column_int(stmt, 0)), ColumnText(stmt, 1));
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return record.count();
}

}  // namespace kd::contacts
