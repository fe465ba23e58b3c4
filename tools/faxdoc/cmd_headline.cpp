// faxdoc headline IN.tif OUT.tif --name TEXT --id TEXT [--time EPOCH]: a copy with the headline
// the client stamps on outgoing faxes; --time fixes the moment shown (seconds since 1970, UTC).
#include <string>
#include <vector>

#include "client/faxdoc/headline.h"
#include "tools/faxdoc/command.h"

namespace {

bool ParseEpoch(const std::string& text, TimeValue& out) {
    if (text.empty() || text.size() > 10) return false;
    long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    // 0 means "now" to the library, and time values are 32 bits wide.
    if (v <= 0 || v > 0x7FFFFFFF) return false;
    out = static_cast<TimeValue>(v);
    return true;
}

int RunHeadline(int argc, char** argv) {
    std::vector<std::string> files;
    std::string name, id;
    bool haveName = false, haveId = false;
    TimeValue at = 0;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--name" || a == "--id" || a == "--time") {
            if (i + 1 >= argc) return UsageError(a + " needs a value");
            std::string v = argv[++i];
            if (a == "--name") {
                name = v;
                haveName = true;
            } else if (a == "--id") {
                id = v;
                haveId = true;
            } else if (!ParseEpoch(v, at)) {
                return UsageError("--time takes seconds since 1970, 1 to 2147483647");
            }
        } else if (a.size() > 1 && a[0] == '-') {
            return UsageError("unknown option " + a);
        } else {
            files.push_back(a);
        }
    }
    if (files.size() != 2) return UsageError("headline takes an input and an output file");
    if (!haveName || !haveId) return UsageError("headline needs --name and --id");
    if (!kd::faxdoc::CopyTiffWithHeadline(files[1], files[0], name, id, at)) {
        return Failure("headline", files[0] + ": no copy made (the log says why)");
    }
    return 0;
}

const FaxdocCommand kHeadline{"headline", RunHeadline};

}  // namespace
