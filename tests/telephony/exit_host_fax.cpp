// The faxbridge part of exit_host: initialize, start a job, send a TIFF, end the job.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "platform/faxservice/fax_interface.h"

namespace {

// Looks up an exported name and casts it to the given function pointer type; it gives null when
// the library lacks the name.
template <class F>
F Entry(void* lib, const char* name) {
    return reinterpret_cast<F>(dlsym(lib, name));
}

}  // namespace

// Returns 0 only when the send succeeded and 3 when an entry point is missing or any step fails;
// it never calls the provider's shutdown.
int UseFaxbridge(void* lib, const char* tiff, const char* number) {
    auto initialize = Entry<PFAXDEVINITIALIZE>(lib, "FaxDevInitialize");
    auto startJob = Entry<PFAXDEVSTARTJOB>(lib, "FaxDevStartJob");
    auto send = Entry<PFAXDEVSEND>(lib, "FaxDevSend");
    auto endJob = Entry<PFAXDEVENDJOB>(lib, "FaxDevEndJob");
    if (!initialize || !startJob || !send || !endJob) return 3;
    PFAX_LINECALLBACK lineCallback = nullptr;
    if (!initialize(0, nullptr, &lineCallback, nullptr)) return 3;
    HANDLE job = nullptr;
    if (!startJob(0, 1, &job, nullptr, 0)) return 3;
    std::u16string file, to;
    for (const char* p = tiff; *p; ++p) file.push_back(static_cast<char16_t>(*p));
    for (const char* p = number; *p; ++p) to.push_back(static_cast<char16_t>(*p));
    // Value-initialized, so every field not set below stays zero.
    FAX_SEND request{};
    request.SizeOfStruct = sizeof request;
    request.FileName = file.data();
    request.ReceiverNumber = to.data();
    const BOOL sent = send(job, &request, nullptr);
    // The "send 1" line is what the dial test expects before "leaving without shutdown".
    std::printf("send %d\n", sent ? 1 : 0);
    // The job is ended even after a failed send.
    endJob(job);
    return sent ? 0 : 3;
}
