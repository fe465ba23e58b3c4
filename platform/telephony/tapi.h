/* The binary interface between the telephony service and its provider libraries.
 *
 * This header is the interface for third-party providers: a provider is a shared library that
 * exports the TSPI_ and TUISPI_ functions below with C linkage and default visibility, and the
 * service (keldora-telephony) loads it with dlopen and calls them. Names, argument orders and
 * structure layouts are those of the published TAPI 2.2 service provider interface; only the
 * Windows types are mapped, once, here:
 *
 *   DWORD, ULONG, UINT                       -> uint32_t
 *   LONG, BOOL, HRESULT                      -> int32_t
 *   DWORD_PTR, ULONG_PTR, LPARAM, WPARAM     -> uintptr_t
 *   every handle (HDRVLINE, HTAPICALL, HWND) -> uintptr_t
 *   WCHAR and wide strings                   -> char16_t, UTF-16 code units (never wchar_t)
 *   calling convention                       -> the platform's default
 *
 * The structures are packed to byte boundaries, as the published header packs them, so a field
 * that is pointer-sized (hLine of LINECALLINFO) sits where it sits there. Variable parts follow
 * the fixed part; offsets count from the start of the structure.
 *
 * Plain C, so providers written in C include it as well as C++ ones. */
#ifndef KELDORA_PLATFORM_TELEPHONY_TAPI_H
#define KELDORA_PLATFORM_TELEPHONY_TAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#else
#include <uchar.h>
#endif

/* ---- Mapped types --------------------------------------------------------------------------- */

typedef uint32_t DWORD;
/* The DWORD and LONG types keep 32 bits on every host, so the offsets in the packed structures
   below are fixed; only the uintptr_t-based types change with the pointer size, 4 or 8 bytes. */
typedef int32_t LONG;
typedef uintptr_t DWORD_PTR;
typedef DWORD* LPDWORD;
/* char16_t is needed because wchar_t is 4 bytes on platforms such as Linux, while every LPCWSTR
   here must point at 2-byte UTF-16 code units. */
typedef char16_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
/* A narrow byte pointer, used for user-user information in TSPI_lineDrop and TSPI_lineAnswer,
   which always comes with its own byte count in dwSize. */
typedef const char* LPCSTR;
typedef void* LPVOID;

/* Handles are integers rather than pointers, so a handle can carry any pointer-sized value, an
   index as well as an address, and is stored and compared as a plain number on both the C and the
   C++ side. */
typedef uintptr_t HWND;
typedef uintptr_t HANDLE;
typedef uintptr_t HICON;
typedef HICON* LPHICON;
typedef uintptr_t HLINE;
typedef uintptr_t HPROVIDER;
typedef uintptr_t HDRVLINE;
typedef HDRVLINE* LPHDRVLINE;
typedef uintptr_t HDRVCALL;
typedef HDRVCALL* LPHDRVCALL;
typedef uintptr_t HDRVPHONE;
typedef uintptr_t HTAPILINE;
typedef uintptr_t HTAPICALL;
typedef uintptr_t HTAPIPHONE;
/* A 32-bit request identifier; ASYNC_COMPLETION receives the same identifier, and that is how a
   completion is matched with the entry point call that started it. */
typedef DWORD DRV_REQUESTID;

/* Exported entry points carry this in front of their declaration. */
#if defined(__GNUC__)
#define TSPIAPI_EXPORT __attribute__((visibility("default")))
#else
#define TSPIAPI_EXPORT
#endif

/* ---- Versions and limits ------------------------------------------------------------------- */

#define TAPI_VERSION1_0 0x00010003u
/* These values are ordered so that plain unsigned comparison ranks them: 0x00010004 < 0x00020000 <
   0x00020002, and a negotiation between a low and a high bound is a range check on these numbers. */
#define TAPI_VERSION1_4 0x00010004u
#define TAPI_VERSION2_0 0x00020000u
#define TAPI_VERSION2_1 0x00020001u
#define TAPI_VERSION2_2 0x00020002u
/* TAPI_VERSION2_2 is the newest value defined here, and the structures below include the fields
   marked for it, such as PermanentLineGuid. */
#define TAPI_CURRENT_VERSION TAPI_VERSION2_2
/* The device identifier of the first version negotiation, before the provider is initialised. */
#define INITIALIZE_NEGOTIATION 0xFFFFFFFFu

