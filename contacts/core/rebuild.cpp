#include "contacts/core/rebuild.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "common/cpp/textutil.h"
#include "contacts/core/database.h"
#include "contacts/core/import_error.h"
#include "contacts/core/item_types.h"
#include "contacts/core/sample_table.h"

namespace kd::contacts {
namespace {

constexpr const char kTempPrefix[] = "CT_";

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The file a rebuild writes. It lies beside the live database, so the final rename never crosses
// file systems and is atomic. The rebuild holds an advisory lock on it for its whole life: a
// file of this name that nobody holds belongs to a rebuild that was killed.
class TempDatabase {
  public:
    TempDatabase() = default;
    TempDatabase(const TempDatabase&) = delete;
    TempDatabase& operator=(const TempDatabase&) = delete;
    ~TempDatabase() { Discard(); }

    bool Create(const std::string& folder) {
        std::string name = folder + "/" + kTempPrefix + "XXXXXX";
        fd_ = mkostemp(name.data(), O_CLOEXEC);
        if (fd_ < 0) return false;
        path_ = name;
        flock(fd_, LOCK_EX);
        return true;
    }
    const std::string& path() const { return path_; }

    // Makes the written file durable and renames it over `target`. The temporary file is gone
    // afterwards either way.
    bool InstallAs(const std::string& target) {
        bool ok = fsync(fd_) == 0 && rename(path_.c_str(), target.c_str()) == 0;
        int saved = errno;
        if (ok) {
            path_.clear();
            int dir = open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir >= 0) {
                fsync(dir);
                close(dir);
            }
        } else {
            LogPrintf("Could not install the new contacts database <%s>: %s", target.c_str(),
                      strerror(saved));
        }
        Discard();
        errno = saved;
        return ok;
    }

