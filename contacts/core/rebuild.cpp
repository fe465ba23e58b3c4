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
#include "platform/system/german_errors.h"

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

    // Makes the written file durable and renames it over `target`, then syncs the folder so the
    // rename itself survives a crash. False (errno set, the live file untouched) when the file
    // cannot be synced or renamed. The temporary file is gone afterwards either way.
    bool InstallAs(const std::string& target) {
        bool ok = fsync(fd_) == 0 && rename(path_.c_str(), target.c_str()) == 0;
        int saved = errno;
        if (ok) {
            path_.clear();
            // The new file is in place and complete; a folder that cannot be synced only risks
            // the older complete file coming back after a crash.
            int dir = open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir < 0 || fsync(dir) != 0) {
                LogPrintf("The folder of <%s> could not be synced: %s", target.c_str(),
                          strerror(errno));
            }
            if (dir >= 0) close(dir);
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

// The system error behind a refused statement; SQLite does not always know one.
int ErrnoOf(int sqliteResult, int systemError) {
    if (systemError != 0) return systemError;
    switch (sqliteResult & 0xFF) {
        case SQLITE_FULL:
            return ENOSPC;
        case SQLITE_READONLY:
            return EROFS;
        case SQLITE_NOMEM:
            return ENOMEM;
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return EACCES;
        default:
            return EIO;
    }
}

// A rebuild whose database does not replace the live one: the log gets the details in English,
// the report (and with `messages` a message box) a German sentence with the reason.
void Refuse(const std::string& dbPath, const std::string& detail, int err, bool messages,
            void* owner, std::string& reportError) {
    LogPrintf("The contacts database <%s> was not replaced, the previous one stays: %s (%s)",
              dbPath.c_str(), detail.c_str(), strerror(err));
    reportError = StrFormat(
        "Die Kontakte-Datenbank <%s> konnte nicht gespeichert werden: %s. Die bisherigen "
        "Kontakte bleiben erhalten.",
        dbPath.c_str(), GermanSystemError(err).c_str());
    if (messages) {
        ShowContactsMessage(owner, reportError, "Fehler beim Speichern der Kontakte",
                            MessageIcon::Error);
    }
}

// Runs one source inside a savepoint. A source that fails part-way has what it stored so far
// rolled back, and its contacts of the previous database are carried over instead, so a contact
// is never there twice. A statement the database refuses ends up in `base`.
void RunSource(ContactSource& source, ImportTarget& base, uint32_t flags, void* owner,
               SourceOutcome& outcome) {
    outcome.name = source.Name();
    outcome.enabled = source.Enabled();
    if (!outcome.enabled) return;
    ImportTarget target;
    target.db = base.db;
    target.srcid = source.Tag();
    ExecNew(target, "SAVEPOINT source");
    ResetImportError();
    outcome.ok = source.Read(AddContact, target, flags);
    outcome.offered = target.offered;
    outcome.stored = target.stored;
    if (outcome.ok) {
        ExecNew(target, "RELEASE source");
    } else {
        ExecNew(target, "ROLLBACK TO source");
        ExecNew(target, "RELEASE source");
        outcome.stored = 0;
        std::string error = ImportErrorText();
        StrCopy(target.errorText, sizeof target.errorText, error);
        outcome.error = target.errorText;
        SourceFailureTexts texts = source.FailureTexts();
        LogPrintf("%s%s", texts.logPrefix, target.errorText);
        if (flags & kRebuildShowMessages) {
            ShowContactsMessage(owner, target.errorText, texts.caption, texts.icon);
        }
        CopySourceContacts(target);
    }
    base.writeResult = target.writeResult;
    base.writeErrno = target.writeErrno;
}

// The common frame of a rebuild and of the test database: temporary file, schema, `fill`, end of
// the transaction, replace. Any statement refused on the way, a failed commit or close, or a
// file that cannot be synced keeps the live database.
template <typename Fill>
bool BuildDatabase(void* owner, bool messages, std::string& error, Fill fill) {
    std::string dbPath = DatabasePath();
    if (dbPath.empty()) {
        Refuse(dbPath, "no data folder", ENOENT, messages, owner, error);
        return false;
    }
    std::string folder = FolderOf(dbPath);
    RemoveStaleTemporaries(folder);
    TempDatabase temp;
    if (!temp.Create(folder)) {
        int err = errno;
        Refuse(dbPath, "no temporary file in " + folder, err, messages, owner, error);
        return false;
    }
    ImportTarget base;
    int rc = sqlite3_open_v2(temp.path().c_str(), &base.db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        int err = ErrnoOf(rc, base.db ? sqlite3_system_errno(base.db) : 0);
        sqlite3_close(base.db);
        Refuse(dbPath,
               StrFormat("%s cannot be opened: %s", temp.path().c_str(), sqlite3_errstr(rc)), err,
               messages, owner, error);
        return false;
    }
    if (CreateSchema(base)) fill(base);
    ExecNew(base, "COMMIT");
    std::string detail;
    if (base.writeResult != SQLITE_OK) {
        detail = std::string("SQLite: ") + sqlite3_errstr(base.writeResult);
    }
    int closed = sqlite3_close(base.db);
    if (closed != SQLITE_OK) {
        sqlite3_close_v2(base.db);  // the connection goes once its last statement does
        if (detail.empty()) {
            base.writeResult = closed;
            detail = std::string("closing: ") + sqlite3_errstr(closed);
        }
    }
    if (base.writeResult != SQLITE_OK) {
        Refuse(dbPath, detail, ErrnoOf(base.writeResult, base.writeErrno), messages, owner, error);
        return false;
    }
    if (!temp.InstallAs(dbPath)) {
        int err = errno;
        Refuse(dbPath, "the new file could not be synced and renamed", err, messages, owner, error);
        return false;
    }
    return true;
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
    std::vector<ContactSource*> read;
    bool installed = BuildDatabase(
        owner, (flags & kRebuildShowMessages) != 0, out.error, [&](ImportTarget& base) {
            for (ContactSource* source : list) {
                // After a refused statement nothing more can be stored: no point reading on.
                if (base.writeResult != SQLITE_OK) break;
                out.sources.emplace_back();
                RunSource(*source, base, flags, owner, out.sources.back());
                read.push_back(source);
            }
        });
    out.installed = installed;
    if (!installed) return 0;
    // Only a database that is in place counts as an update.
    uint32_t now = static_cast<uint32_t>(ContactsNow());
    for (size_t i = 0; i < read.size(); ++i) {
        if (out.sources[i].ok) RegSetNumber(true, read[i]->Setting("LastUpdate").c_str(), now);
    }
    RegSetNumber(true, kSettingLastUpdate, now);
    return 1;
}

int CreateTestDatabase(int count) {
    std::string error;
    return BuildDatabase(nullptr, false, error,
                         [&](ImportTarget& base) {
                             ImportTarget target;
                             target.db = base.db;
                             target.srcid = kTestDataTag;
                             for (int i = 0; i < count && target.writeResult == SQLITE_OK; ++i) {
                                 ContactRecord record;
                                 record.Add(kSurname, RandomSample(kSurname));
                                 record.Add(kGivenName, RandomSample(kGivenName));
                                 record.Add(kCompany, RandomSample(kCompany));
                                 int r1 = rand();
                                 int r2 = rand();
                                 int r3 = rand();
                                 record.Add(kPhone, StrFormat("+49 (%d) %d %d", r3 % 9000 + 100,
                                                              r2 % 900 + 100, r1 % 9000 + 1000));
                                 record.Add(kMobile, "???");
                                 record.Add(kFax, "???");
                                 AddContact(record, target);
                             }
                             base.writeResult = target.writeResult;
                             base.writeErrno = target.writeErrno;
                         })
               ? 1
               : 0;
}

}  // namespace kd::contacts
