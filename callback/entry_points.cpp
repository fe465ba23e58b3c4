// The exported entry points of callback.tsp. Checks and codes live here; the line and its call
// are line.cpp.
#include <dlfcn.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "callback/line.h"
#include "callback/texts.h"
#include "common/bridge/bridge_block.h"
#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "platform/ipc/ipc.h"
#include "platform/telephony/tapi.h"

using namespace kd::callback;

namespace {

// The name of the registered window message that asks the client to open its settings.
constexpr const char kOpenConfigMessage[] = "WM_OPEN_SPCFG";
// The capacity assumed for the caller's UI library name buffer, counted in UTF-16 units.
constexpr size_t kMaxPathUnits = 260;

// TAPI error codes have their high bit set, so the cast turns them into the negative LONG values
// that signal failure, while 0 stays success.
LONG Err(uint32_t code) {
    return static_cast<LONG>(code);
}

// Only the one version kTspiVersion is supported, and it is accepted when it lies inside the
// caller's inclusive range.
bool VersionInRange(DWORD low, DWORD high) {
    return low <= kTspiVersion && kTspiVersion <= high;
}

// The provider has exactly one line, so only the first device ID of the base handed to
// InitProvider is accepted.
bool IsOurLine(DWORD deviceId) {
    return deviceId == LineDeviceBase();
}

// Appends a text to the variable part of a structure of `total` bytes whose used part ends at
// `*used`: the needed size always grows, the used size only when it fits. Size and offset are
// set when it fits and 0 otherwise.
void AppendText(uint8_t* base, DWORD total, DWORD* needed, DWORD* used, const std::string& text,
                DWORD* size, DWORD* offset) {
    // The check is written as a subtraction only after used <= total holds, so the unsigned
    // arithmetic cannot wrap. For example, with total 100, used 90 and a 12-byte text, needed
    // grows by 12 while used stays 90 and size and offset are 0.
    const DWORD bytes = static_cast<DWORD>(WideSize(text));
    *needed += bytes;
    if (*used <= total && bytes <= total - *used) {
        WidenText(text, reinterpret_cast<char16_t*>(base + *used), bytes / sizeof(char16_t));
        *offset = *used;
        *size = bytes;
        *used += bytes;
    } else {
        *offset = 0;
        *size = 0;
    }
}

// The used size a caller handed over, or the fixed part when it is not believable.
DWORD UsedOrFixed(DWORD used, DWORD total, DWORD fixed) {
    // For example, a caller whose dwUsedSize is 0 or larger than dwTotalSize gets its texts placed
    // directly after the fixed part.
    return used < fixed || used > total ? fixed : used;
}

// The broadcast of the configuration entry points: the client of this user opens its settings.
void OpenClientSettings() {
    // Nothing opens here, the message is only posted. Opening the settings is left to whichever
    // client window is listening for it.
    kd::ipc::PostRegistered(kd::ipc::kClientWindowClass, kOpenConfigMessage);
}

// At load: clear the records and open this user's shared block, making it when neither the
// client nor the fax service has yet. The log goes to the hosting process's file; the service
// runs for one user.
//
// A host may also exit, or unload the library, without the provider's shutdown. Then the
// provider leaves quietly: its records are cleared, so no late report reaches the host, and its
// call threads are stopped and joined before the library's own statics go. An exit handler of a
// loaded library runs at its unload as well as at the process's exit.
void LeaveWithoutShutdown() {
    // The records are cleared first, so a call thread that is still running finds no matching
    // generation and sends nothing to the host while it is being stopped.
    ClearAll();
    StopCallThreads();
}

__attribute__((constructor)) void OnLoad() {
    // The log mode is set first, so the later steps already log to the per-user file. The block is
    // opened with its creating flag, so the first of client, service or provider to start makes
    // it.
    SetLogMode(LogUser);
    ClearAll();
    OpenBridgeBlock(kBridgeBlockSize, true);
    // Registered last, after the state it tears down exists.
    std::atexit(LeaveWithoutShutdown);
}

// Keeps the path lookup below pointing into this library.
void Anchor() {}

}  // namespace