/* ---- Error codes (returned as LONG, compared as their 32-bit pattern) ----------------------- */

#define LINEERR_ALLOCATED 0x80000001u
/* Every code has the top bit set, so stored in a LONG each is negative and a nonnegative result is
   never one of them; a specific error must still be compared as a 32-bit pattern, for example
   (DWORD)result == LINEERR_INUSE. */
#define LINEERR_BADDEVICEID 0x80000002u
#define LINEERR_INCOMPATIBLEAPIVERSION 0x8000000Cu
#define LINEERR_INUSE 0x8000000Fu
#define LINEERR_INVALADDRESS 0x80000010u
#define LINEERR_INVALCALLHANDLE 0x80000018u
#define LINEERR_INVALCALLSTATE 0x8000001Cu
#define LINEERR_INVALLINEHANDLE 0x8000002Bu
#define LINEERR_INVALPARAM 0x80000032u
#define LINEERR_INVALPOINTER 0x80000035u
#define LINEERR_NODEVICE 0x80000042u
#define LINEERR_NODRIVER 0x80000043u
#define LINEERR_NOMEM 0x80000044u
#define LINEERR_OPERATIONFAILED 0x80000048u
#define LINEERR_OPERATIONUNAVAIL 0x80000049u
#define LINEERR_RESOURCEUNAVAIL 0x8000004Bu
#define LINEERR_STRUCTURETOOSMALL 0x8000004Du
#define LINEERR_UNINITIALIZED 0x80000050u
#define LINEERR_NOMULTIPLEINSTANCE 0x80000056u

/* Phone errors use a different high pattern, so PHONEERR_INCOMPATIBLEAPIVERSION (0x90000003) never
   equals a line code such as LINEERR_INCOMPATIBLEAPIVERSION (0x8000000C). */
#define PHONEERR_INCOMPATIBLEAPIVERSION 0x90000003u

/* ---- Line messages (dwMsg of LINEEVENT) ---------------------------------------------------- */

#define LINE_ADDRESSSTATE 0u
/* Message numbers are sparse and are not bit flags; dwMsg holds exactly one of them, so a handler
   tests for equality. */
#define LINE_CALLINFO 1u
#define LINE_CALLSTATE 2u
#define LINE_CLOSE 3u
#define LINE_DEVSPECIFIC 4u
#define LINE_LINEDEVSTATE 8u
#define LINE_REPLY 12u
#define LINE_CREATE 19u

/* ---- Call states and disconnect modes ------------------------------------------------------ */

#define LINECALLSTATE_IDLE 0x00000001u
/* Each call state is a distinct single bit from 0x1 to 0x8000, so several states can be ORed into
   one DWORD such as dwCallStates of LINECALLINFO, for example CONNECTED | ONHOLD = 0x00000500. */
#define LINECALLSTATE_OFFERING 0x00000002u
#define LINECALLSTATE_ACCEPTED 0x00000004u
#define LINECALLSTATE_DIALTONE 0x00000008u
#define LINECALLSTATE_DIALING 0x00000010u
#define LINECALLSTATE_RINGBACK 0x00000020u
#define LINECALLSTATE_BUSY 0x00000040u
#define LINECALLSTATE_SPECIALINFO 0x00000080u
#define LINECALLSTATE_CONNECTED 0x00000100u
#define LINECALLSTATE_PROCEEDING 0x00000200u
#define LINECALLSTATE_ONHOLD 0x00000400u
#define LINECALLSTATE_CONFERENCED 0x00000800u
#define LINECALLSTATE_ONHOLDPENDCONF 0x00001000u
#define LINECALLSTATE_ONHOLDPENDTRANSFER 0x00002000u
#define LINECALLSTATE_DISCONNECTED 0x00004000u
#define LINECALLSTATE_UNKNOWN 0x00008000u

