// Thunderbird address books as a contact source. Thunderbird may be running and writing to its
// files, so each address book is copied (with its write-ahead log) into a private folder and read
// there; the profile's files are only ever read.
#include <dirent.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "common/cpp/log.h"
#include "common/cpp/textutil.h"
#include "contacts/core/import_error.h"
#include "contacts/core/item_types.h"
#include "contacts/core/sources.h"
#include "contacts/core/vcard.h"
#include "platform/system/files.h"
#include "platform/system/folders.h"

namespace kd::contacts {
namespace {

// At most 256 MiB is read from an address book, and at most as much from its write-ahead log.
constexpr size_t kMaxBookBytes = 256u << 20;
// Only this many matching names of a profile folder are kept, taken in directory order before
// sorting.
constexpr size_t kMaxBooks = 64;

// A private copy of an address book, removed with its folder at the end.
class BookCopy {
  public:
    // An empty folder_ means mkdtemp failed and nothing was created. Otherwise the copy, its log
    // and the side files SQLite may create while reading it are removed first, because rmdir
    // succeeds only on an empty folder.
    ~BookCopy() {
        if (folder_.empty()) return;
        unlink(path_.c_str());
        unlink((path_ + "-wal").c_str());
        unlink((path_ + "-shm").c_str());
        unlink((path_ + "-journal").c_str());
        rmdir(folder_.c_str());
    }
    bool Make(const std::string& source) {
        // mkdtemp replaces the trailing XXXXXX in place, which is why the string's own buffer is
        // passed.
        std::string folder = kd::sys::JoinPath(kd::sys::TempDir(), "keldora-abook-XXXXXX");
        if (!mkdtemp(folder.data())) return false;
        folder_ = folder;
        path_ = kd::sys::JoinPath(folder_, "abook.sqlite");
        std::string data;
        if (!kd::sys::ReadWholeFile(source, data, kMaxBookBytes) ||
            !kd::sys::WriteFileAtomic(path_, data, 0600)) {
            return false;
        }
        // Changes Thunderbird has not yet moved into the file live in its write-ahead log.
        std::string wal;
        // A missing log is not an error; the copy then simply has none. Only a log that was read
        // but could not be written makes the copy fail.
        if (kd::sys::ReadWholeFile(source + "-wal", wal, kMaxBookBytes) &&
            !kd::sys::WriteFileAtomic(path_ + "-wal", wal, 0600)) {
            return false;
        }
        return true;
    }
    const std::string& path() const { return path_; }

