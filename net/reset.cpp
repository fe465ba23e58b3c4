// Test support: the layer's process-wide state back to that of a fresh process.
#include "net/net_internal.h"

namespace kd::net {

void ResetForTest() {
    ResetLocalAddressesForTest();
    ResetHostsForTest();
    ResetTlsForTest();
    SetBindRetryLimitForTest(5000);
}

}  // namespace kd::net
