// The client's road to the local fax service: its client library bound by name at start, the
// file send of the command line and the fax console entry of the menu.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/faxservice/fax_interface.h"

namespace kd::client {

// The functions of the fax client library, in the order they are bound. An entry stays null
// when the library or the function is missing; every caller tests the one it needs.
struct FaxServiceFunctions {
    PFAXREGISTERSERVICEPROVIDERW registerServiceProviderW = nullptr;
    PFAXUNREGISTERSERVICEPROVIDERW unregisterServiceProviderW = nullptr;
    PFAXCONNECTFAXSERVERA connectFaxServerA = nullptr;
    PFAXCONNECTFAXSERVERW connectFaxServerW = nullptr;
    PFAXSENDDOCUMENTA sendDocumentA = nullptr;
    PFAXSENDDOCUMENTW sendDocumentW = nullptr;
    PFAXCOMPLETEJOBPARAMSA completeJobParamsA = nullptr;
    PFAXCOMPLETEJOBPARAMSW completeJobParamsW = nullptr;
    PFAXENUMJOBSA enumJobsA = nullptr;
    PFAXENUMJOBSW enumJobsW = nullptr;
    PFAXCLOSE close = nullptr;
    PFAXFREEBUFFER freeBuffer = nullptr;
};

// Loads the fax client library by name (once; it stays loaded). 1 when it was loaded, 0 when it
// was not found ("libkeldora-fax.so not found" is logged); a missing function is logged and its
// entry stays empty.
int BindFaxService();
const FaxServiceFunctions& FaxService();

// What the file send and the installation show and ask, put on the screen by the program.
struct FaxUi {
    // A message box with an OK button; `error` picks the error icon.
    std::function<void(const std::string& text, const char* title, bool error)> message;
    // The number entry window: 1 when the user confirmed the number in `buf`.
    std::function<int(const char* title, char* buf, size_t size)> askNumber;
};

inline constexpr const char kFaxSendErrorTitle[] = "Faxversand-Fehler";

// The command-line file send: `args` is the argument text after the program name, `usage` the
// full usage text. Returns the process's exit code.
int SendFileToFaxService(const std::string& args, const char* usage, const FaxUi& ui);

// What preparing this user's fax account means here: the fax service knows its users from the
// kernel, so there is nothing to create; the client makes sure the service is reachable for this
// user and logs what it found.
void PrepareFaxAccount();

// The menu's "Faxverwaltung" without the printer driver opens FaxCfgApp; there is no fax console
// of the system here, so without FaxCfgApp the entry is disabled.
bool FaxConsoleConfigured();

}  // namespace kd::client
