/* The device states of the fax service interface (FS_), with their published values, and their
 * names for log lines. Part of the provider interface: fax_interface.h includes it and both are
 * installed together, so a provider still builds against the interface header alone.
 *
 * Every process that deals in fax states takes them from here: the service and its providers
 * through fax_interface.h, the bridge, the telephony provider and the client through
 * common/fax/fax_states.h. The values are macros because the interface is plain C; each value and
 * each name is written once, in this file. */
#ifndef KELDORA_FAX_STATES_H
#define KELDORA_FAX_STATES_H

#include <stddef.h>
#include <stdint.h>

#define FS_INITIALIZING 0x20000000u
#define FS_DIALING 0x20000001u
#define FS_TRANSMITTING 0x20000002u
#define FS_RECEIVING 0x20000004u
#define FS_COMPLETED 0x20000008u
#define FS_HANDLED 0x20000010u
#define FS_LINE_UNAVAILABLE 0x20000020u
#define FS_BUSY 0x20000040u
#define FS_NO_ANSWER 0x20000080u
#define FS_BAD_ADDRESS 0x20000100u
#define FS_NO_DIAL_TONE 0x20000200u
#define FS_DISCONNECTED 0x20000400u
#define FS_FATAL_ERROR 0x20000800u
#define FS_NOT_FAX_CALL 0x20001000u
#define FS_USER_ABORT 0x20200000u
#define FS_ANSWERED 0x20800000u

/* The name of a state as written above ("FS_BUSY"); NULL for a value that is none of them. */
static inline const char* FaxStateNameOrNull(uint32_t state) {
#define KELDORA_FS_NAME(s) \
    case s:                \
        return #s;
    switch (state) {
        KELDORA_FS_NAME(FS_INITIALIZING)
        KELDORA_FS_NAME(FS_DIALING)
        KELDORA_FS_NAME(FS_TRANSMITTING)
        KELDORA_FS_NAME(FS_RECEIVING)
        KELDORA_FS_NAME(FS_COMPLETED)
        KELDORA_FS_NAME(FS_HANDLED)
        KELDORA_FS_NAME(FS_LINE_UNAVAILABLE)
        KELDORA_FS_NAME(FS_BUSY)
        KELDORA_FS_NAME(FS_NO_ANSWER)
        KELDORA_FS_NAME(FS_BAD_ADDRESS)
        KELDORA_FS_NAME(FS_NO_DIAL_TONE)
        KELDORA_FS_NAME(FS_DISCONNECTED)
        KELDORA_FS_NAME(FS_FATAL_ERROR)
        KELDORA_FS_NAME(FS_NOT_FAX_CALL)
        KELDORA_FS_NAME(FS_USER_ABORT)
        KELDORA_FS_NAME(FS_ANSWERED)
    }
#undef KELDORA_FS_NAME
    return NULL;
}

#endif
