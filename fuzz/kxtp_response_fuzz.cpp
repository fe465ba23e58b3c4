// The response reader on arbitrary server bytes: no crash, no unbounded memory, and an outcome
// that is either a final status the server sent or 609.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "client/protocol/kxtp_response.h"

namespace {
struct Counting : ResponseEvents {
    int provisional = 0;
    void OnProvisional(int code, const char* reason) override {
        if (code < 100 || code > 199 || std::strlen(reason) > 127) std::abort();
        ++provisional;
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemoryResponseSource source(data, size);
    Counting events;
    ResponseLimits limits;
    limits.maxBody = 1 << 16;
    Response r = ReadResponse(source, events, limits);
    if (r.code != 609 && (r.code < 200 || r.code > 999)) std::abort();
    if (r.reason.size() > 127 || r.provisional != events.provisional) std::abort();
    if (r.body) {
        if (r.bodyLength == 0 || r.bodyLength > limits.maxBody || r.body[r.bodyLength] != '\0')
            std::abort();
    } else if (r.bodyLength != 0) {
        std::abort();
    }
    return 0;
}
