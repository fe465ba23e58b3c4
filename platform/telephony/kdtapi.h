/* The telephony service for applications: a small C library that talks to keldora-telephony,
 * the per-user service that hosts the telephony providers, and starts it when none runs.
 *
 * A session is one connection: open a line, make a call (with or without its destination,
 * which a later dial gives), receive the call's LINE_CALLSTATE events, drop it, close the line.
 * Functions return 0 or a LINEERR_ value of tapi.h. A session is used by one thread at a time. */
#ifndef KELDORA_PLATFORM_TELEPHONY_KDTAPI_H
#define KELDORA_PLATFORM_TELEPHONY_KDTAPI_H

#include <stdint.h>

#include "platform/telephony/tapi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kdt_session kdt_session;

typedef struct kdt_event {
    DWORD msg;    /* LINE_CALLSTATE */
    DWORD state;  /* LINECALLSTATE_ */
    DWORD detail; /* the disconnect mode, or 0 */
} kdt_event;

/* Connects to the service of this user, starting it when none answers (it is looked for
 * beside the running program, then on the PATH, or where KELDORA_TELEPHONY_SERVICE names it).
 * LINEERR_NODRIVER when no service could be reached: at once when the service's program could
 * not be started (errno and kdtStartFailure say why), with errno ETIMEDOUT when a started
 * service did not answer within ten seconds. */
LONG kdtInitialize(kdt_session** session);
/* The errno with which the service's program could not be started in this thread's last
 * kdtInitialize (ENOENT, EACCES, ...), and the program's path or name in `program` (cut to
 * `size`, may be null); 0 when that start did not fail. */
int kdtStartFailure(char* program, DWORD size);
/* The number of lines and the name of one (UTF-8, cut to `size`). */
LONG kdtGetLineCount(kdt_session* session, DWORD* count);
LONG kdtGetLineName(kdt_session* session, DWORD deviceId, char* name, DWORD size);
LONG kdtLineOpen(kdt_session* session, DWORD deviceId);
/* `destination` (UTF-8) may be null: the call waits for kdtLineDial. Returns once the provider
 * has accepted the call, which for the callback provider means the client picked it up. */
LONG kdtLineMakeCall(kdt_session* session, const char* destination, DWORD countryCode);
LONG kdtLineDial(kdt_session* session, const char* destination, DWORD countryCode);
LONG kdtLineDrop(kdt_session* session);
LONG kdtLineClose(kdt_session* session);
/* Waits up to `timeoutMs` (-1: no limit) for the next event. 1 with the event, 0 on time-out,
 * -1 when the service has gone. */
int kdtNextEvent(kdt_session* session, kdt_event* event, int timeoutMs);
/* Closes the connection (the service drops a call still in progress and closes the line). */
void kdtShutdown(kdt_session* session);
/* A name for a call state ("DIALING") and a disconnect mode ("PICKUP"); "?" when unknown. */
const char* kdtCallStateName(DWORD state);
const char* kdtDisconnectModeName(DWORD mode);
/* A name for a LINEERR_ value ("INUSE"), or null. */
const char* kdtErrorName(LONG code);

#ifdef __cplusplus
}
#endif

#endif /* KELDORA_PLATFORM_TELEPHONY_KDTAPI_H */
