/*
 * Opens a provider's shared library with dlopen and fills a ProviderLibrary's table of TSPI and
 * TUISPI entry points, looking each one up by its exported name. The object is built only after
 * dlopen succeeds, and it is returned only when six required entry points resolved. Otherwise the
 * reason goes into `why` when a string is given. Optional entry points stay null in the table, so
 * callers test each pointer before calling it.
 */
#include "platform/telephony/provider_library.h"

#include <dlfcn.h>

namespace kd::tel {
namespace {

// Looks up `name` in the opened library and casts it to the function-pointer type of `out`. A
// symbol the library does not export leaves `out` null, which is how Load later tells required
// entry points from optional ones.
template <typename Fn>
void Resolve(void* handle, const char* name, Fn& out) {
    out = reinterpret_cast<Fn>(dlsym(handle, name));
}

}  // namespace

std::unique_ptr<ProviderLibrary> ProviderLibrary::Load(const std::string& path, std::string* why) {
    // Clears any pending dlerror first, so the message read after a failed dlopen belongs to this
    // call and not to an earlier one.
    dlerror();
    // RTLD_NOW resolves the library's undefined symbols here, so a library that cannot be linked
    // fails now rather than at a later provider call. RTLD_LOCAL keeps its symbols from being used
    // to resolve other libraries.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        const char* e = dlerror();
        // dlerror may return null, so a fixed text is used then; `why` is never left empty on
        // failure.
        if (why) *why = e ? e : "dlopen failed";
        return nullptr;
    }
    // The constructor is private, so the object is made with new inside this static member.
    std::unique_ptr<ProviderLibrary> lib(new ProviderLibrary());
    lib->path_ = path;
    TspiEntryPoints& t = lib->tspi_;
    Resolve(handle, "TSPI_providerInit", t.providerInit);
    Resolve(handle, "TSPI_providerEnumDevices", t.providerEnumDevices);
    Resolve(handle, "TSPI_providerShutdown", t.providerShutdown);
    Resolve(handle, "TSPI_providerCreateLineDevice", t.providerCreateLineDevice);
    Resolve(handle, "TSPI_providerGenericDialogData", t.providerGenericDialogData);
    Resolve(handle, "TSPI_providerUIIdentify", t.providerUIIdentify);
    Resolve(handle, "TSPI_lineNegotiateTSPIVersion", t.lineNegotiateTSPIVersion);
    Resolve(handle, "TSPI_phoneNegotiateTSPIVersion", t.phoneNegotiateTSPIVersion);
    Resolve(handle, "TSPI_lineGetDevCaps", t.lineGetDevCaps);
    Resolve(handle, "TSPI_lineGetAddressCaps", t.lineGetAddressCaps);
    Resolve(handle, "TSPI_lineGetNumAddressIDs", t.lineGetNumAddressIDs);
    Resolve(handle, "TSPI_lineGetID", t.lineGetID);
    Resolve(handle, "TSPI_lineOpen", t.lineOpen);
    Resolve(handle, "TSPI_lineClose", t.lineClose);
    Resolve(handle, "TSPI_lineSetStatusMessages", t.lineSetStatusMessages);
    Resolve(handle, "TSPI_lineSetDefaultMediaDetection", t.lineSetDefaultMediaDetection);
    Resolve(handle, "TSPI_lineMakeCall", t.lineMakeCall);
    Resolve(handle, "TSPI_lineDial", t.lineDial);
    Resolve(handle, "TSPI_lineDrop", t.lineDrop);
    Resolve(handle, "TSPI_lineGetCallInfo", t.lineGetCallInfo);
    Resolve(handle, "TSPI_lineAnswer", t.lineAnswer);
    Resolve(handle, "TSPI_lineGetAddressID", t.lineGetAddressID);
    Resolve(handle, "TSPI_lineGetAddressStatus", t.lineGetAddressStatus);
    Resolve(handle, "TSPI_lineGetCallStatus", t.lineGetCallStatus);
    Resolve(handle, "TSPI_lineGetDevConfig", t.lineGetDevConfig);
    Resolve(handle, "TSPI_lineGetIcon", t.lineGetIcon);
    Resolve(handle, "TSPI_lineGetLineDevStatus", t.lineGetLineDevStatus);
    Resolve(handle, "TSPI_lineSetAppSpecific", t.lineSetAppSpecific);
    Resolve(handle, "TSPI_lineSetDevConfig", t.lineSetDevConfig);
    Resolve(handle, "TUISPI_lineConfigDialog", t.uiLineConfigDialog);
    Resolve(handle, "TUISPI_lineConfigDialogEdit", t.uiLineConfigDialogEdit);
    Resolve(handle, "TUISPI_providerConfig", t.uiProviderConfig);
    Resolve(handle, "TUISPI_providerInstall", t.uiProviderInstall);
    Resolve(handle, "TUISPI_providerRemove", t.uiProviderRemove);

    // Only the first missing required entry point is reported, checked in this order. For example,
    // a library lacking both lineOpen and lineClose is reported as missing TSPI_lineOpen.
    const char* missing = nullptr;
    if (!t.providerInit)
        missing = "TSPI_providerInit";
    else if (!t.providerEnumDevices)
        missing = "TSPI_providerEnumDevices";
    else if (!t.providerShutdown)
        missing = "TSPI_providerShutdown";
    else if (!t.lineNegotiateTSPIVersion)
        missing = "TSPI_lineNegotiateTSPIVersion";
    else if (!t.lineOpen)
        missing = "TSPI_lineOpen";
    else if (!t.lineClose)
        missing = "TSPI_lineClose";
    if (missing) {
        if (why) *why = path + " does not export " + missing;
        // RTLD_NODELETE keeps it mapped; dropping the handle only lowers the count.
        dlclose(handle);
        return nullptr;
    }
    // The handle is kept on purpose (see the header): the library stays for the process's life.
    return lib;
}

}  // namespace kd::tel
