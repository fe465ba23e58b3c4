// A host that loads a provider with dlopen, uses it and then leaves without the provider's
// shutdown, as a careless or crashing service would. Its standard output is fully buffered, so
// the output arrives only when the process ends through exit: a provider that ends its host at
// exit loses it.
//
//   exit_host callback LIBRARY NUMBER [--dlclose]
//       provider init, line open, make call to NUMBER, wait for DISCONNECTED, line close
//   exit_host faxbridge LIBRARY TIFF NUMBER [--dlclose]
//       initialize, start job, send TIFF to NUMBER, end job
//
// --dlclose unloads the library before returning from main. Exit code 0 when the host got as far
// as leaving; 3 when the provider could not be used.
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/telephony/tapi.h"

namespace {

std::mutex gLock;
std::condition_variable gChanged;
DWORD gState = 0, gMode = 0;

void OnLineEvent(HTAPILINE, HTAPICALL, DWORD msg, DWORD_PTR p1, DWORD_PTR p2, DWORD_PTR) {
    if (msg != LINE_CALLSTATE) return;
    std::lock_guard<std::mutex> g(gLock);
    gState = static_cast<DWORD>(p1);
    gMode = static_cast<DWORD>(p2);
    std::printf("state %08x mode %08x\n", static_cast<unsigned>(gState),
                static_cast<unsigned>(gMode));
    gChanged.notify_all();
}

void OnCompletion(DRV_REQUESTID, LONG) {}

template <class F>
F Entry(void* lib, const char* name) {
    return reinterpret_cast<F>(dlsym(lib, name));
}

int UseCallback(void* lib, const char* number) {
    auto init = Entry<PFN_TSPI_providerInit>(lib, "TSPI_providerInit");
    auto open = Entry<PFN_TSPI_lineOpen>(lib, "TSPI_lineOpen");
    auto makeCall = Entry<PFN_TSPI_lineMakeCall>(lib, "TSPI_lineMakeCall");
    auto close = Entry<PFN_TSPI_lineClose>(lib, "TSPI_lineClose");
    if (!init || !open || !makeCall || !close) return 3;
    DWORD options = 0;
    if (init(TAPI_VERSION2_2, 1, 0, 0, 1, 0, OnCompletion, &options) != 0) return 3;
    HDRVLINE line = 0;
    if (open(0, 1, &line, TAPI_VERSION2_2, OnLineEvent) != 0) return 3;
    std::u16string dest;
    for (const char* p = number; *p; ++p) dest.push_back(static_cast<char16_t>(*p));
    HDRVCALL call = 0;
    const LONG rc = makeCall(7, line, 2, &call, dest.c_str(), 0, nullptr);
    std::printf("make call %ld\n", static_cast<long>(rc));
    if (rc < 0) return 3;
    {
        std::unique_lock<std::mutex> lk(gLock);
        if (!gChanged.wait_for(lk, std::chrono::seconds(60),
                               [] { return gState == LINECALLSTATE_DISCONNECTED; }))
            return 3;
    }
    if (close(line) != 0) return 3;
    std::printf("line closed\n");
    return 0;
}

}  // namespace

// In its own file: the fax and telephony interfaces each name their handles.
int UseFaxbridge(void* lib, const char* tiff, const char* number);

int main(int argc, char** argv) {
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    const std::string kind = argc > 1 ? argv[1] : "";
    const bool callback = kind == "callback" && (argc == 4 || argc == 5);
    const bool faxbridge = kind == "faxbridge" && (argc == 5 || argc == 6);
    if (!callback && !faxbridge) {
        std::fprintf(stderr,
                     "usage: exit_host callback LIBRARY NUMBER [--dlclose]\n"
                     "       exit_host faxbridge LIBRARY TIFF NUMBER [--dlclose]\n");
        return 2;
    }
    const int last = callback ? 4 : 5;
    const bool unload = argc > last && std::strcmp(argv[last], "--dlclose") == 0;
    void* lib = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 3;
    }
    const int rc = callback ? UseCallback(lib, argv[3]) : UseFaxbridge(lib, argv[3], argv[4]);
    if (rc != 0) return rc;
    if (unload) {
        std::printf("unloading without shutdown\n");
        if (dlclose(lib) != 0) return 3;
    }
    std::printf("leaving without shutdown\n");
    return 0;
}
