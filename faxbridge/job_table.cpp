/*
 * Keeps the provider's fixed table of fax jobs, indexed directly by the handle value. StartJob and
 * EndJob claim and free entries under gTableLock, while FindJob checks a handle against inUse
 * without locking. The text functions guard each entry's strings with that entry's own textLock.
 * RequiredStatusSize and FillStatus compute the same size, so a caller can ask for the size,
 * allocate it, and then fill.
 */
#include "faxbridge/job_table.h"

#include <cerrno>
#include <cstring>

namespace faxbridge {

namespace {

// Serialises claiming and freeing; lookups only read inUse.
std::mutex gTableLock;
// Entry 0 is never handed out, so a handle of 0 is always invalid.
JobEntry gJobs[kJobEntries];

}  // namespace

JobEntry* FindJob(HANDLE handle) {
    // The handle is the index itself, as StartJob returned it.
    const uintptr_t index = reinterpret_cast<uintptr_t>(handle);
    // The bound checks come first, so gJobs is never indexed out of range.
    if (index < 1 || index >= kJobEntries || gJobs[index].inUse.load() == 0) {
        errno = FAX_ERROR_INVALID_HANDLE;
        return nullptr;
    }
    return &gJobs[index];
}

uint32_t StartJob(HLINE line, DWORD deviceId, HANDLE completionPort, ULONG_PTR completionKey) {
    std::lock_guard<std::mutex> guard(gTableLock);
    for (uint32_t i = 1; i < kJobEntries; ++i) {
        JobEntry& e = gJobs[i];
        if (e.inUse.load() != 0) continue;
        {
            // A reused entry keeps the previous job's texts until they are cleared here.
            std::lock_guard<std::mutex> text(e.textLock);
            e.csi.clear();
            e.callerId.clear();
            e.routingInfo.clear();
        }
        e.line = line;
        e.deviceId = deviceId;
        e.completionPort = completionPort;
        e.completionKey = completionKey;
        e.stringId = 0;
        e.pageCount = 0;
        e.errorCode = 0;
        e.status.store(FS_INITIALIZING);
        // inUse is set last, after every field, so a lookup that sees it set finds a filled entry.
        e.inUse.store(1);
        return i;
    }
    errno = FAX_ERROR_OUT_OF_STRUCTURES;
    return 0;
}

void EndJob(JobEntry* entry) {
    std::lock_guard<std::mutex> guard(gTableLock);
    entry->status.store(0);
    entry->line = 0;
    entry->deviceId = 0;
    entry->completionPort = nullptr;
    entry->completionKey = 0;
    {
        std::lock_guard<std::mutex> text(entry->textLock);
        // Only csi is cleared here; StartJob clears all three texts when the entry is reused.
        entry->csi.clear();
    }
    // Cleared last, after the fields are reset.
    entry->inUse.store(0);
}

DWORD RequiredStatusSize(JobEntry* entry) {
    std::lock_guard<std::mutex> text(entry->textLock);
    // The 3 counts one NUL per text: texts of 10, 0 and 0 units need the structure plus 13
    // char16_t.
    const size_t chars = entry->csi.size() + entry->callerId.size() + entry->routingInfo.size() + 3;
    return static_cast<DWORD>(sizeof(FAX_DEV_STATUS) + chars * sizeof(char16_t));
}

bool FillStatus(JobEntry* entry, FAX_DEV_STATUS* out, DWORD size) {
    std::lock_guard<std::mutex> text(entry->textLock);
    const size_t chars = entry->csi.size() + entry->callerId.size() + entry->routingInfo.size() + 3;
    // Rechecked under the lock, because a text may have changed since the caller asked for the
    // size.
    if (size < sizeof(FAX_DEV_STATUS) + chars * sizeof(char16_t)) return false;
    std::memset(out, 0, sizeof *out);
    out->SizeOfStruct = sizeof(FAX_DEV_STATUS);
    out->StatusId = entry->status.load();
    out->StringId = entry->stringId;
    out->PageCount = entry->pageCount;
    out->ErrorCode = entry->errorCode;
    // The texts are packed right after the structure, each with its NUL, and the returned pointers
    // point into the caller's buffer.
    char16_t* at = reinterpret_cast<char16_t*>(out + 1);
    auto put = [&at](const std::u16string& s) {
        char16_t* start = at;
        std::memcpy(at, s.c_str(), (s.size() + 1) * sizeof(char16_t));
        at += s.size() + 1;
        return start;
    };
    out->CSI = put(entry->csi);
    out->CallerId = put(entry->callerId);
    out->RoutingInfo = put(entry->routingInfo);
    return true;
}

void SetCsi(JobEntry* entry, std::u16string csi) {
    // Truncates to kTextChars - 1 units so the text and its NUL fit.
    if (csi.size() > kTextChars - 1) {
        csi.resize(kTextChars - 1);
        // Never half a character.
        if (csi.back() >= 0xD800 && csi.back() <= 0xDBFF) csi.pop_back();
    }
    // The lock is taken only for the move, after the trimming has been done on the local copy.
    std::lock_guard<std::mutex> text(entry->textLock);
    entry->csi = std::move(csi);
}

}  // namespace faxbridge
