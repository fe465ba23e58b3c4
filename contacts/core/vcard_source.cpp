// vCard files as a contact source: one file, or every vCard file of a folder.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/cpp/log.h"
#include "common/cpp/textutil.h"
#include "contacts/core/import_error.h"
#include "contacts/core/sources.h"
#include "contacts/core/vcard.h"
#include "platform/system/files.h"
#include "platform/system/folders.h"

namespace kd::contacts {
namespace {

// Upper bound on vCard files taken from one folder; the listing loop below reads at most four
// times this many directory entries.
constexpr size_t kMaxFolderFiles = 10000;

// Reads the whole file, up to kMaxVCardTextBytes, parses it, and hands each card to `callback` as
// its own fresh ContactRecord. On a read failure it sets the import error from errno, with its own
// message for EFBIG. False means nothing was delivered from this file.
bool ReadOneFile(const std::string& path, ContactCallback callback, ImportTarget& target) {
    std::string text;
    if (!kd::sys::ReadWholeFile(path, text, kMaxVCardTextBytes)) {
        // errno is saved before LogPrintf, which may change it.
        int err = errno;
        LogPrintf("vCard file <%s> not read: %s", path.c_str(), strerror(err));
        SetImportError(static_cast<uint32_t>(err),
                       err == EFBIG ? "Die vCard-Datei ist zu groß." : nullptr);
        return false;
    }
    VCardParseResult parsed;
    ParseVCards(text, parsed);
    if (parsed.skippedLines) {
        LogPrintf("vCard file <%s>: %zu lines skipped", path.c_str(), parsed.skippedLines);
    }
    // An emptied, overwritten or foreign file must not empty the contacts it gave before: the
    // source fails and keeps them.
    if (parsed.cards.empty()) {
        LogPrintf("vCard file <%s> holds no readable card (%zu bytes)", path.c_str(), text.size());
        // For a path without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole path
        // is the name.
        std::string name = path.substr(path.rfind('/') + 1);
        SetImportError(
            EBADMSG,
            StrFormat("Die Datei <%s> enthält keine lesbare vCard.", name.c_str()).c_str());
        return false;
    }
    for (const VCard& card : parsed.cards) {
        ContactRecord record;
        VCardToRecord(card, record);
        callback(record, target);
    }
    return true;
}

// The match ignores case, so "Anna.VCF" and "x.VCard" are both taken.
bool IsVCardName(const std::string& name) {
    return EndsWithNoCase(name, ".vcf") || EndsWithNoCase(name, ".vcard");
}

}  // namespace

// Resets the import error first, so a later failure describes this call. Anything stat accepts
// that is not a directory is read as a single file. A folder is read file by file in name order.
bool ReadVCardSource(const std::string& path, ContactCallback callback, ImportTarget& target) {
    ResetImportError();
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) {
        SetImportError(path.empty() ? ENOENT : static_cast<uint32_t>(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) return ReadOneFile(path, callback, target);

    DIR* dir = opendir(path.c_str());
    if (!dir) {
        SetImportError(static_cast<uint32_t>(errno));
        return false;
    }
    std::vector<std::string> names;
    // The bound stops the listing of a huge folder after 40000 entries, whatever they are; vCard
    // names beyond the first 10000 found are dropped without notice.
    for (size_t n = 0; n < kMaxFolderFiles * 4; ++n) {
        dirent* entry = readdir(dir);
        if (!entry) break;
        if (IsVCardName(entry->d_name) && names.size() < kMaxFolderFiles)
            names.push_back(entry->d_name);
    }
    closedir(dir);
    if (names.empty()) {
        LogPrintf("vCard folder <%s> holds no vCard file", path.c_str());
        SetImportError(ENOENT, "Im Ordner ist keine vCard-Datei (*.vcf, *.vcard).");
        return false;
    }
    // The same order every time, so the database is the same for the same folder.
    std::sort(names.begin(), names.end());
    bool ok = true;
    for (const std::string& name : names) {
        // A failing file does not stop the rest: the other files still deliver their cards, but
        // the whole call then reports false.
        if (!ReadOneFile(kd::sys::JoinPath(path, name), callback, target)) ok = false;
    }
    return ok;
}

}  // namespace kd::contacts