  private:
    std::string folder_;
    std::string path_;
};

// Cards of the classic properties, where a card has no vCard of its own.
void AddClassic(const std::map<std::string, std::string>& props, ContactRecord& record) {
    auto get = [&](const char* name) {
        auto it = props.find(name);
        return it == props.end() ? std::string() : it->second;
    };
    struct Field {
        const char* name;
        uint32_t type;
    };
    static const Field kFields[] = {
        {"LastName", kSurname},
        {"FirstName", kGivenName},
        {"Company", kCompany},
        {"Department", kDepartment},
        {"JobTitle", kJobTitle},
        {"WorkPhone", kPhone | kBusiness},
        {"HomePhone", kPhone | kHome},
        {"CellularNumber", kMobile},
        {"FaxNumber", kFax},
        {"PagerNumber", kPager},
        {"PrimaryEmail", kEmail},
        {"SecondEmail", kEmail},
        {"WorkAddress", kStreet | kBusiness},
        {"WorkCity", kCity | kBusiness},
        {"WorkState", kRegion | kBusiness},
        {"WorkZipCode", kPostalCode | kBusiness},
        {"WorkCountry", kCountry | kBusiness},
        {"HomeAddress", kStreet | kHome},
        {"HomeCity", kCity | kHome},
        {"HomeState", kRegion | kHome},
        {"HomeZipCode", kPostalCode | kHome},
        {"HomeCountry", kCountry | kHome},
        {"WebPage1", kBusinessHomePage},
        {"WebPage2", kPersonalHomePage},
        {"Notes", kNotes},
    };
    for (const Field& f : kFields) record.AddUnique(f.type, get(f.name));
    // DisplayName stands in as the given name only when the record already has entries and neither
    // name part exists.
    if (record.count() > 0 && get("LastName").empty() && get("FirstName").empty()) {
        record.AddUnique(kGivenName, get("DisplayName"));
    }
}

bool ReadBook(const std::string& source, ContactCallback callback, ImportTarget& target) {
    BookCopy copy;
    if (!copy.Make(source)) {
        int err = errno;
        SetImportError(static_cast<uint32_t>(err));
        LogPrintf("Thunderbird address book <%s> not copied: %s", source.c_str(), strerror(err));
        return false;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(copy.path().c_str(), &db) != SQLITE_OK) {
        // sqlite3_open can hand back a handle even when it fails, so the handle is closed here
        // too; closing a null handle does nothing.
        sqlite3_close(db);
        SetImportError(EINVAL, "Das Thunderbird-Adressbuch kann nicht gelesen werden.");
        return false;
    }
    sqlite3_stmt* stmt = nullptr;
    // Rows come sorted by card, so each card's properties arrive together and "order" lists the
    // cards in that sorted order. The loop ends at the first step result other than SQLITE_ROW.
    bool ok = sqlite3_prepare_v2(db, "SELECT card, name, value FROM properties ORDER BY card", -1,
                                 &stmt, nullptr) == SQLITE_OK;
    if (!ok) {
        SetImportError(EINVAL, "Die Datei ist kein Thunderbird-Adressbuch.");
    }
    std::map<std::string, std::map<std::string, std::string>> cards;
    std::vector<std::string> order;
    while (ok && sqlite3_step(stmt) == SQLITE_ROW) {
        auto text = [&](int col) {
            const unsigned char* t = sqlite3_column_text(stmt, col);
            return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
        };
        std::string card = text(0);
        if (!cards.count(card)) order.push_back(card);
        // When a card repeats a property name, the last value read is kept.
        cards[card][text(1)] = text(2);
    }
    sqlite3_finalize(stmt);
    // The statement and the database are released before any record is built, so no handle stays
    // open on the copy when BookCopy removes its files.
    sqlite3_close(db);
    if (!ok) return false;
    for (const std::string& id : order) {
        const auto& props = cards[id];
        ContactRecord record;
        // A card's stored vCard takes precedence over its classic properties. Only the first card
        // parsed from it is used, and a vCard that yields none leaves the record with just the
        // key.
        auto vcard = props.find("_vCard");
        if (vcard != props.end()) {
            VCardParseResult parsed;
            ParseVCards(vcard->second, parsed);
            if (!parsed.cards.empty()) VCardToRecord(parsed.cards.front(), record);
        } else {
            AddClassic(props, record);
        }
        // The card id becomes the unique key, and every card reaches the callback, even one with
        // no other fields.
        record.AddUnique(kUniqueKey, id);
        callback(record, target);
    }
    return true;
}

// The match ignores case: "abook.sqlite" and "abook-2.sqlite" match, as does "history.sqlite",
// while "abook.sqlite-wal" does not, so log files are never read as books of their own.
bool IsBookName(const std::string& name) {
    return (StartsWithNoCase(name, "abook") && EndsWithNoCase(name, ".sqlite")) ||
           EqualsNoCase(name, "history.sqlite");
}

}  // namespace

bool ReadThunderbirdSource(const std::string& path, ContactCallback callback,
                           ImportTarget& target) {
    // The error record is cleared first, so any reason found later belongs to this read.
    ResetImportError();
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) {
        SetImportError(ENOENT);
        return false;
    }
    // A path that is not a folder is read as a single address book, whatever its name.
    if (!S_ISDIR(st.st_mode)) return ReadBook(path, callback, target);
    DIR* dir = opendir(path.c_str());
    if (!dir) {
        SetImportError(static_cast<uint32_t>(errno));
        return false;
    }
    std::vector<std::string> names;
    for (size_t n = 0; n < 100000; ++n) {
        dirent* entry = readdir(dir);
        if (!entry) break;
        if (IsBookName(entry->d_name) && names.size() < kMaxBooks) names.push_back(entry->d_name);
    }
    closedir(dir);
    // Sorting by byte value fixes the reading order, whatever order the directory listed the names
    // in.
    std::sort(names.begin(), names.end());
    if (names.empty()) {
        SetImportError(ENOENT, "Im Thunderbird-Profil ist kein Adressbuch.");
        return false;
    }
    // Every book is read even after one fails. The result is false when any read failed, and the
    // error record holds what the failing reads set.
    bool ok = true;
    for (const std::string& name : names) {
        if (!ReadBook(kd::sys::JoinPath(path, name), callback, target)) ok = false;
    }
    return ok;
}

}  // namespace kd::contacts
