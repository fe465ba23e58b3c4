/*
 * Translates the status of a callback request, as the client reports it in its slot, into a TAPI
 * call state and disconnect mode. Dialing phases map to DIALING, the phases with a connection map
 * to CONNECTED, and each failure maps to DISCONNECTED with a mode that names the reason. A cleared
 * slot counts as a plain disconnect, and any status not listed maps to UNKNOWN.
 */
#include "callback/call_states.h"

#include "common/fax/fax_states.h"
#include "platform/telephony/tapi.h"

namespace kd::callback {

CallState CallStateForStatus(uint32_t status) {
    switch (status) {
        case 0:
            return {LINECALLSTATE_DISCONNECTED, 0};
        case FS_INITIALIZING:
        case FS_DIALING:
            return {LINECALLSTATE_DIALING, 0};
        case FS_ANSWERED:
        case FS_TRANSMITTING:
        case FS_RECEIVING:
            return {LINECALLSTATE_CONNECTED, 0};
        case FS_COMPLETED:
            // A completed callback is reported as a disconnect with the PICKUP mode, so the
            // application can tell success from the failure modes below.
            return {LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_PICKUP};
        case FS_BAD_ADDRESS:
            return {LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_BADADDRESS};
        case FS_LINE_UNAVAILABLE:
            return {LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNAVAIL};
        case FS_BUSY:
            return {LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_BUSY};
        case FS_NO_ANSWER:
            return {LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NOANSWER};
        case FS_DISCONNECTED:
            return {LINECALLSTATE_DISCONNECTED, 0};
        default:
            return {LINECALLSTATE_UNKNOWN, 0};
    }
}

}  // namespace kd::callback
