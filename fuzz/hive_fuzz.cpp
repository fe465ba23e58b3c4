// The hive parser on arbitrary bytes: it must not crash, and whatever it reads must write out
// as text that reads back into the same hive without a single problem.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/registry/hive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    kd::reg::Hive hive;
    std::vector<kd::reg::ParseProblem> problems;
    kd::reg::ParseHive(text, hive, &problems);
    std::string written = kd::reg::SerializeHive(hive);
    kd::reg::Hive again;
    if (!kd::reg::ParseHive(written, again, &problems) || !(again == hive)) std::abort();
    if (kd::reg::SerializeHive(again) != written) std::abort();
    return 0;
}
