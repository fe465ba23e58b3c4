// The device states of the fax service provider interface: the result vocabulary of every server
// request. A request record's `status` holds one of them (or 0 for a free slot), the bridge hands
// them to the providers, and the telephony provider turns them into call states.
//
// The values and names themselves live in the interface's own C header one layer down, which
// third-party providers build against and which may not reach up into common/; this header is
// how everything above the platform layer takes them, with the name in the form log lines use.
#pragma once

#include <cstdint>

#include "platform/faxservice/fax_states.h"

// The name of a state for log lines ("FS_BUSY"); "FS_?" for anything else.
inline const char* FaxStateName(uint32_t state) {
    const char* name = FaxStateNameOrNull(state);
    return name ? name : "FS_?";
}
