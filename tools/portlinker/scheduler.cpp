// The scheduler's answers over IPP, on the server of CUPS_SERVER or the client configuration.
#include "tools/portlinker/scheduler.h"

#include <cups/cups.h>

#include <cerrno>
#include <cstring>

namespace kd::portlinker {

namespace {

// Finding devices runs every backend once; the scheduler waits this long for them.
constexpr int kDeviceTimeoutSeconds = 10;

bool StartsWithScheme(const char* uri, const std::string& scheme) {
    return uri && std::strncmp(uri, scheme.c_str(), scheme.size()) == 0 &&
           uri[scheme.size()] == ':';
}

}  // namespace

int SchedulerListsBackend(const std::string& scheme) {
    // CUPS-Get-Devices makes the scheduler run its backends; include-schemes limits that run to
    // the one scheme, and the timeout bounds how long the scheduler waits for it.
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_DEVICES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "include-schemes", nullptr,
                 scheme.c_str());
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "timeout", kDeviceTimeoutSeconds);
    // cupsDoRequest frees the request; a null response stands for any failed exchange, and each
    // such failure is reported as ECONNREFUSED.
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    if (!response) return ECONNREFUSED;
    int result = ENOENT;
    for (ipp_attribute_t* a = ippFindAttribute(response, "device-uri", IPP_TAG_URI); a;
         a = ippFindNextAttribute(response, "device-uri", IPP_TAG_URI))
        if (StartsWithScheme(ippGetString(a, 0, nullptr), scheme)) result = 0;
    ippDelete(response);
    return result;
}

int QueuesUsingBackend(const std::string& scheme, std::string* queue) {
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    static const char* const kAttributes[] = {"printer-name", "device-uri"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
                  kAttributes);
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    if (!response) {
        // A server without any queue answers "not found": nothing uses the backend.
        return cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND ? 0 : ECONNREFUSED;
    }
    int result = 0;
    std::string name;
    bool uses = false;
    // Called at each group separator and once after the loop, so a printer's name and device URI
    // are judged together whatever their order; since result must still be 0, only the first queue
    // found using the backend is stored in *queue.
    auto endOfPrinter = [&] {
        if (uses && result == 0) {
            result = EBUSY;
            if (queue) *queue = name;
        }
        name.clear();
        uses = false;
    };
    // The response begins with the operation-attributes group, whose separator also calls
    // endOfPrinter while nothing is set yet.
    for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
        const char* attr = ippGetName(a);
        if (!attr) {  // a separator: the next printer's attributes follow
            endOfPrinter();
            continue;
        }
        if (std::strcmp(attr, "printer-name") == 0) {
            const char* n = ippGetString(a, 0, nullptr);
            name = n ? n : "";
        }
        if (std::strcmp(attr, "device-uri") == 0 &&
            StartsWithScheme(ippGetString(a, 0, nullptr), scheme))
            uses = true;
    }
    endOfPrinter();
    ippDelete(response);
    return result;
}

}  // namespace kd::portlinker