/* Disconnect modes are single bits as well; LINE_CALLSTATE carries one as its detail in dwParam2. */
#define LINEDISCONNECTMODE_NORMAL 0x00000001u
#define LINEDISCONNECTMODE_UNKNOWN 0x00000002u
#define LINEDISCONNECTMODE_REJECT 0x00000004u
#define LINEDISCONNECTMODE_PICKUP 0x00000008u
#define LINEDISCONNECTMODE_FORWARDED 0x00000010u
#define LINEDISCONNECTMODE_BUSY 0x00000020u
#define LINEDISCONNECTMODE_NOANSWER 0x00000040u
#define LINEDISCONNECTMODE_BADADDRESS 0x00000080u
#define LINEDISCONNECTMODE_UNREACHABLE 0x00000100u
#define LINEDISCONNECTMODE_CONGESTION 0x00000200u
#define LINEDISCONNECTMODE_INCOMPATIBLE 0x00000400u
#define LINEDISCONNECTMODE_UNAVAIL 0x00000800u
#define LINEDISCONNECTMODE_NODIALTONE 0x00001000u

/* ---- Capability and description values ----------------------------------------------------- */

#define STRINGFORMAT_ASCII 0x00000001u
/* String formats are consecutive values from 1 to 4, not bits, so dwStringFormat must be compared,
   not masked: STRINGFORMAT_UNICODE (3) & STRINGFORMAT_ASCII (1) is nonzero, though the two differ. */
#define STRINGFORMAT_DBCS 0x00000002u
#define STRINGFORMAT_UNICODE 0x00000003u
#define STRINGFORMAT_BINARY 0x00000004u

#define LINEADDRESSMODE_ADDRESSID 0x00000001u
#define LINEADDRESSMODE_DIALABLEADDR 0x00000002u

/* Bearer and media modes are bit masks; media modes start at 0x2, so 0 means no mode, and a
   dwMediaModes of 0x0000000C names interactive and automated voice together. */
#define LINEBEARERMODE_VOICE 0x00000001u
#define LINEBEARERMODE_SPEECH 0x00000002u
#define LINEBEARERMODE_DATA 0x00000010u

#define LINEMEDIAMODE_UNKNOWN 0x00000002u
#define LINEMEDIAMODE_INTERACTIVEVOICE 0x00000004u
#define LINEMEDIAMODE_AUTOMATEDVOICE 0x00000008u
#define LINEMEDIAMODE_DATAMODEM 0x00000010u

/* Capability flags share dwDevCapFlags; a provider ORs those that apply, for example CLOSEDROP |
   DIALDIALTONE = 0x00000120. */
#define LINEDEVCAPFLAGS_CROSSADDRCONF 0x00000001u
#define LINEDEVCAPFLAGS_HIGHLEVCOMP 0x00000002u
#define LINEDEVCAPFLAGS_LOWLEVCOMP 0x00000004u
#define LINEDEVCAPFLAGS_MEDIACONTROL 0x00000008u
#define LINEDEVCAPFLAGS_MULTIPLEADDR 0x00000010u
#define LINEDEVCAPFLAGS_CLOSEDROP 0x00000020u
#define LINEDEVCAPFLAGS_DIALBILLING 0x00000040u
#define LINEDEVCAPFLAGS_DIALQUIET 0x00000080u
#define LINEDEVCAPFLAGS_DIALDIALTONE 0x00000100u

#define LINEANSWERMODE_NONE 0x00000001u
#define LINEANSWERMODE_DROP 0x00000002u
#define LINEANSWERMODE_HOLD 0x00000004u

/* Line features go into dwLineFeatures, a field of LINEDEVCAPS marked version 1.4. */
#define LINEFEATURE_DEVSPECIFIC 0x00000001u
#define LINEFEATURE_DEVSPECIFICFEAT 0x00000002u
#define LINEFEATURE_FORWARD 0x00000004u
#define LINEFEATURE_MAKECALL 0x00000008u

#define LINECALLORIGIN_OUTBOUND 0x00000001u
#define LINECALLORIGIN_INTERNAL 0x00000002u
#define LINECALLORIGIN_EXTERNAL 0x00000004u

#define LINECALLREASON_DIRECT 0x00000001u

/* These values go into the dwSelect argument of TSPI_lineGetID, whose other arguments offer a line
   handle, an address identifier and a call handle. */
#define LINECALLSELECT_LINE 0x00000001u
#define LINECALLSELECT_ADDRESS 0x00000002u
#define LINECALLSELECT_CALL 0x00000004u
#define LINECALLSELECT_DEVICEID 0x00000008u

/* ---- Structures ---------------------------------------------------------------------------- */

#pragma pack(push, 1)

typedef struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;

