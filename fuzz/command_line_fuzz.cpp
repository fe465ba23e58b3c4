// The client's command line and the tel: link it may carry.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/app/command_line.h"
#include "client/app/url_handoff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string args(reinterpret_cast<const char*>(data), size);
    kd::client::ClassifyCommandLine(args);
    std::string number;
    if (kd::client::ParseUrlArguments(args, number)) {
        size_t before = number.size();
        kd::client::PercentDecode(number);
        if (number.size() > before) __builtin_trap();  // decoding never grows the text
    }
    return 0;
}
