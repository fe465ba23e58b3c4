// What the client's request states mean to a telephony application.
#pragma once

#include <cstdint>

namespace kd::callback {

struct CallState {
    uint32_t state;   // LINECALLSTATE_
    uint32_t detail;  // disconnect mode, or 0
};

// The call state for the `status` of a callback request's slot (0 for a cleared slot).
CallState CallStateForStatus(uint32_t status);

}  // namespace kd::callback