/* Four DWORDs, 16 bytes, as checked below; it is embedded by value in LINEDEVCAPS (three times),
   LINECALLPARAMS and LINECALLINFO, so a change to it moves every field that follows it in those
   structures. */
typedef struct linedialparams_tag {
    DWORD dwDialPause;
    DWORD dwDialSpeed;
    DWORD dwDigitDuration;
    DWORD dwWaitForDialtone;
} LINEDIALPARAMS, *LPLINEDIALPARAMS;

/* Only the 24-byte fixed part is declared; the string lives in the same buffer, dwStringSize bytes
   at dwStringOffset from the start, so a string placed right after the fixed part has offset 24. */
typedef struct varstring_tag {
    DWORD dwTotalSize;
    DWORD dwNeededSize;
    DWORD dwUsedSize;
    DWORD dwStringFormat;
    DWORD dwStringSize;
    DWORD dwStringOffset;
} VARSTRING, *LPVARSTRING;

/* The fixed part has 39 DWORDs (156 bytes), three LINEDIALPARAMS (48), twelve DWORDs (48) and a
   GUID (16), which makes the 268 checked below; variable data such as the line name follows, so
   its first possible offset is 268. */
typedef struct linedevcaps_tag {
    DWORD dwTotalSize;
    DWORD dwNeededSize;
    DWORD dwUsedSize;
    DWORD dwProviderInfoSize;
    DWORD dwProviderInfoOffset;
    DWORD dwSwitchInfoSize;
    DWORD dwSwitchInfoOffset;
    DWORD dwPermanentLineID;
    DWORD dwLineNameSize;
    DWORD dwLineNameOffset;
    DWORD dwStringFormat;
    DWORD dwAddressModes;
    DWORD dwNumAddresses;
    DWORD dwBearerModes;
    DWORD dwMaxRate;
    DWORD dwMediaModes;
    DWORD dwGenerateToneModes;
    DWORD dwGenerateToneMaxNumFreq;
    DWORD dwGenerateDigitModes;
    DWORD dwMonitorToneMaxNumFreq;
    DWORD dwMonitorToneMaxNumEntries;
    DWORD dwMonitorDigitModes;
    DWORD dwGatherDigitsMinTimeout;
    DWORD dwGatherDigitsMaxTimeout;
    DWORD dwMedCtlDigitMaxListSize;
    DWORD dwMedCtlMediaMaxListSize;
    DWORD dwMedCtlToneMaxListSize;
    DWORD dwMedCtlCallStateMaxListSize;
    DWORD dwDevCapFlags;
    DWORD dwMaxNumActiveCalls;
    DWORD dwAnswerMode;
    DWORD dwRingModes;
    DWORD dwLineStates;
    DWORD dwUUIAcceptSize;
    DWORD dwUUIAnswerSize;
    DWORD dwUUIMakeCallSize;
    DWORD dwUUIDropSize;
    DWORD dwUUISendUserUserInfoSize;
    DWORD dwUUICallInfoSize;
    LINEDIALPARAMS MinDialParams;
    LINEDIALPARAMS MaxDialParams;
    LINEDIALPARAMS DefaultDialParams;
    DWORD dwNumTerminals;
    DWORD dwTerminalCapsSize;
    DWORD dwTerminalCapsOffset;
    DWORD dwTerminalTextEntrySize;
    DWORD dwTerminalTextSize;
    DWORD dwTerminalTextOffset;
    DWORD dwDevSpecificSize;
    DWORD dwDevSpecificOffset;
    /* The fields marked with a version close the structure, newest last, so every earlier field
       keeps its offset whatever version a provider was written for. */
    DWORD dwLineFeatures;        /* version 1.4 */
    DWORD dwSettableDevStatus;   /* version 2.0 */
    DWORD dwDeviceClassesSize;   /* version 2.0 */
    DWORD dwDeviceClassesOffset; /* version 2.0 */
    GUID PermanentLineGuid;      /* version 2.2 */
} LINEDEVCAPS, *LPLINEDEVCAPS;

/* Eight DWORDs (32), DialParams (16) and 32 more DWORDs (128) make the 176 bytes checked below;
   TSPI_lineMakeCall receives it through a const pointer, so the provider only reads it. */
