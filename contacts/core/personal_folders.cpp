// The personal folders source: the contacts of a personal folders file (.pst, .ost).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "common/cpp/textutil.h"
#include "contacts/core/import_error.h"
#include "contacts/core/item_types.h"
#include "contacts/core/pst/pst_reader.h"
#include "contacts/core/sources.h"

namespace kd::contacts {

bool ReadPersonalFoldersFile(const std::string& path, ContactCallback callback,
                             ImportTarget& target) {
    ResetImportError();
    // An empty path means no file is configured; it is reported as ENOENT without calling open.
    int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetImportError(path.empty() ? ENOENT : static_cast<uint32_t>(errno));
        return false;
    }
    pst::FileSource source(fd);
    // Each contact goes to the callback together with the target, and its record is released
    // before the reader goes on.
    pst::PstOutcome outcome = pst::ReadContacts(source, [&](ContactRecord& record) {
        callback(record, target);
        record.Release();
    });
    // The descriptor is closed as soon as reading ends, before the outcome is examined, so every
    // return below leaves it closed.
    close(fd);
    // Skipped nodes are logged even when the read succeeds, and the contacts already read stay in
    // the target.
    if (outcome.skippedNodes) {
        LogPrintf("Personal folders file <%s>: %zu nodes could not be read", path.c_str(),
                  outcome.skippedNodes);
    }
    if (outcome.ok) return true;
    LogPrintf("Personal folders file <%s> not read: %s", path.c_str(), outcome.detail.c_str());
    // Read and signature failures mean the file is not a PST file, version and encoding failures
    // mean an unsupported format, and any other error counts as damage.
    switch (outcome.error) {
        case pst::NdbError::kRead:
        case pst::NdbError::kSignature:
            SetImportError(EINVAL, "Die Datei ist keine PST-Datei.");
            break;
        case pst::NdbError::kVersion:
        case pst::NdbError::kEncoding:
            SetImportError(ENOTSUP, "Dieses Format der PST-Datei wird nicht unterstützt.");
            break;
        default:
            SetImportError(EBADMSG, "Die PST-Datei ist beschädigt.");
            break;
    }
    return false;
}

bool ReadPersonalFolders(ContactCallback callback, ImportTarget& target) {
    std::string path;
    // An empty setting value ends in ENOENT in ReadPersonalFoldersFile.
    RegGetString(SourceSetting(kPersonalFoldersSettingsId, "Source").c_str(), path);
    return ReadPersonalFoldersFile(path, callback, target);
}

}  // namespace kd::contacts
