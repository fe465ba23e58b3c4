// The provider's job table: 128 entries, of which 1 to 127 are job handles (0 is never one).
// Allocation runs under the table's lock; each entry's texts have a lock of their own, because
// the fax service asks for a job's status from another thread while FaxDevSend works on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/faxservice/fax_interface.h"

namespace faxbridge {

inline constexpr uint32_t kJobEntries = 128;
inline constexpr size_t kTextChars = 128;  // CSI, caller id and routing text, with their NUL

struct JobEntry {
    std::atomic<uint32_t> inUse{0};
    HLINE line = 0;
    DWORD deviceId = 0;
    HANDLE completionPort = nullptr;
    ULONG_PTR completionKey = 0;
    std::atomic<uint32_t> status{0};
    DWORD stringId = 0;
    DWORD pageCount = 0;
    DWORD errorCode = 0;
    std::mutex textLock;
    std::u16string csi, callerId, routingInfo;  // each at most kTextChars - 1 units
};

// The entry of a job handle, or null with errno FAX_ERROR_INVALID_HANDLE for a handle outside
// 1..127 or one that is not in use.
JobEntry* FindJob(HANDLE handle);
// Takes the first free entry (1..127), stores the arguments, status FS_INITIALIZING. 0 with errno
// FAX_ERROR_OUT_OF_STRUCTURES when all are in use.
uint32_t StartJob(HLINE line, DWORD deviceId, HANDLE completionPort, ULONG_PTR completionKey);
// Frees the entry.
void EndJob(JobEntry* entry);
// Bytes FaxDevReportStatus needs for the entry: the structure and the three texts with NULs.
DWORD RequiredStatusSize(JobEntry* entry);
// Fills the buffer when it holds RequiredStatusSize bytes; false otherwise.
bool FillStatus(JobEntry* entry, FAX_DEV_STATUS* out, DWORD size);
void SetCsi(JobEntry* entry, std::u16string csi);

}  // namespace faxbridge