typedef struct linecallparams_tag {
    DWORD dwTotalSize;
    DWORD dwBearerMode;
    DWORD dwMinRate;
    DWORD dwMaxRate;
    DWORD dwMediaMode;
    DWORD dwCallParamFlags;
    DWORD dwAddressMode;
    DWORD dwAddressID;
    LINEDIALPARAMS DialParams;
    DWORD dwOrigAddressSize;
    DWORD dwOrigAddressOffset;
    DWORD dwDisplayableAddressSize;
    DWORD dwDisplayableAddressOffset;
    DWORD dwCalledPartySize;
    DWORD dwCalledPartyOffset;
    DWORD dwCommentSize;
    DWORD dwCommentOffset;
    DWORD dwUserUserInfoSize;
    DWORD dwUserUserInfoOffset;
    DWORD dwHighLevelCompSize;
    DWORD dwHighLevelCompOffset;
    DWORD dwLowLevelCompSize;
    DWORD dwLowLevelCompOffset;
    DWORD dwDevSpecificSize;
    DWORD dwDevSpecificOffset;
    DWORD dwPredictiveAutoTransferStates; /* version 2.0 */
    DWORD dwTargetAddressSize;
    DWORD dwTargetAddressOffset;
    DWORD dwSendingFlowspecSize;
    DWORD dwSendingFlowspecOffset;
    DWORD dwReceivingFlowspecSize;
    DWORD dwReceivingFlowspecOffset;
    DWORD dwDeviceClassSize;
    DWORD dwDeviceClassOffset;
    DWORD dwDeviceConfigSize;
    DWORD dwDeviceConfigOffset;
    DWORD dwCallDataSize;
    DWORD dwCallDataOffset;
    DWORD dwNoAnswerTimeout;
    DWORD dwCallingPartyIDSize;
    DWORD dwCallingPartyIDOffset;
} LINECALLPARAMS, *LPLINECALLPARAMS;

/* This is the only structure here with a pointer-sized field. hLine sits at offset 12, after three
   DWORDs, and pack(1) keeps it there on 64-bit builds, giving 320 + 8 = 328 bytes; with natural
   alignment it would move to offset 16, and every later field would shift by 4. */
typedef struct linecallinfo_tag {
    DWORD dwTotalSize;
    DWORD dwNeededSize;
    DWORD dwUsedSize;
    /* On a 32-bit build it is 4 bytes and the structure is 324 bytes, which is why the check adds
       sizeof(HLINE) to the 320 bytes of DWORD-based fields. */
    HLINE hLine;
    DWORD dwLineDeviceID;
    DWORD dwAddressID;
    DWORD dwBearerMode;
    DWORD dwRate;
    DWORD dwMediaMode;
    DWORD dwAppSpecific;
    DWORD dwCallID;
    DWORD dwRelatedCallID;
    DWORD dwCallParamFlags;
    DWORD dwCallStates;
    DWORD dwMonitorDigitModes;
    DWORD dwMonitorMediaModes;
    LINEDIALPARAMS DialParams;
    DWORD dwOrigin;
    DWORD dwReason;
    DWORD dwCompletionID;
    DWORD dwNumOwners;
    DWORD dwNumMonitors;
    DWORD dwCountryCode;
    DWORD dwTrunk;
    DWORD dwCallerIDFlags;
    DWORD dwCallerIDSize;
    DWORD dwCallerIDOffset;
    DWORD dwCallerIDNameSize;
    DWORD dwCallerIDNameOffset;
    DWORD dwCalledIDFlags;
    DWORD dwCalledIDSize;
    DWORD dwCalledIDOffset;
    DWORD dwCalledIDNameSize;
    DWORD dwCalledIDNameOffset;
    DWORD dwConnectedIDFlags;
    DWORD dwConnectedIDSize;
    DWORD dwConnectedIDOffset;
    DWORD dwConnectedIDNameSize;
    DWORD dwConnectedIDNameOffset;
    DWORD dwRedirectionIDFlags;
    DWORD dwRedirectionIDSize;
    DWORD dwRedirectionIDOffset;
    DWORD dwRedirectionIDNameSize;
    DWORD dwRedirectionIDNameOffset;
    DWORD dwRedirectingIDFlags;
    DWORD dwRedirectingIDSize;
    DWORD dwRedirectingIDOffset;
    DWORD dwRedirectingIDNameSize;
    DWORD dwRedirectingIDNameOffset;
    DWORD dwAppNameSize;
    DWORD dwAppNameOffset;
    DWORD dwDisplayableAddressSize;
    DWORD dwDisplayableAddressOffset;
    DWORD dwCalledPartySize;
    DWORD dwCalledPartyOffset;
    DWORD dwCommentSize;
    DWORD dwCommentOffset;
    DWORD dwDisplaySize;
    DWORD dwDisplayOffset;
    DWORD dwUserUserInfoSize;
    DWORD dwUserUserInfoOffset;
    DWORD dwHighLevelCompSize;
    DWORD dwHighLevelCompOffset;
    DWORD dwLowLevelCompSize;
    DWORD dwLowLevelCompOffset;
    DWORD dwChargingInfoSize;
    DWORD dwChargingInfoOffset;
    DWORD dwTerminalModesSize;
    DWORD dwTerminalModesOffset;
    DWORD dwDevSpecificSize;
    DWORD dwDevSpecificOffset;
    DWORD dwCallTreatment; /* version 2.0 */
    DWORD dwCallDataSize;
    DWORD dwCallDataOffset;
    DWORD dwSendingFlowspecSize;
    DWORD dwSendingFlowspecOffset;
    DWORD dwReceivingFlowspecSize;
    DWORD dwReceivingFlowspecOffset;
} LINECALLINFO, *LPLINECALLINFO;

