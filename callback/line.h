// The provider's one line and its one call: the records, and the algorithms behind make call,
// dial and drop with the call threads that follow the requests in the shared block.
//
// The records are guarded by one lock, held while an event goes to the service, so that a
// report and the change of the call it belongs to never interleave. Two points the entry points
// leave open are settled here:
//  - a make call or dial that fails because no slot was free or no client picked the request up
//    releases the call record, so the line takes the next call instead of answering INUSE until
//    it is closed;
//  - every call carries a generation; a call thread reports only while the record still holds
//    the call it was started for, so the late reports of a dropped (or replaced) call never
//    change the state of a newer one.
#pragma once

#include <cstdint>

#include "platform/telephony/tapi.h"

namespace kd::callback {

// Fixed description of the line.
inline constexpr DWORD kTspiVersion = TAPI_VERSION2_2;
inline constexpr DWORD kPermanentLineId = 0x10000001;
inline constexpr const char kLineName[] = "HALVORIN TAPI-Callback";
inline constexpr const char kProviderInfo[] = "HALVORIN TAPI-Dienstanbieter";
inline constexpr const char kSwitchInfo[] = "KELDORA";
// {FF259759-5A8A-444B-9591-D90CF14421C5}
inline constexpr GUID kPermanentLineGuid = {
    0xFF259759, 0x5A8A, 0x444B, {0x95, 0x91, 0xD9, 0x0C, 0xF1, 0x44, 0x21, 0xC5}};
// Call parameters of this size or larger are not copied.
inline constexpr DWORD kMaxCallParams = 65536;
// Test-only: the number of 100 ms polls a request waits for the client's pick-up (300).
inline constexpr const char kPickupPollsEnv[] = "KELDORA_TEST_TSP_PICKUP_POLLS";

// Load and shutdown.
void ClearAll();
void StopCallThreads();

// The provider record.
void InitProvider(DWORD version, DWORD providerId, DWORD lineBase, DWORD phoneBase,
                  DWORD_PTR numLines, DWORD_PTR numPhones, ASYNC_COMPLETION completion);
void EnumDevices(DWORD providerId, HPROVIDER hProvider, LINEEVENT lineCreate,
                 PHONEEVENT phoneCreate);
DWORD LineDeviceBase();

// The line record.
void OpenLine(HTAPILINE htLine, LINEEVENT eventProc);
void CloseLine();
void SetStatusMessages(DWORD lineStates, DWORD addressStates);

// The call.
LONG MakeCall(DRV_REQUESTID requestId, HTAPICALL htCall, const char16_t* dest, DWORD countryCode,
              const LINECALLPARAMS* params);
LONG Dial(DRV_REQUESTID requestId, const char16_t* dest, DWORD countryCode);
LONG Drop(DRV_REQUESTID requestId);
void FillCallInfo(LINECALLINFO* info);

}  // namespace kd::callback
