// faxbridge: the fax device provider. One virtual device, "ZORVNetFax"; every fax sent on it is
// copied into the spool folder and handed to the running client of the fax's user through that
// user's shared block, and its state follows what the client reports until the client ends it.
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "base/text/control.h"
#include "base/text/field_width.h"
#include "base/text/utf.h"
#include "common/bridge/bridge_block.h"
#include "common/bridge/bridge_slots.h"
#include "common/cpp/log.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"
#include "common/fax/fax_number.h"
#include "faxbridge/job_table.h"
#include "faxbridge/spool_copy.h"
#include "platform/faxservice/fax_interface.h"

namespace {

using faxbridge::JobEntry;

const char16_t kDeviceName[] = u"ZORVNetFax";
constexpr DWORD kDeviceIdPrefix = 1;

// The fax service's line events: this provider places no calls of its own.
void LineCallback(HANDLE, DWORD, DWORD, DWORD_PTR, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

// What the library does once loaded, on the first call of any entry point: a constructor
// function would run before the base library's own statics are made.
void Loaded() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Our own log file (faxbridge.log), in the machine's log folder: the fax service runs
        // for every user.
        const std::string self = ModuleFilePath(reinterpret_cast<const void*>(&Loaded));
        SetLogMode(LogMachine);
        if (!self.empty()) SetLogModule(self.c_str());
    });
}

// The block of a fax's submitter, open while a fax of that user is being handed on: the service
// holds the blocks of several users at once, and only those it needs.
class SubmitterBlock {
  public:
    explicit SubmitterBlock(uid_t user) : user_(user) {
        std::lock_guard<std::mutex> guard(Lock());
        ++Uses()[user_];
        block_ = OpenBridgeBlock(kBridgeBlockSize, true, user_);
    }
    ~SubmitterBlock() {
        std::lock_guard<std::mutex> guard(Lock());
        if (--Uses()[user_] > 0) return;
        Uses().erase(user_);
        CloseBridgeBlock(user_);
    }
    SubmitterBlock(const SubmitterBlock&) = delete;
    SubmitterBlock& operator=(const SubmitterBlock&) = delete;
    TransferRequest* get() const { return block_; }

  private:
    // Never destroyed: a send may still run while the service exits.
    static std::mutex& Lock() {
        static auto* lock = new std::mutex;
        return *lock;
    }
    static std::map<uid_t, int>& Uses() {
        static auto* uses = new std::map<uid_t, int>;
        return *uses;
    }
    uid_t user_;
    TransferRequest* block_ = nullptr;
};

// A text of the fax service for a field of the request: UTF-8, control characters as '?', cut
// at a character boundary to the field.
template <size_t N>
void Field(char (&field)[N], const char16_t* text) {
    std::string s = kd::text::Utf16ZToUtf8(text, 4096);
    // The client refuses a slot with a control character, C1 controls included.
    s = kd::text::ReplaceControlCharacters(s, '?');
    StrCopy(field, N, kd::text::CutUtf8(s, N - 1));
}

uint32_t PickupPolls() {
    // Tests wait for a missing client less long than people do.
    const char* v = std::getenv("KELDORA_TEST_FAXBRIDGE_PICKUP_MS");
    if (v == nullptr || *v == '\0') return 300;
    size_t used = 0;
    long ms = ParseDecimalPrefix(v, &used);
    if (used == 0 || v[used] != '\0' || ms < 100 || ms > 300000) return 300;
    return static_cast<uint32_t>(ms / 100);
}

BOOL Finish(JobEntry* job, uint32_t status) {
    job->status.store(status);
    return status == FS_COMPLETED ? TRUE : FALSE;
}

}  // namespace