#pragma pack(pop)

/* Structures the entry points pass along but that no provider of ours fills; their layouts are
 * not part of this interface yet, so a provider only ever sees them by pointer. */
typedef struct lineaddresscaps_tag LINEADDRESSCAPS, *LPLINEADDRESSCAPS;
typedef struct lineaddressstatus_tag LINEADDRESSSTATUS, *LPLINEADDRESSSTATUS;
typedef struct linecallstatus_tag LINECALLSTATUS, *LPLINECALLSTATUS;
typedef struct linedevstatus_tag LINEDEVSTATUS, *LPLINEDEVSTATUS;

/* ---- Procedures the service hands to a provider --------------------------------------------- */

/* Completes an asynchronous request that an entry point answered with its request identifier. */
typedef void (*ASYNC_COMPLETION)(DRV_REQUESTID dwRequestID, LONG lResult);
/* Line events: LINE_CALLSTATE carries the state, the detail (disconnect mode) and the media
 * mode in the three parameters. */
typedef void (*LINEEVENT)(HTAPILINE htLine, HTAPICALL htCall, DWORD dwMsg, DWORD_PTR dwParam1,
                          DWORD_PTR dwParam2, DWORD_PTR dwParam3);
/* Like LINEEVENT but keyed by a phone handle, with no call handle; TSPI_providerEnumDevices
   receives one as its phone creation procedure. */
typedef void (*PHONEEVENT)(HTAPIPHONE htPhone, DWORD dwMsg, DWORD_PTR dwParam1, DWORD_PTR dwParam2,
                           DWORD_PTR dwParam3);
/* The user-interface half's way back to its provider. */
typedef LONG (*TUISPIDLLCALLBACK)(DWORD_PTR dwObjectID, DWORD dwObjectType, LPVOID lpParams,
                                  DWORD dwSize);

/* ---- Entry points, as function types (the loader resolves them by these names) --------------- */

typedef LONG (*PFN_TSPI_providerInit)(DWORD dwTSPIVersion, DWORD dwPermanentProviderID,
                                      DWORD dwLineDeviceIDBase, DWORD dwPhoneDeviceIDBase,
                                      DWORD_PTR dwNumLines, DWORD_PTR dwNumPhones,
                                      ASYNC_COMPLETION lpfnCompletionProc, LPDWORD lpdwTSPIOptions);
/* Both counts come back through the two LPDWORD arguments; the two procedures are the LINEEVENT
   and PHONEEVENT types declared above. */
typedef LONG (*PFN_TSPI_providerEnumDevices)(DWORD dwPermanentProviderID, LPDWORD lpdwNumLines,
                                             LPDWORD lpdwNumPhones, HPROVIDER hProvider,
                                             LINEEVENT lpfnLineCreateProc,
                                             PHONEEVENT lpfnPhoneCreateProc);
