// The fax half of installing and removing the providers ("-i", "-u"): faxbridge registered with
// the fax service from the program's folder, a registration from another folder replaced, and the
// machine value FSP_Installed kept in step.
#pragma once

#include <string>

#include "client/app/fax_service_path.h"

namespace kd::client {

inline constexpr const char kFaxBridgeGuid[] = "{3F74CF44-3122-49f0-A9BF-B37D9003EAD0}";
inline constexpr const char kFaxBridgeFriendlyName[] = "ZORV Network Fax";

// faxbridge.so in the program's folder.
std::string FaxBridgeLibraryPath();

enum class FaxInstallOutcome {
    Continue,  // the start goes on (nothing new was registered, or it failed)
    End,       // registered anew and said so: the process ends with 0
};

// Registers the provider from `libraryPath`: a registration of the same path only sets
// FSP_Installed, one from another folder is removed first, a missing library sets it to 0.
// Messages go through `ui`. keldora-faxd picks a new registration up by itself before its next
// job, so nothing is restarted or reloaded, and nothing is asked: a new registration is only
// reported with a short message.
FaxInstallOutcome InstallFaxProvider(const std::string& libraryPath, const FaxUi& ui);
// Removes the registration; FSP_Installed becomes 0.
void RemoveFaxProvider();

}  // namespace kd::client
