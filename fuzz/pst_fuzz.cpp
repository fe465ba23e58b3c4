// The personal folders reader on arbitrary bytes: it must neither crash nor loop nor allocate
// beyond its caps, whatever the file says.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "contacts/core/pst/pst_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kd::contacts::pst::MemorySource source(
        std::string_view(reinterpret_cast<const char*>(data), size));
    size_t items = 0;
    kd::contacts::pst::ReadContacts(
        source, [&](kd::contacts::ContactRecord& record) { items += record.count(); });
    return 0;
}
