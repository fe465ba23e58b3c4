/* The binary interface of the fax service: the entry points a fax device provider exports, the
 * functions of the fax client library, and the structures both pass. Providers of other vendors,
 * the service and the tests build against this header alone, so it is plain C.
 *
 * The names, argument orders and structure layouts are the published ones of this interface. Its
 * types were first written for another platform; they map here once for all:
 *   DWORD, ULONG, UINT                      -> uint32_t
 *   LONG, BOOL, HRESULT                     -> int32_t
 *   DWORD_PTR, ULONG_PTR, LPARAM, WPARAM    -> uintptr_t
 *   HANDLE                                  -> void*
 *   HLINE, HCALL, HLINEAPP (telephony)      -> uintptr_t
 *   WCHAR and the wide strings              -> char16_t, UTF-16 code units (never wchar_t,
 *                                              which has 32 bits here)
 *   the narrow ("A") strings                -> UTF-8
 * The calling convention is the platform's default. Exports have C linkage and default
 * visibility; a provider keeps everything else hidden.
 *
 * The thread's last error is errno. Where the interface names an error code, the errno below
 * stands for it (FAX_ERROR_*); a caller compares with those. */
#ifndef KELDORA_FAX_INTERFACE_H
#define KELDORA_FAX_INTERFACE_H

#include <errno.h>
#include <stdint.h>

/* The device states (FS_) with their published values; installed beside this header. */
#include "fax_states.h"
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The mapped types ----------------------------------------------------------------------- */

typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef int32_t LONG;
typedef int32_t BOOL;
typedef int32_t HRESULT;
typedef uint16_t WORD;
typedef uintptr_t DWORD_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t LPARAM;
typedef uintptr_t WPARAM;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE* LPHANDLE;
typedef uintptr_t HLINE;
typedef uintptr_t HCALL;
typedef uintptr_t HLINEAPP;
typedef DWORD* LPDWORD;
typedef char16_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef void* LPVOID;

typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME;

/* Marks an exported entry point; build providers with -fvisibility=hidden so nothing else is. */
#define FAX_EXPORT __attribute__((visibility("default")))

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#define S_OK 0

/* ---- Errors (errno values standing for the interface's codes) ------------------------------- */

#define FAX_ERROR_ACCESS_DENIED EACCES /* ERROR_ACCESS_DENIED (5) */
#define FAX_ERROR_INVALID_HANDLE EBADF /* ERROR_INVALID_HANDLE (6) */
#define FAX_ERROR_INVALID_DATA                                                                   \
    EBADMSG                                       /* ERROR_INVALID_DATA (13): no program renders \
                                                     the document's type */
#define FAX_ERROR_OUT_OF_STRUCTURES ENOBUFS       /* ERROR_OUT_OF_STRUCTURES (84) */
#define FAX_ERROR_INVALID_PARAMETER EINVAL        /* ERROR_INVALID_PARAMETER (87) */
#define FAX_ERROR_FILE_NOT_FOUND ENOENT           /* ERROR_FILE_NOT_FOUND (2) */
#define FAX_ERROR_SERVICE_NOT_ACTIVE ECONNREFUSED /* the fax service does not run */

/* ---- Device states a provider reports (FS_): in fax_states.h, included above ---------------- */

/* ---- The provider's entry points (FaxDev) --------------------------------------------------- */

/* What the service hands to FaxDevSend. 80 bytes with 8-byte pointers. */
typedef struct _FAX_SEND {
    DWORD SizeOfStruct;
    LPWSTR FileName; /* the fax image (TIFF) to send */
    LPWSTR CallerName;
    LPWSTR CallerNumber;
    LPWSTR ReceiverName;
    LPWSTR ReceiverNumber;
    BOOL Branding;
    HCALL CallHandle;
    DWORD Reserved[3];
} FAX_SEND, *PFAX_SEND;

typedef struct _FAX_RECEIVE {
    DWORD SizeOfStruct;
    LPWSTR FileName;
    LPWSTR ReceiverName;
    LPWSTR ReceiverNumber;
    DWORD Reserved[4];
} FAX_RECEIVE, *PFAX_RECEIVE;

/* A job's state as FaxDevReportStatus gives it: this fixed part (56 bytes with 8-byte pointers),
 * followed in the same buffer by the strings its pointers name. */
typedef struct _FAX_DEV_STATUS {
    DWORD SizeOfStruct;
    DWORD StatusId; /* FS_ */
    DWORD StringId;
    DWORD PageCount;
    LPWSTR CSI;
    LPWSTR CallerId;
    LPWSTR RoutingInfo;
    DWORD ErrorCode;
    DWORD Reserved[3];
} FAX_DEV_STATUS, *PFAX_DEV_STATUS;

