#include "contacts/core/database.h"

#include <algorithm>
#include <mutex>

#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "common/cpp/textutil.h"
#include "contacts/core/item_types.h"

namespace kd::contacts {
namespace {

std::mutex gPathMutex;
std::string gLastPath;

// Statements run as composed; a failing one only leaves its row missing, as with any source
// value that SQLite refuses.
void Exec(sqlite3* db, const std::string& sql) {
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

const char* ColumnText(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    return text ? reinterpret_cast<const char*>(text) : "";
}

// Readers open the live file read-only: a read before the first rebuild must not leave an empty
// database behind.
sqlite3* OpenForReading(const std::string& path) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
        LogPrintf("Fehler beim Öffnen der Datenbank-Datei <%s>: %d", path.c_str(), rc);
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

std::string CutAt(const std::string& text, size_t maxBytes) {
    return text.substr(0, Utf8PrefixLength(text, maxBytes));
}

}  // namespace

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
    if (GetDataFolder(folder, sizeof folder, LogUser))
        gLastPath = std::string(folder) + "contacts.sqlite";
    return gLastPath;
}

void CreateSchema(sqlite3* db) {
    Exec(db, "BEGIN TRANSACTION");
    Exec(db, "CREATE TABLE info (key TEXT, value TEXT)");
    Exec(db, "INSERT INTO info VALUES('created',strftime('%s','now'))");
    Exec(db, StrFormat("INSERT INTO info VALUES('version',%d)", kSchemaVersion));
    Exec(db, "CREATE TABLE contact (ref INTEGER PRIMARY KEY, srcid TEXT, date INTEGER, sort TEXT)");
    Exec(db, "CREATE TABLE item (ref INTEGER PRIMARY KEY, cref INTEGER, type INTEGER, value TEXT)");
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

bool IsAdmitted(const ContactRecord& record) {
    bool phone = std::any_of(record.items().begin(), record.items().end(),
                             [](const ContactItem& item) { return IsTelephone(item.type); });
    NameSlots slots = NameSlotsOf(record);
    return phone && (!slots.surname.empty() || !slots.givenName.empty() || !slots.company.empty());
}

std::string SortKeyOf(const NameSlots& slots) {
    std::string key =
        CutAt(slots.surname + slots.givenName + slots.company + slots.department, kSortKeyBytes);
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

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
    ++target.offered;
    if (!target.db || !IsAdmitted(record)) {
        record.Release();
        return 1;
    }
    const char* tag = target.srcid ? target.srcid : "";
    Exec(target.db,
         StrFormat("INSERT INTO contact ([date],[srcid]) VALUES (strftime('%%s','now'),'%s')",
                   SqlEscape(tag).c_str()));
    long long ref = sqlite3_last_insert_rowid(target.db);
    for (const ContactItem& item : record.items()) {
        Exec(target.db,
             StrFormat("INSERT INTO item ([cref], [type], [value]) VALUES (%lld,%d,'%s')", ref,
                       static_cast<int>(item.type), SqlEscape(item.value).c_str()));
    }
    NameSlots slots = NameSlotsOf(record);
    Exec(target.db, StrFormat("UPDATE contact SET [sort]='%s' WHERE ref=%lld",
                              SqlEscape(SortKeyOf(slots)).c_str(), ref));
    bool surnameFirst = (RegGetNumber(kSettingOptions) & kOptionSurnameFirst) != 0;
    Exec(target.db, StrFormat("INSERT INTO item ([cref], [type], [value]) VALUES (%lld,%d,'%s')",
                              ref, static_cast<int>(kDisplayName),
                              SqlEscape(DisplayNameOf(slots, surnameFirst)).c_str()));
    ++target.stored;
    record.Release();
    return 1;
}

int CopySourceContacts(sqlite3* newDb, const char* tag) {
    std::string path = DatabasePath();
    sqlite3* old = OpenForReading(path);
    if (!old) return 0;
    std::string query =
        StrFormat("SELECT * FROM [contact] WHERE [srcid]='%s'", SqlEscape(tag ? tag : "").c_str());
    sqlite3_stmt* contacts = nullptr;
    if (sqlite3_prepare_v2(old, query.c_str(), -1, &contacts, nullptr) == SQLITE_OK) {
        while (sqlite3_step(contacts) == SQLITE_ROW) {
            long long oldRef = sqlite3_column_int64(contacts, 0);
            Exec(newDb, StrFormat("INSERT INTO [contact] ([srcid], [date], [sort]) "
                                  "VALUES('%s','%s','%s')",
                                  SqlEscape(ColumnText(contacts, 1)).c_str(),
                                  SqlEscape(ColumnText(contacts, 2)).c_str(),
                                  SqlEscape(ColumnText(contacts, 3)).c_str()));
            long long newRef = sqlite3_last_insert_rowid(newDb);
            sqlite3_stmt* items = nullptr;
            std::string itemQuery = StrFormat("SELECT * FROM [item] WHERE [cref]=%lld", oldRef);
            if (sqlite3_prepare_v2(old, itemQuery.c_str(), -1, &items, nullptr) == SQLITE_OK) {
                while (sqlite3_step(items) == SQLITE_ROW) {
                    Exec(newDb, StrFormat("INSERT INTO [item] ([cref], [type], [value]) "
                                          "VALUES('%d','%d','%s')",
                                          static_cast<int>(newRef), sqlite3_column_int(items, 2),
                                          SqlEscape(ColumnText(items, 3)).c_str()));
                }
            }
            sqlite3_finalize(items);
        }
    }
    sqlite3_finalize(contacts);
    sqlite3_close(old);
    return 1;
}

int ForEachContact(ContactRefCallback callback, void* user) {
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
    record.Release();
    sqlite3* db = OpenForReading(DatabasePath());
    if (!db) return 0;
    std::string query =
        StrFormat("SELECT type,value FROM [item] WHERE [cref]=%d ORDER BY [type] ASC", ref);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (record.count() < ContactRecord::kMaxItems && sqlite3_step(stmt) == SQLITE_ROW) {
            record.Add(static_cast<uint32_t>(sqlite3_column_int(stmt, 0)), ColumnText(stmt, 1));
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return record.count();
}

}  // namespace kd::contacts