    void Discard() {
        if (!path_.empty()) {
            unlink(path_.c_str());
            unlink((path_ + "-journal").c_str());
            path_.clear();
        }
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

  private:
    std::string path_;
    int fd_ = -1;
};

// Removes what killed rebuilds left in `folder`: temporary files nobody holds a lock on.
void RemoveStaleTemporaries(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> stale;
    // A folder holds few files; the count bounds the loop anyway.
    for (size_t n = 0; n < 100000; ++n) {
        dirent* entry = readdir(dir);
        if (!entry) break;
        std::string name = entry->d_name;
        if (name.compare(0, 3, kTempPrefix) != 0 || name.size() != 9) continue;
        std::string path = folder + "/" + name;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) stale.push_back(path);
        close(fd);
    }
    closedir(dir);
    for (const std::string& path : stale) {
        LogPrintf("Removing the temporary contacts database <%s> of an interrupted update",
                  path.c_str());
        unlink(path.c_str());
        unlink((path + "-journal").c_str());
    }
}

// Opens the new database; logs and (with `messages`) tells the user when it cannot.
sqlite3* OpenNew(const std::string& path, int openError, bool messages, void* owner) {
    sqlite3* db = nullptr;
    int rc = openError;
    if (rc == SQLITE_OK) rc = sqlite3_open(path.c_str(), &db);
    if (rc != SQLITE_OK) {
        sqlite3_close(db);
        LogPrintf("Fehler beim Öffnen der Datenbank-Datei <%s>: %d", path.c_str(), rc);
        if (messages) {
            ShowContactsMessage(owner,
                                StrFormat("Die Datei <%s> kann nicht geöffnet werden (Fehler %d)",
                                          path.c_str(), rc),
                                "Fehler beim Öffnen der Datenbank-Datei", MessageIcon::Warning);
        }
        return nullptr;
    }
    return db;
}

void Exec(sqlite3* db, const char* sql) {
    sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// Runs one source inside a savepoint. A source that fails part-way has what it stored so far
// rolled back, and its contacts of the previous database are carried over instead, so a contact
// is never there twice.
void RunSource(ContactSource& source, sqlite3* db, uint32_t flags, void* owner,
               SourceOutcome& outcome) {
    outcome.name = source.Name();
    outcome.enabled = source.Enabled();
    if (!outcome.enabled) return;
    ImportTarget target;
    target.db = db;
    target.srcid = source.Tag();
    Exec(db, "SAVEPOINT source");
    ResetImportError();
    outcome.ok = source.Read(AddContact, target, flags);
    outcome.offered = target.offered;
    outcome.stored = target.stored;
    if (outcome.ok) {
        Exec(db, "RELEASE source");
        RegSetNumber(true, source.Setting("LastUpdate").c_str(),
                     static_cast<uint32_t>(ContactsNow()));
        return;
    }
    Exec(db, "ROLLBACK TO source");
    Exec(db, "RELEASE source");
    outcome.stored = 0;
    std::string error = ImportErrorText();
    StrCopy(target.errorText, sizeof target.errorText, error);
    outcome.error = target.errorText;
    SourceFailureTexts texts = source.FailureTexts();
    LogPrintf("%s%s", texts.logPrefix, target.errorText);
    if (flags & kRebuildShowMessages) {
        ShowContactsMessage(owner, target.errorText, texts.caption, texts.icon);
    }
    CopySourceContacts(db, source.Tag());
}

// The common frame of a rebuild and of the test database: temporary file, schema, `fill`, end of
// the transaction, replace.
template <typename Fill>
int BuildDatabase(void* owner, bool messages, Fill fill) {
    std::string dbPath = DatabasePath();
    if (dbPath.empty()) {
        LogPrintf("Fehler beim Öffnen der Datenbank-Datei <%s>: %d", dbPath.c_str(),
                  SQLITE_CANTOPEN);
        return 0;
    }
    std::string folder = FolderOf(dbPath);
    RemoveStaleTemporaries(folder);
    TempDatabase temp;
    int openError = temp.Create(folder) ? SQLITE_OK : SQLITE_CANTOPEN;
    std::string tempPath = openError == SQLITE_OK ? temp.path() : folder + "/CT_XXXXXX";
    sqlite3* db = OpenNew(tempPath, openError, messages, owner);
    if (!db) return 0;
    CreateSchema(db);
    fill(db);
    Exec(db, "END TRANSACTION");
    sqlite3_close(db);
    return temp.InstallAs(dbPath) ? 1 : 0;
}

std::string RandomSample(uint32_t type) {
    for (size_t attempt = 0; attempt < kSampleTableSize; ++attempt) {
        const SampleEntry& entry = kSampleTable[static_cast<size_t>(rand()) % kSampleTableSize];
        if (entry.type == type) return entry.text;
    }
    return "???";
}

}  // namespace

int RebuildContacts(void* owner, uint32_t flags, RebuildReport* report,
                    const std::vector<ContactSource*>* sources) {
    std::vector<std::unique_ptr<ContactSource>> owned;
    std::vector<ContactSource*> list;
    if (sources) {
        list = *sources;
    } else {
        owned = MakeDefaultSources();
        for (auto& source : owned) list.push_back(source.get());
    }
    RebuildReport local;
    RebuildReport& out = report ? *report : local;
    out = RebuildReport{};
    int result = BuildDatabase(owner, (flags & kRebuildShowMessages) != 0, [&](sqlite3* db) {
        for (ContactSource* source : list) {
            out.sources.emplace_back();
            RunSource(*source, db, flags, owner, out.sources.back());
        }
        RegSetNumber(true, kSettingLastUpdate, static_cast<uint32_t>(ContactsNow()));
    });
    out.installed = result != 0;
    return result;
}

int CreateTestDatabase(int count) {
    return BuildDatabase(nullptr, false, [&](sqlite3* db) {
        ImportTarget target;
        target.db = db;
        target.srcid = kTestDataTag;
        for (int i = 0; i < count; ++i) {
            ContactRecord record;
            record.Add(kSurname, RandomSample(kSurname));
            record.Add(kGivenName, RandomSample(kGivenName));
            record.Add(kCompany, RandomSample(kCompany));
            int r1 = rand();
            int r2 = rand();
            int r3 = rand();
            record.Add(kPhone, StrFormat("+49 (%d) %d %d", r3 % 9000 + 100, r2 % 900 + 100,
                                         r1 % 9000 + 1000));
            record.Add(kMobile, "???");
            record.Add(kFax, "???");
            AddContact(record, target);
        }
    });
}

}  // namespace kd::contacts