typedef LONG (*PFN_TSPI_providerShutdown)(DWORD dwTSPIVersion, DWORD dwPermanentProviderID);
typedef LONG (*PFN_TSPI_providerCreateLineDevice)(DWORD_PTR dwTempID, DWORD dwDeviceID);
/* Its parameter list matches TUISPIDLLCALLBACK (object id, type, parameters, size), so what the
   user-interface half sends through its callback lines up with this entry point. */
typedef LONG (*PFN_TSPI_providerGenericDialogData)(DWORD_PTR dwObjectID, DWORD dwObjectType,
                                                   LPVOID lpParams, DWORD dwSize);
typedef LONG (*PFN_TSPI_providerUIIdentify)(LPWSTR lpszUIDLLName);
/* With INITIALIZE_NEGOTIATION as dwDeviceID, this is the negotiation before TSPI_providerInit; the
   chosen version is written to *lpdwTSPIVersion, and the bounds compare as plain numbers. */
typedef LONG (*PFN_TSPI_lineNegotiateTSPIVersion)(DWORD dwDeviceID, DWORD dwLowVersion,
                                                  DWORD dwHighVersion, LPDWORD lpdwTSPIVersion);
typedef LONG (*PFN_TSPI_phoneNegotiateTSPIVersion)(DWORD dwDeviceID, DWORD dwLowVersion,
                                                   DWORD dwHighVersion, LPDWORD lpdwTSPIVersion);
typedef LONG (*PFN_TSPI_lineGetDevCaps)(DWORD dwDeviceID, DWORD dwTSPIVersion, DWORD dwExtVersion,
                                        LPLINEDEVCAPS lpLineDevCaps);
typedef LONG (*PFN_TSPI_lineGetAddressCaps)(DWORD dwDeviceID, DWORD dwAddressID,
                                            DWORD dwTSPIVersion, DWORD dwExtVersion,
                                            LPLINEADDRESSCAPS lpAddressCaps);
typedef LONG (*PFN_TSPI_lineGetNumAddressIDs)(HDRVLINE hdLine, LPDWORD lpdwNumAddressIDs);
typedef LONG (*PFN_TSPI_lineGetID)(HDRVLINE hdLine, DWORD dwAddressID, HDRVCALL hdCall,
                                   DWORD dwSelect, LPVARSTRING lpDeviceID, LPCWSTR lpszDeviceClass,
                                   HANDLE hTargetProcess);
/* This call trades handles: htLine is the service's handle, later passed back through
   lpfnEventProc, and the provider writes its own HDRVLINE into *lphdLine, which later line calls
   such as TSPI_lineClose take. */
typedef LONG (*PFN_TSPI_lineOpen)(DWORD dwDeviceID, HTAPILINE htLine, LPHDRVLINE lphdLine,
                                  DWORD dwTSPIVersion, LINEEVENT lpfnEventProc);
typedef LONG (*PFN_TSPI_lineClose)(HDRVLINE hdLine);
typedef LONG (*PFN_TSPI_lineSetStatusMessages)(HDRVLINE hdLine, DWORD dwLineStates,
                                               DWORD dwAddressStates);
typedef LONG (*PFN_TSPI_lineSetDefaultMediaDetection)(HDRVLINE hdLine, DWORD dwMediaModes);
/* lineMakeCall, lineDial, lineDrop and lineAnswer take a DRV_REQUESTID first, so they finish
   through ASYNC_COMPLETION; lineMakeCall also pairs htCall with the provider's HDRVCALL through
   lphdCall, and takes the destination as UTF-16. */
typedef LONG (*PFN_TSPI_lineMakeCall)(DRV_REQUESTID dwRequestID, HDRVLINE hdLine, HTAPICALL htCall,
                                      LPHDRVCALL lphdCall, LPCWSTR lpszDestAddress,
                                      DWORD dwCountryCode, const LINECALLPARAMS* lpCallParams);
typedef LONG (*PFN_TSPI_lineDial)(DRV_REQUESTID dwRequestID, HDRVCALL hdCall,
                                  LPCWSTR lpszDestAddress, DWORD dwCountryCode);
typedef LONG (*PFN_TSPI_lineDrop)(DRV_REQUESTID dwRequestID, HDRVCALL hdCall,
                                  LPCSTR lpsUserUserInfo, DWORD dwSize);