typedef void (*PFAX_LINECALLBACK)(HANDLE FaxHandle, DWORD hDevice, DWORD dwMessage,
                                  DWORD_PTR dwInstance, DWORD_PTR dwParam1, DWORD_PTR dwParam2,
                                  DWORD_PTR dwParam3);
typedef BOOL (*PFAX_SERVICE_CALLBACK)(HANDLE FaxHandle, DWORD DeviceId, DWORD_PTR Param1,
                                      DWORD_PTR Param2, DWORD_PTR Param3);
typedef BOOL (*PFAX_SEND_CALLBACK)(HANDLE FaxHandle, HCALL CallHandle, DWORD Reserved1,
                                   DWORD Reserved2);

/* Characters of the name prefix buffer FaxDevVirtualDeviceCreation fills, with its NUL. */
#define FAXDEV_NAME_PREFIX_CHARS 128

typedef BOOL (*PFAXDEVINITIALIZE)(HLINEAPP LineAppHandle, HANDLE HeapHandle,
                                  PFAX_LINECALLBACK* LineCallbackFunction,
                                  PFAX_SERVICE_CALLBACK FaxServiceCallback);
typedef BOOL (*PFAXDEVVIRTUALDEVICECREATION)(LPDWORD DeviceCount, LPWSTR DeviceNamePrefix,
                                             LPDWORD DeviceIdPrefix, HANDLE CompletionPort,
                                             ULONG_PTR CompletionKey);
typedef BOOL (*PFAXDEVSTARTJOB)(HLINE LineHandle, DWORD DeviceId, PHANDLE FaxHandle,
                                HANDLE CompletionPortHandle, ULONG_PTR CompletionKey);
typedef BOOL (*PFAXDEVENDJOB)(HANDLE FaxHandle);
typedef BOOL (*PFAXDEVSEND)(HANDLE FaxHandle, PFAX_SEND FaxSend,
                            PFAX_SEND_CALLBACK FaxSendCallback);
typedef BOOL (*PFAXDEVRECEIVE)(HANDLE FaxHandle, HCALL CallHandle, PFAX_RECEIVE FaxReceive);
typedef BOOL (*PFAXDEVREPORTSTATUS)(HANDLE FaxHandle, PFAX_DEV_STATUS FaxStatus,
                                    DWORD FaxStatusSize, LPDWORD FaxStatusSizeRequired);
typedef BOOL (*PFAXDEVABORTOPERATION)(HANDLE FaxHandle);
typedef HRESULT (*PFAXDEVSHUTDOWN)(void);

/* ---- The fax client library (keldora-fax) ---------------------------------------------------- */

/* Where device providers are registered: one subkey per provider, named by its GUID, in the
 * machine hive. */
#define FAX_DEVICE_PROVIDERS_KEY "SOFTWARE\\Microsoft\\Fax\\Device Providers"

/* The file name under which programs load the client library at run time. */
#define FAX_CLIENT_LIBRARY "libkeldora-fax.so"

/* ScheduleAction */
#define JSA_NOW 0
#define JSA_SPECIFIC_TIME 1
#define JSA_DISCOUNT_PERIOD 2

/* DeliveryReportType */
#define DRT_NONE 0
#define DRT_EMAIL 1
#define DRT_INBOX 2

/* JobType */
#define JT_UNKNOWN 0
#define JT_SEND 1
#define JT_RECEIVE 2
#define JT_ROUTING 3
#define JT_FAIL_RECEIVE 4

/* QueueStatus */
#define JS_PENDING 0x00000000u
#define JS_INPROGRESS 0x00000001u
#define JS_DELETING 0x00000002u
#define JS_FAILED 0x00000004u
#define JS_PAUSED 0x00000008u
#define JS_NOLINE 0x00000010u
#define JS_RETRYING 0x00000020u
#define JS_RETRIES_EXCEEDED 0x00000040u

/* The device status of a queued job (FPS_), as the service reports it to clients. */
#define FPS_DIALING 0x20000001u
#define FPS_SENDING 0x20000002u
#define FPS_RECEIVING 0x20000004u
#define FPS_COMPLETED 0x20000008u
#define FPS_HANDLED 0x20000010u
#define FPS_UNAVAILABLE 0x20000020u
#define FPS_BUSY 0x20000040u
#define FPS_NO_ANSWER 0x20000080u
#define FPS_BAD_ADDRESS 0x20000100u
#define FPS_NO_DIAL_TONE 0x20000200u
#define FPS_DISCONNECTED 0x20000400u
#define FPS_FATAL_ERROR 0x20000800u
#define FPS_NOT_FAX_CALL 0x20001000u
#define FPS_CALL_DELAYED 0x20002000u
#define FPS_CALL_BLACKLISTED 0x20004000u
#define FPS_INITIALIZING 0x20008000u
#define FPS_OFFLINE 0x20010000u
#define FPS_RINGING 0x20020000u
#define FPS_AVAILABLE 0x20100000u
#define FPS_ABORTING 0x20200000u
#define FPS_ROUTING 0x20400000u
#define FPS_ANSWERED 0x20800000u

