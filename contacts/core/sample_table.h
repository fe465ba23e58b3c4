// The names the test database is made of.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kd::contacts {

struct SampleEntry {
    uint32_t type;     // 0x10300 given name, 0x10500 surname or 0x20100 company
    const char* text;  // UTF-8
};

constexpr size_t kSampleTableSize = 554;
extern const SampleEntry kSampleTable[kSampleTableSize];

}  // namespace kd::contacts