extern "C" {

FAX_EXPORT BOOL FaxDevInitialize(HLINEAPP LineAppHandle, HANDLE HeapHandle,
                                 PFAX_LINECALLBACK* LineCallbackFunction,
                                 PFAX_SERVICE_CALLBACK FaxServiceCallback) {
    Loaded();
    if (LineCallbackFunction != nullptr) *LineCallbackFunction = LineCallback;
    return TRUE;
}

FAX_EXPORT BOOL FaxDevVirtualDeviceCreation(LPDWORD DeviceCount, LPWSTR DeviceNamePrefix,
                                            LPDWORD DeviceIdPrefix, HANDLE CompletionPort,
                                            ULONG_PTR CompletionKey) {
    Loaded();
    if (DeviceCount == nullptr || DeviceNamePrefix == nullptr || DeviceIdPrefix == nullptr) {
        errno = FAX_ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    *DeviceCount = 1;
    std::memcpy(DeviceNamePrefix, kDeviceName, sizeof kDeviceName);
    *DeviceIdPrefix = kDeviceIdPrefix;
    return TRUE;
}

FAX_EXPORT BOOL FaxDevStartJob(HLINE LineHandle, DWORD DeviceId, PHANDLE FaxHandle,
                               HANDLE CompletionPortHandle, ULONG_PTR CompletionKey) {
    Loaded();
    if (FaxHandle == nullptr) {
        errno = FAX_ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    const uint32_t index =
        faxbridge::StartJob(LineHandle, DeviceId, CompletionPortHandle, CompletionKey);
    if (index == 0) {
        const int e = errno;  // the log may touch files: the caller gets the table's error
        LogPrintf("FaxDevStartJob: no free job entry");
        errno = e;
        return FALSE;
    }
    *FaxHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(index));
    return TRUE;
}

FAX_EXPORT BOOL FaxDevEndJob(HANDLE FaxHandle) {
    Loaded();
    JobEntry* job = faxbridge::FindJob(FaxHandle);
    if (job == nullptr) return FALSE;
    faxbridge::EndJob(job);
    return TRUE;
}

FAX_EXPORT BOOL FaxDevSend(HANDLE FaxHandle, PFAX_SEND FaxSend,
                           PFAX_SEND_CALLBACK FaxSendCallback) {
    Loaded();
    JobEntry* job = faxbridge::FindJob(FaxHandle);
    if (job == nullptr) return FALSE;
    const unsigned id = static_cast<unsigned>(reinterpret_cast<uintptr_t>(FaxHandle));
    if (FaxSend == nullptr || FaxSend->FileName == nullptr) {
        errno = FAX_ERROR_INVALID_PARAMETER;
        return Finish(job, FS_FATAL_ERROR);
    }
    const char16_t* name = FaxSend->ReceiverName;
    faxbridge::SetCsi(job,
                      name != nullptr && name[0] != 0
                          ? std::u16string(name, kd::text::Utf16Length(name, 4096))
                          : std::u16string(FaxSend->ReceiverNumber ? FaxSend->ReceiverNumber : u"",
                                           kd::text::Utf16Length(FaxSend->ReceiverNumber, 4096)));

    // The number is the one text of the job that is checked rather than cleaned: a number with
    // a '?' for a line break would reach somebody else's fax machine.
    const std::string receiver = kd::text::Utf16ZToUtf8(FaxSend->ReceiverNumber, 4096);
    kd::fax::NumberProblem refused = kd::fax::NumberProblem::None;
    const std::optional<kd::fax::FaxNumber> to = kd::fax::FaxNumber::Check(receiver, &refused);
    if (!to) {
        LogPrintf("FaxDevSend(%u): not sent: %s", id,
                  kd::fax::EnglishNumberProblem(refused, receiver).c_str());
        errno = FAX_ERROR_INVALID_PARAMETER;
        return Finish(job, FS_FATAL_ERROR);
    }

    TransferRequest request{};
    Field(request.fromName, FaxSend->CallerName);
    Field(request.from, FaxSend->CallerNumber);
    Field(request.toName, FaxSend->ReceiverName);
    StrCopy(request.to, sizeof request.to, to->text());
    request.kind = kKindFax;
    request.options = kOptFaxRequest;

    const std::string source = kd::text::Utf16ZToUtf8(FaxSend->FileName, 4096);
    const std::string base = source.substr(source.find_last_of("/\\") + 1);
    faxbridge::SpoolCopy copy;
    std::string why;
    if (!copy.Make(source, base, sizeof request.file - 1, &why)) {
        LogPrintf("FaxDevSend(%u): %s", id, why.c_str());
        return Finish(job, FS_FATAL_ERROR);
    }
    StrCopy(request.file, sizeof request.file, copy.path());
    LogPrintf("FaxDevSend(%u): to <%s>, document %s", id, request.to, request.file);

    // The fax goes into the block of the user who submitted it, so only that user's client
    // takes it, and nobody else can touch the request.
    const SubmitterBlock block(copy.owner());
    if (block.get() == nullptr) {
        LogPrintf("FaxDevSend(%u): shared block of uid %u not available", id,
                  static_cast<unsigned>(copy.owner()));
        return Finish(job, FS_FATAL_ERROR);
    }
    // The service runs as root and reaches no user's endpoint: nothing to announce.
    RequesterTiming timing;
    timing.announce = false;
    timing.pickupPolls = PickupPolls();
    BridgeResult r =
        PlaceBridgeRequest(block.get(), request, timing,
                           [job](uint32_t status, uint32_t) { job->status.store(status); });
    copy.Remove();
    switch (r.outcome) {
        case BridgeOutcome::Finished:
            LogPrintf("FaxDevSend(%u): ended with status %08x, code %u", id, r.status, r.code);
            return Finish(job, r.status);
        case BridgeOutcome::NoSlot:
            LogPrintf("FaxDevSend(%u): all slots busy", id);
            return Finish(job, FS_LINE_UNAVAILABLE);
        case BridgeOutcome::NotPickedUp:
            LogPrintf("FaxDevSend(%u): no client picked the fax up", id);
            return Finish(job, FS_LINE_UNAVAILABLE);
        case BridgeOutcome::Inactive:
            LogPrintf("FaxDevSend(%u): no progress for too long, given up", id);
            return Finish(job, FS_FATAL_ERROR);
        case BridgeOutcome::BlockLost:
        case BridgeOutcome::NoBlock:
            LogPrintf("FaxDevSend(%u): the shared block was lost", id);
            return Finish(job, FS_FATAL_ERROR);
    }
    return Finish(job, FS_FATAL_ERROR);
}

FAX_EXPORT BOOL FaxDevReportStatus(HANDLE FaxHandle, PFAX_DEV_STATUS FaxStatus, DWORD FaxStatusSize,
                                   LPDWORD FaxStatusSizeRequired) {
    Loaded();
    JobEntry* job = faxbridge::FindJob(FaxHandle);
    if (job == nullptr) return FALSE;
    const DWORD required = faxbridge::RequiredStatusSize(job);
    if (FaxStatus != nullptr && FaxStatusSize != 0 && FaxStatusSize >= required &&
        faxbridge::FillStatus(job, FaxStatus, FaxStatusSize))
        return TRUE;
    if (FaxStatusSizeRequired != nullptr) {
        *FaxStatusSizeRequired = required;
        errno = ERANGE;
        return FALSE;
    }
    errno = FAX_ERROR_INVALID_PARAMETER;
    return FALSE;
}

FAX_EXPORT BOOL FaxDevReceive(HANDLE FaxHandle, HCALL CallHandle, PFAX_RECEIVE FaxReceive) {
    Loaded();
    return faxbridge::FindJob(FaxHandle) != nullptr ? TRUE : FALSE;
}

FAX_EXPORT BOOL FaxDevAbortOperation(HANDLE FaxHandle) {
    Loaded();
    // A request the client runs goes on there; only its result is dropped.
    return faxbridge::FindJob(FaxHandle) != nullptr ? TRUE : FALSE;
}

FAX_EXPORT HRESULT FaxDevShutdown(void) {
    Loaded();
    return S_OK;
}

}  // extern "C"