typedef struct _FAX_JOB_PARAMA {
    DWORD SizeOfStruct;
    LPCSTR RecipientNumber;
    LPCSTR RecipientName;
    LPCSTR Tsid;
    LPCSTR SenderName;
    LPCSTR SenderCompany;
    LPCSTR SenderDept;
    LPCSTR BillingCode;
    DWORD ScheduleAction; /* JSA_ */
    SYSTEMTIME ScheduleTime;
    DWORD DeliveryReportType; /* DRT_ */
    LPCSTR DeliveryReportAddress;
    LPCSTR DocumentName;
    HCALL CallHandle;
    DWORD_PTR Reserved[3];
} FAX_JOB_PARAMA, *PFAX_JOB_PARAMA;

typedef struct _FAX_JOB_PARAMW {
    DWORD SizeOfStruct;
    LPCWSTR RecipientNumber;
    LPCWSTR RecipientName;
    LPCWSTR Tsid;
    LPCWSTR SenderName;
    LPCWSTR SenderCompany;
    LPCWSTR SenderDept;
    LPCWSTR BillingCode;
    DWORD ScheduleAction;
    SYSTEMTIME ScheduleTime;
    DWORD DeliveryReportType;
    LPCWSTR DeliveryReportAddress;
    LPCWSTR DocumentName;
    HCALL CallHandle;
    DWORD_PTR Reserved[3];
} FAX_JOB_PARAMW, *PFAX_JOB_PARAMW;

typedef struct _FAX_COVERPAGE_INFOA {
    DWORD SizeOfStruct;
    LPCSTR CoverPageName;
    BOOL UseServerCoverPage;
    LPCSTR RecName;
    LPCSTR RecFaxNumber;
    LPCSTR RecCompany;
    LPCSTR RecStreetAddress;
    LPCSTR RecCity;
    LPCSTR RecState;
    LPCSTR RecZip;
    LPCSTR RecCountry;
    LPCSTR RecTitle;
    LPCSTR RecDepartment;
    LPCSTR RecOfficeLocation;
    LPCSTR RecHomePhone;
    LPCSTR RecOfficePhone;
    LPCSTR SdrName;
    LPCSTR SdrFaxNumber;
    LPCSTR SdrCompany;
    LPCSTR SdrAddress;
    LPCSTR SdrTitle;
    LPCSTR SdrDepartment;
    LPCSTR SdrOfficeLocation;
    LPCSTR SdrHomePhone;
    LPCSTR SdrOfficePhone;
    LPCSTR Note;
    LPCSTR Subject;
    SYSTEMTIME TimeSent;
    DWORD PageCount;
} FAX_COVERPAGE_INFOA, *PFAX_COVERPAGE_INFOA;

typedef struct _FAX_COVERPAGE_INFOW {
    DWORD SizeOfStruct;
    LPCWSTR CoverPageName;
    BOOL UseServerCoverPage;
    LPCWSTR RecName;
    LPCWSTR RecFaxNumber;
    LPCWSTR RecCompany;
    LPCWSTR RecStreetAddress;
    LPCWSTR RecCity;
    LPCWSTR RecState;
    LPCWSTR RecZip;
    LPCWSTR RecCountry;
    LPCWSTR RecTitle;
    LPCWSTR RecDepartment;
    LPCWSTR RecOfficeLocation;
    LPCWSTR RecHomePhone;
    LPCWSTR RecOfficePhone;
    LPCWSTR SdrName;
    LPCWSTR SdrFaxNumber;
    LPCWSTR SdrCompany;
    LPCWSTR SdrAddress;
    LPCWSTR SdrTitle;
    LPCWSTR SdrDepartment;
    LPCWSTR SdrOfficeLocation;
    LPCWSTR SdrHomePhone;
    LPCWSTR SdrOfficePhone;
    LPCWSTR Note;
    LPCWSTR Subject;
    SYSTEMTIME TimeSent;
    DWORD PageCount;
} FAX_COVERPAGE_INFOW, *PFAX_COVERPAGE_INFOW;