/* Fills a LINECALLINFO supplied by the caller: the fixed part, plus variable strings at offsets
   counted from the start of that same buffer. */
typedef LONG (*PFN_TSPI_lineGetCallInfo)(HDRVCALL hdCall, LPLINECALLINFO lpCallInfo);
typedef LONG (*PFN_TSPI_lineAnswer)(DRV_REQUESTID dwRequestID, HDRVCALL hdCall,
                                    LPCSTR lpsUserUserInfo, DWORD dwSize);
typedef LONG (*PFN_TSPI_lineGetAddressID)(HDRVLINE hdLine, LPDWORD lpdwAddressID,
                                          DWORD dwAddressMode, LPCWSTR lpsAddress, DWORD dwSize);
typedef LONG (*PFN_TSPI_lineGetAddressStatus)(HDRVLINE hdLine, DWORD dwAddressID,
                                              LPLINEADDRESSSTATUS lpAddressStatus);
typedef LONG (*PFN_TSPI_lineGetCallStatus)(HDRVCALL hdCall, LPLINECALLSTATUS lpCallStatus);
typedef LONG (*PFN_TSPI_lineGetDevConfig)(DWORD dwDeviceID, LPVARSTRING lpDeviceConfig,
                                          LPCWSTR lpszDeviceClass);
typedef LONG (*PFN_TSPI_lineGetIcon)(DWORD dwDeviceID, LPCWSTR lpszDeviceClass, LPHICON lphIcon);
typedef LONG (*PFN_TSPI_lineGetLineDevStatus)(HDRVLINE hdLine, LPLINEDEVSTATUS lpLineDevStatus);
typedef LONG (*PFN_TSPI_lineSetAppSpecific)(HDRVCALL hdCall, DWORD dwAppSpecific);
/* The configuration is an untyped block of dwSize bytes, the counterpart of the VARSTRING that
   TSPI_lineGetDevConfig fills. */
typedef LONG (*PFN_TSPI_lineSetDevConfig)(DWORD dwDeviceID, const void* lpDeviceConfig,
                                          DWORD dwSize, LPCWSTR lpszDeviceClass);

/* The TUISPI_ entry points are the user-interface half; each takes the TUISPIDLLCALLBACK first as
   its way back to the provider, and takes a window handle as a uintptr_t. */
typedef LONG (*PFN_TUISPI_lineConfigDialog)(TUISPIDLLCALLBACK lpfnUIDLLCallback, DWORD dwDeviceID,
                                            HWND hwndOwner, LPCWSTR lpszDeviceClass);
typedef LONG (*PFN_TUISPI_lineConfigDialogEdit)(TUISPIDLLCALLBACK lpfnUIDLLCallback,
                                                DWORD dwDeviceID, HWND hwndOwner,
                                                LPCWSTR lpszDeviceClass,
                                                const void* lpDeviceConfigIn, DWORD dwSize,
                                                LPVARSTRING lpDeviceConfigOut);
typedef LONG (*PFN_TUISPI_providerConfig)(TUISPIDLLCALLBACK lpfnUIDLLCallback, HWND hwndOwner,
                                          DWORD dwPermanentProviderID);
typedef LONG (*PFN_TUISPI_providerInstall)(TUISPIDLLCALLBACK lpfnUIDLLCallback, HWND hwndOwner,
                                           DWORD dwPermanentProviderID);
typedef LONG (*PFN_TUISPI_providerRemove)(TUISPIDLLCALLBACK lpfnUIDLLCallback, HWND hwndOwner,
                                          DWORD dwPermanentProviderID);

#ifdef __cplusplus
} /* extern "C" */

/* These checks compile only in C++, after the extern "C" block has closed; a provider written in C
   gets no size check and relies on the same pack(1) layout. */
static_assert(sizeof(VARSTRING) == 24, "VARSTRING layout");
static_assert(sizeof(LINEDIALPARAMS) == 16, "LINEDIALPARAMS layout");
static_assert(sizeof(LINEDEVCAPS) == 268, "LINEDEVCAPS layout");
static_assert(sizeof(LINECALLPARAMS) == 176, "LINECALLPARAMS layout");
static_assert(sizeof(LINECALLINFO) == 320 + sizeof(HLINE), "LINECALLINFO layout");
#endif

#endif /* KELDORA_PLATFORM_TELEPHONY_TAPI_H */