extern "C" {

TSPIAPI_EXPORT LONG TSPI_providerInit(DWORD dwTSPIVersion, DWORD dwPermanentProviderID,
                                      DWORD dwLineDeviceIDBase, DWORD dwPhoneDeviceIDBase,
                                      DWORD_PTR dwNumLines, DWORD_PTR dwNumPhones,
                                      ASYNC_COMPLETION lpfnCompletionProc,
                                      LPDWORD lpdwTSPIOptions) {
    // Records the host's bases and its completion callback, and resets the line. This always
    // reports success.
    InitProvider(dwTSPIVersion, dwPermanentProviderID, dwLineDeviceIDBase, dwPhoneDeviceIDBase,
                 dwNumLines, dwNumPhones, lpfnCompletionProc);
    return 0;
}

TSPIAPI_EXPORT LONG TSPI_providerEnumDevices(DWORD dwPermanentProviderID, LPDWORD lpdwNumLines,
                                             LPDWORD lpdwNumPhones, HPROVIDER hProvider,
                                             LINEEVENT lpfnLineCreateProc,
                                             PHONEEVENT lpfnPhoneCreateProc) {
    if (lpdwNumLines == nullptr || lpdwNumPhones == nullptr) return Err(LINEERR_INVALPOINTER);
    // Keeps the host's handle and create callbacks, then reports one line and no phones.
    EnumDevices(dwPermanentProviderID, hProvider, lpfnLineCreateProc, lpfnPhoneCreateProc);
    *lpdwNumLines = 1;
    *lpdwNumPhones = 0;
    return 0;
}

TSPIAPI_EXPORT LONG TSPI_providerShutdown(DWORD dwTSPIVersion, DWORD dwPermanentProviderID) {
    // The records are cleared before the threads are stopped, so no report reaches the host after
    // shutdown begins.
    ClearAll();
    // No thread of ours may outlive the provider's life in the service.
    StopCallThreads();
    return 0;
}

// This entry point and providerGenericDialogData succeed without doing anything.
TSPIAPI_EXPORT LONG TSPI_providerCreateLineDevice(DWORD_PTR dwTempID, DWORD dwDeviceID) {
    return 0;
}

TSPIAPI_EXPORT LONG TSPI_providerGenericDialogData(DWORD_PTR dwObjectID, DWORD dwObjectType,
                                                   LPVOID lpParams, DWORD dwSize) {
    return 0;
}

TSPIAPI_EXPORT LONG TSPI_providerUIIdentify(LPWSTR lpszUIDLLName) {
    if (lpszUIDLLName == nullptr) return Err(LINEERR_INVALPOINTER);
    Dl_info info{};
    std::string path;
    // If dladdr fails, the path stays empty and the caller receives an empty name.
    if (dladdr(reinterpret_cast<void*>(&Anchor), &info) != 0 && info.dli_fname != nullptr)
        path = info.dli_fname;
    // When WidenText reports failure, the caller gets an empty string instead.
    if (!WidenText(path, lpszUIDLLName, kMaxPathUnits)) lpszUIDLLName[0] = 0;
    return 0;
}

TSPIAPI_EXPORT LONG TSPI_lineNegotiateTSPIVersion(DWORD dwDeviceID, DWORD dwLowVersion,
                                                  DWORD dwHighVersion, LPDWORD lpdwTSPIVersion) {
    // The range is checked before the pointer, so an incompatible range is reported even when the
    // out-pointer is null.
    if (!VersionInRange(dwLowVersion, dwHighVersion)) return Err(LINEERR_INCOMPATIBLEAPIVERSION);
    if (lpdwTSPIVersion == nullptr) return Err(LINEERR_INVALPOINTER);
    *lpdwTSPIVersion = kTspiVersion;
    return 0;
}

TSPIAPI_EXPORT LONG TSPI_phoneNegotiateTSPIVersion(DWORD dwDeviceID, DWORD dwLowVersion,
                                                   DWORD dwHighVersion, LPDWORD lpdwTSPIVersion) {
    if (!VersionInRange(dwLowVersion, dwHighVersion)) return Err(PHONEERR_INCOMPATIBLEAPIVERSION);
    if (lpdwTSPIVersion == nullptr) return Err(LINEERR_INVALPOINTER);
    *lpdwTSPIVersion = kTspiVersion;
    return 0;
}

TSPIAPI_EXPORT LONG TSPI_lineGetDevCaps(DWORD dwDeviceID, DWORD dwTSPIVersion, DWORD dwExtVersion,
                                        LPLINEDEVCAPS lpLineDevCaps) {
    if (dwTSPIVersion != kTspiVersion) return Err(LINEERR_INCOMPATIBLEAPIVERSION);
    if (!IsOurLine(dwDeviceID)) return Err(LINEERR_RESOURCEUNAVAIL);
    if (lpLineDevCaps == nullptr) return Err(LINEERR_INVALPOINTER);
    LINEDEVCAPS* caps = lpLineDevCaps;
    const DWORD total = caps->dwTotalSize;
    // Never write beyond the structure the caller has.
    if (total < sizeof(LINEDEVCAPS)) return Err(LINEERR_STRUCTURETOOSMALL);
    DWORD used = UsedOrFixed(caps->dwUsedSize, total, sizeof(LINEDEVCAPS));
    // needed starts at the used size and grows by every text, whether it fits or not. A caller
    // whose structure is exactly the fixed size gets no texts, with all sizes and offsets 0, and a
    // needed size of the fixed part plus the three texts, which it can allocate and retry with.
    DWORD needed = used;
    auto* base = reinterpret_cast<uint8_t*>(caps);
    DWORD size = 0, offset = 0;
    // The texts are laid out one after another in this order, so each offset depends on the texts
    // before it.
    AppendText(base, total, &needed, &used, kProviderInfo, &size, &offset);
    caps->dwProviderInfoSize = size;
    caps->dwProviderInfoOffset = offset;
    AppendText(base, total, &needed, &used, kSwitchInfo, &size, &offset);
    caps->dwSwitchInfoSize = size;
    caps->dwSwitchInfoOffset = offset;
    AppendText(base, total, &needed, &used, kLineName, &size, &offset);
    caps->dwLineNameSize = size;
    caps->dwLineNameOffset = offset;
    caps->dwNeededSize = needed;
    caps->dwUsedSize = used;

    caps->dwPermanentLineID = kPermanentLineId;
    caps->dwStringFormat = STRINGFORMAT_UNICODE;
    caps->dwAddressModes = LINEADDRESSMODE_DIALABLEADDR;
    caps->dwNumAddresses = 1;
    caps->dwBearerModes = LINEBEARERMODE_VOICE;
    caps->dwMaxRate = 64000;
    caps->dwMediaModes = LINEMEDIAMODE_INTERACTIVEVOICE;
    // Everything from the tone modes to the end of the fixed part is 0, the dial parameters
    // included; then the few values this line has.
    constexpr size_t kZeroFrom = offsetof(LINEDEVCAPS, dwGenerateToneModes);
    // The values set after this memset lie inside the zeroed range, so they must follow it. The
    // text sizes and offsets written above lie before it and survive.
    std::memset(base + kZeroFrom, 0, sizeof(LINEDEVCAPS) - kZeroFrom);
    caps->dwDevCapFlags = LINEDEVCAPFLAGS_CLOSEDROP;
    caps->dwMaxNumActiveCalls = 1;
    caps->dwAnswerMode = LINEANSWERMODE_DROP;
    caps->dwLineFeatures = LINEFEATURE_MAKECALL;
    caps->PermanentLineGuid = kPermanentLineGuid;
    return 0;
}

TSPIAPI_EXPORT LONG TSPI_lineGetAddressCaps(DWORD dwDeviceID, DWORD dwAddressID,
                                            DWORD dwTSPIVersion, DWORD dwExtVersion,
                                            LPLINEADDRESSCAPS lpAddressCaps) {
    // Only the version and the device are checked. The caller's structure is left as it was.
    if (dwTSPIVersion != kTspiVersion) return Err(LINEERR_INCOMPATIBLEAPIVERSION);
    if (!IsOurLine(dwDeviceID)) return Err(LINEERR_RESOURCEUNAVAIL);
    return 0;
}

TSPIAPI_EXPORT LONG TSPI_lineGetNumAddressIDs(HDRVLINE hdLine, LPDWORD lpdwNumAddressIDs) {
    // TSPI_lineOpen always hands out driver line handle 0, so any other handle is not this line's.
    if (hdLine != 0) return Err(LINEERR_RESOURCEUNAVAIL);
    if (lpdwNumAddressIDs == nullptr) return Err(LINEERR_INVALPOINTER);
    *lpdwNumAddressIDs = 1;
    return 0;
}

TSPIAPI_EXPORT LONG TSPI_lineGetID(HDRVLINE hdLine, DWORD dwAddressID, HDRVCALL hdCall,
                                   DWORD dwSelect, LPVARSTRING lpDeviceID, LPCWSTR lpszDeviceClass,
                                   HANDLE hTargetProcess) {
    // Only the line selection fills in an ID. The address, call and device ID selections succeed
    // with nothing written, and any other selection is refused.
    switch (dwSelect) {
        case LINECALLSELECT_LINE:
            break;
        case LINECALLSELECT_ADDRESS:
        case LINECALLSELECT_CALL:
        case LINECALLSELECT_DEVICEID:
            return 0;
        default:
            return Err(LINEERR_OPERATIONUNAVAIL);
    }
    if (hdLine != 0) return Err(LINEERR_RESOURCEUNAVAIL);
    // A null output is accepted as success without any change.
    if (lpDeviceID == nullptr) return 0;
    VARSTRING* v = lpDeviceID;
    const DWORD total = v->dwTotalSize;
    if (total < sizeof(VARSTRING)) return Err(LINEERR_STRUCTURETOOSMALL);
    const DWORD used = UsedOrFixed(v->dwUsedSize, total, sizeof(VARSTRING));
    const DWORD bytes = static_cast<DWORD>(WideSize(kLineName));
    // UsedOrFixed keeps used <= total, so the subtraction cannot wrap. When the name does not fit,
    // only the needed size is reported and no string is written.
    if (bytes > total - used) {
        v->dwUsedSize = used;
        v->dwNeededSize = used + bytes;
        v->dwStringSize = 0;
        v->dwStringOffset = 0;
        return 0;
    }
    auto* base = reinterpret_cast<uint8_t*>(v);
    WidenText(kLineName, reinterpret_cast<char16_t*>(base + used), bytes / sizeof(char16_t));
    v->dwStringFormat = STRINGFORMAT_UNICODE;
    v->dwStringOffset = used;
    v->dwStringSize = bytes;
    v->dwUsedSize = used + bytes;
    v->dwNeededSize = used + bytes;
    return 0;
}

TSPIAPI_EXPORT LONG TSPI_lineOpen(DWORD dwDeviceID, HTAPILINE htLine, LPHDRVLINE lphdLine,
                                  DWORD dwTSPIVersion, LINEEVENT lpfnEventProc) {
    if (dwTSPIVersion != kTspiVersion) return Err(LINEERR_INCOMPATIBLEAPIVERSION);
    if (!IsOurLine(dwDeviceID)) return Err(LINEERR_RESOURCEUNAVAIL);
    if (lphdLine == nullptr) return Err(LINEERR_INVALPOINTER);
    // The line record is reset, which drops any earlier call of the line, and the host's handle
    // and event callback are kept. The driver handle is always 0.
    OpenLine(htLine, lpfnEventProc);
    *lphdLine = 0;
    return 0;
}

TSPIAPI_EXPORT LONG TSPI_lineClose(HDRVLINE hdLine) {
    if (hdLine != 0) return Err(LINEERR_RESOURCEUNAVAIL);
    CloseLine();
    return 0;
}

TSPIAPI_EXPORT LONG TSPI_lineSetStatusMessages(HDRVLINE hdLine, DWORD dwLineStates,
                                               DWORD dwAddressStates) {
    if (hdLine != 0) return Err(LINEERR_RESOURCEUNAVAIL);
    SetStatusMessages(dwLineStates, dwAddressStates);
    return 0;
}

TSPIAPI_EXPORT LONG TSPI_lineSetDefaultMediaDetection(HDRVLINE hdLine, DWORD dwMediaModes) {
    if (hdLine != 0) return Err(LINEERR_RESOURCEUNAVAIL);
    return 0;
}

TSPIAPI_EXPORT LONG TSPI_lineMakeCall(DRV_REQUESTID dwRequestID, HDRVLINE hdLine, HTAPICALL htCall,
                                      LPHDRVCALL lphdCall, LPCWSTR lpszDestAddress,
                                      DWORD dwCountryCode, const LINECALLPARAMS* lpCallParams) {
    if (hdLine != 0) return Err(LINEERR_RESOURCEUNAVAIL);
    if (lphdCall == nullptr) return Err(LINEERR_INVALPOINTER);
    *lphdCall = 0;
    // The result of the dial decides the return value: 0 once the client has picked up the
    // request, and an error otherwise.
    return MakeCall(dwRequestID, htCall, lpszDestAddress, dwCountryCode, lpCallParams);
}

TSPIAPI_EXPORT LONG TSPI_lineDial(DRV_REQUESTID dwRequestID, HDRVCALL hdCall,
                                  LPCWSTR lpszDestAddress, DWORD dwCountryCode) {
    if (hdCall != 0) return Err(LINEERR_INVALCALLHANDLE);
    return Dial(dwRequestID, lpszDestAddress, dwCountryCode);
}

TSPIAPI_EXPORT LONG TSPI_lineDrop(DRV_REQUESTID dwRequestID, HDRVCALL hdCall,
                                  LPCSTR lpsUserUserInfo, DWORD dwSize) {
    if (hdCall != 0) return Err(LINEERR_RESOURCEUNAVAIL);
    return Drop(dwRequestID);
}

TSPIAPI_EXPORT LONG TSPI_lineGetCallInfo(HDRVCALL hdCall, LPLINECALLINFO lpCallInfo) {
    if (hdCall != 0) return Err(LINEERR_RESOURCEUNAVAIL);
    if (lpCallInfo == nullptr) return Err(LINEERR_INVALPOINTER);
    // The size is checked here because FillCallInfo writes fixed-part fields without checking it.
    if (lpCallInfo->dwTotalSize < sizeof(LINECALLINFO)) return Err(LINEERR_STRUCTURETOOSMALL);
    FillCallInfo(lpCallInfo);
    return 0;
}

TSPIAPI_EXPORT LONG TSPI_lineAnswer(DRV_REQUESTID dwRequestID, HDRVCALL hdCall,
                                    LPCSTR lpsUserUserInfo, DWORD dwSize) {
    // The line never offers calls, so there is nothing to answer.
    return static_cast<LONG>(dwRequestID);
}

// This entry point and the ones down to lineSetDevConfig report success and leave the caller's
// outputs untouched.
TSPIAPI_EXPORT LONG TSPI_lineGetAddressID(HDRVLINE hdLine, LPDWORD lpdwAddressID,
                                          DWORD dwAddressMode, LPCWSTR lpsAddress, DWORD dwSize) {
    return 0;
}

TSPIAPI_EXPORT LONG TSPI_lineGetAddressStatus(HDRVLINE hdLine, DWORD dwAddressID,
                                              LPLINEADDRESSSTATUS lpAddressStatus) {
    return 0;
}

TSPIAPI_EXPORT LONG TSPI_lineGetCallStatus(HDRVCALL hdCall, LPLINECALLSTATUS lpCallStatus) {
    return 0;
}

TSPIAPI_EXPORT LONG TSPI_lineGetDevConfig(DWORD dwDeviceID, LPVARSTRING lpDeviceConfig,
                                          LPCWSTR lpszDeviceClass) {
    return 0;
}

TSPIAPI_EXPORT LONG TSPI_lineGetIcon(DWORD dwDeviceID, LPCWSTR lpszDeviceClass, LPHICON lphIcon) {
    return 0;
}

TSPIAPI_EXPORT LONG TSPI_lineGetLineDevStatus(HDRVLINE hdLine, LPLINEDEVSTATUS lpLineDevStatus) {
    return 0;
}

TSPIAPI_EXPORT LONG TSPI_lineSetAppSpecific(HDRVCALL hdCall, DWORD dwAppSpecific) {
    return 0;
}

TSPIAPI_EXPORT LONG TSPI_lineSetDevConfig(DWORD dwDeviceID, const void* lpDeviceConfig,
                                          DWORD dwSize, LPCWSTR lpszDeviceClass) {
    return 0;
}

TSPIAPI_EXPORT LONG TUISPI_lineConfigDialog(TUISPIDLLCALLBACK lpfnUIDLLCallback, DWORD dwDeviceID,
                                            HWND hwndOwner, LPCWSTR lpszDeviceClass) {
    // Both configuration entry points show no dialog of their own and only ask the client to open
    // its settings.
    OpenClientSettings();
    return 0;
}

TSPIAPI_EXPORT LONG TUISPI_lineConfigDialogEdit(TUISPIDLLCALLBACK lpfnUIDLLCallback,
                                                DWORD dwDeviceID, HWND hwndOwner,
                                                LPCWSTR lpszDeviceClass,
                                                const void* lpDeviceConfigIn, DWORD dwSize,
                                                LPVARSTRING lpDeviceConfigOut) {
    // No device configuration is kept, so nothing is edited and the output is not written.
    return 0;
}

TSPIAPI_EXPORT LONG TUISPI_providerConfig(TUISPIDLLCALLBACK lpfnUIDLLCallback, HWND hwndOwner,
                                          DWORD dwPermanentProviderID) {
    OpenClientSettings();
    return 0;
}

TSPIAPI_EXPORT LONG TUISPI_providerInstall(TUISPIDLLCALLBACK lpfnUIDLLCallback, HWND hwndOwner,
                                           DWORD dwPermanentProviderID) {
    // An installation that cannot record its identifier must not look successful.
    if (!RegSetNumber(false, "TSPID", dwPermanentProviderID)) return Err(LINEERR_OPERATIONFAILED);
    return 0;
}

TSPIAPI_EXPORT LONG TUISPI_providerRemove(TUISPIDLLCALLBACK lpfnUIDLLCallback, HWND hwndOwner,
                                          DWORD dwPermanentProviderID) {
    // Removal resets the recorded identifier to 0, and it fails in the same way as installation
    // when the value cannot be written.
    if (!RegSetNumber(false, "TSPID", 0)) return Err(LINEERR_OPERATIONFAILED);
    return 0;
}

}  // extern "C"