typedef struct _FAX_JOB_ENTRYA {
    DWORD SizeOfStruct;
    DWORD JobId;
    LPCSTR UserName;   /* the submitter as "host\user" */
    DWORD JobType;     /* JT_ */
    DWORD QueueStatus; /* JS_ */
    DWORD Status;      /* FPS_; 0 while no device works on the job */
    DWORD Size;
    DWORD PageCount;
    LPCSTR RecipientNumber;
    LPCSTR RecipientName;
    LPCSTR Tsid;
    LPCSTR SenderName;
    LPCSTR SenderCompany;
    LPCSTR SenderDept;
    LPCSTR BillingCode;
    DWORD ScheduleAction;
    SYSTEMTIME ScheduleTime;
    DWORD DeliveryReportType;
    LPCSTR DeliveryReportAddress;
    LPCSTR DocumentName;
} FAX_JOB_ENTRYA, *PFAX_JOB_ENTRYA;

typedef struct _FAX_JOB_ENTRYW {
    DWORD SizeOfStruct;
    DWORD JobId;
    LPCWSTR UserName;
    DWORD JobType;
    DWORD QueueStatus;
    DWORD Status;
    DWORD Size;
    DWORD PageCount;
    LPCWSTR RecipientNumber;
    LPCWSTR RecipientName;
    LPCWSTR Tsid;
    LPCWSTR SenderName;
    LPCWSTR SenderCompany;
    LPCWSTR SenderDept;
    LPCWSTR BillingCode;
    DWORD ScheduleAction;
    SYSTEMTIME ScheduleTime;
    DWORD DeliveryReportType;
    LPCWSTR DeliveryReportAddress;
    LPCWSTR DocumentName;
} FAX_JOB_ENTRYW, *PFAX_JOB_ENTRYW;

/* The functions of the client library, as pointer types for binding by name (dlsym). A connection
 * reaches only the local fax service: MachineName must be null or empty. Buffers the library
 * returns are one allocation each, released with FaxFreeBuffer. */
typedef BOOL (*PFAXCONNECTFAXSERVERA)(LPCSTR MachineName, LPHANDLE FaxHandle);
typedef BOOL (*PFAXCONNECTFAXSERVERW)(LPCWSTR MachineName, LPHANDLE FaxHandle);
typedef BOOL (*PFAXCLOSE)(HANDLE FaxHandle);
typedef void (*PFAXFREEBUFFER)(LPVOID Buffer);
typedef BOOL (*PFAXSENDDOCUMENTA)(HANDLE FaxHandle, LPCSTR FileName, PFAX_JOB_PARAMA JobParams,
                                  const FAX_COVERPAGE_INFOA* CoverpageInfo, LPDWORD FaxJobId);
typedef BOOL (*PFAXSENDDOCUMENTW)(HANDLE FaxHandle, LPCWSTR FileName, PFAX_JOB_PARAMW JobParams,
                                  const FAX_COVERPAGE_INFOW* CoverpageInfo, LPDWORD FaxJobId);
typedef BOOL (*PFAXCOMPLETEJOBPARAMSA)(PFAX_JOB_PARAMA* JobParams,
                                       PFAX_COVERPAGE_INFOA* CoverpageInfo);
typedef BOOL (*PFAXCOMPLETEJOBPARAMSW)(PFAX_JOB_PARAMW* JobParams,
                                       PFAX_COVERPAGE_INFOW* CoverpageInfo);
typedef BOOL (*PFAXENUMJOBSA)(HANDLE FaxHandle, PFAX_JOB_ENTRYA* JobEntry, LPDWORD JobsReturned);
typedef BOOL (*PFAXENUMJOBSW)(HANDLE FaxHandle, PFAX_JOB_ENTRYW* JobEntry, LPDWORD JobsReturned);
/* Registering and unregistering a device provider needs root (FAX_ERROR_ACCESS_DENIED). The
 * registration is the key "SOFTWARE\Microsoft\Fax\Device Providers\<DeviceProvider>" of the
 * machine hive with the string values FriendlyName, ImageName and ProviderName. */
typedef BOOL (*PFAXREGISTERSERVICEPROVIDERW)(LPCWSTR DeviceProvider, LPCWSTR FriendlyName,
                                             LPCWSTR ImageName, LPCWSTR TspName);
typedef BOOL (*PFAXUNREGISTERSERVICEPROVIDERW)(LPCWSTR DeviceProvider);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(void*) != 8 || sizeof(FAX_DEV_STATUS) == 56, "FAX_DEV_STATUS layout");
static_assert(sizeof(void*) != 8 || sizeof(FAX_SEND) == 80, "FAX_SEND layout");
static_assert(sizeof(WCHAR) == 2, "UTF-16 code units");
#endif

#endif /* KELDORA_FAX_INTERFACE_H */
