/*
 * Registers and removes the callback.tsp telephony provider and the tel: link handler, keeping the
 * machine values TSPID and TSP_Installed in step. A non-zero TSPID is what every path takes as
 * registered: the install and remove steps set, read and clear it, while the -addtsp and -remtsp
 * forms touch TSPID alone.
 */
#include "client/app/install_telephony.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "client/app/client_state.h"
#include "client/app/tel_links.h"
#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "platform/system/folders.h"
#include "platform/telephony/providers.h"

namespace kd::client {
namespace {

constexpr const char kProviderFile[] = "callback.tsp";

// Writes into the machine key (first argument false); a failed write is only logged, so callers go
// on regardless.
void SetMachine(const char* name, uint32_t value) {
    if (!RegSetNumber(false, name, value))
        LogPrintf("error: can't write %s: %s", name, std::strerror(errno));
}

bool RegisterLinks() {
    LogPrintf("Register TEL-Protocol");
    return RegisterTelProtocol(kd::sys::ProgramPath());
}

}  // namespace

void BeginProviderInstall(bool forUser) {
    SetLogMode(LogMachine);
    RegSetString(false, "", "ZORV Parlomat");
    if (forUser) RegSetString(true, "", "ZORV Client");
    // Writing the value back when it reads 0 puts an explicit 0 into the machine key.
    if (RegGetNumber("KXTPServerPort") == 0) SetMachine("KXTPServerPort", 0);
}

bool InstallTapiProvider() {
    const uint32_t known = RegGetNumber("TSPID");
    // A stored id is taken as registered without asking the service; the flag is set again and the
    // links registered.
    if (known != 0) {
        LogPrintf("TSP already installed (id=%u)", known);
        SetMachine("TSP_Installed", 1);
        return RegisterLinks();
    }
    const std::string path = kd::tel::ProviderPath(kProviderFile);
    struct stat st {};
    // A missing library clears TSP_Installed and skips the links, so the unattended check reports
    // the provider as not installed.
    if (stat(path.c_str(), &st) != 0) {
        SetMachine("TSP_Installed", 0);
        LogPrintf("file not found: %s", path.c_str());
        return false;
    }
    DWORD id = 0;
    const LONG r = kd::tel::lineAddProvider(kProviderFile, 0, &id);
    // A refused registration leaves TSPID and TSP_Installed as they were.
    if (r != 0) {
        LogPrintf("lineAddProvider failed: %08x", static_cast<unsigned>(r));
        return false;
    }
    LogPrintf("TSP installed (id=%u)", id);
    SetMachine("TSPID", id);
    SetMachine("TSP_Installed", 1);
    return RegisterLinks();
}

void RemoveTapiProvider() {
    const uint32_t id = RegGetNumber("TSPID");
    if (id == 0) return;
    const LONG r = kd::tel::lineRemoveProvider(id, 0);
    // Failure is only logged: TSPID and TSP_Installed are cleared either way.
    if (r != 0) LogPrintf("lineRemoveProvider(id=%u) failed: %08x", id, static_cast<unsigned>(r));
    SetMachine("TSPID", 0);
    SetMachine("TSP_Installed", 0);
}

bool InstallTelephony() {
    LogPrintf("Install TSP");
    return InstallTapiProvider();
}

void BeginProviderRemoval() {
    SetLogMode(LogMachine);
}

void RemoveTelephony() {
    // The gate is the flag read from TSP_Installed at start, not TSPID.
    if (!State().tapiProviderInstalled) return;
    LogPrintf("Uninstall TSP");
    RemoveTapiProvider();
    LogPrintf("Unregister TEL-Protocol");
    UnregisterTelProtocol();
}

int AddTelephonyProvider() {
    DWORD id = 0;
    const LONG r = kd::tel::lineAddProvider(kProviderFile, 0, &id);
    if (r != 0) {
        LogPrintf("lineAddProvider failed: %08x", static_cast<unsigned>(r));
        return 1;
    }
    SetMachine("TSPID", id);
    LogPrintf("TSP added");
    return 0;
}

int RemoveTelephonyProvider() {
    const uint32_t id = RegGetNumber("TSPID");
    // Uses whatever TSPID holds, without the zero check of RemoveTapiProvider.
    const LONG r = kd::tel::lineRemoveProvider(id, 0);
    if (r != 0) {
        LogPrintf("lineRemoveProvider(id=%u) failed: %08x", id, static_cast<unsigned>(r));
        return 1;
    }
    SetMachine("TSPID", 0);
    LogPrintf("TSP removed");
    return 0;
}

}  // namespace kd::client
