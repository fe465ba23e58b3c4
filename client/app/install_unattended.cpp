#include "client/app/install_unattended.h"

#include <cstdio>
#include <string>

#include "base/text/control.h"
#include "client/app/client_state.h"
#include "client/app/install_fax.h"
#include "client/app/install_telephony.h"
#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "platform/registry/registry.h"

namespace kd::client {
namespace {

// One line of standard error: a message's own line breaks must not start lines of their own in
// whatever collects them (the package manager's output, a log).
std::string OneLine(const std::string& text) {
    return kd::text::ReplaceControlCharacters(text, ' ');
}

// The machine's flag alone: a user's value of the same name says nothing about the machine.
bool MachineFlag(const char* name) {
    kd::reg::Value v;
    uint32_t n = 0;
    return kd::reg::GetValue(kd::reg::Root::LocalMachine, kProductKey, name, v) &&
           kd::reg::DwordOf(v, n) && n == 1;
}

// Where the log of this run lies, for the lines that send the reader there.
std::string LogFile() {
    char path[4096];
    return GetLogFilePath(path, sizeof path, nullptr) ? std::string(path) : std::string("the log");
}

}  // namespace

FaxUi UnattendedUi() {
    FaxUi ui;
    ui.message = [](const std::string& text, const char* title, bool error) {
        const std::string line = OneLine(text);
        LogPrintf("%s \"%s\": %s", error ? "error box" : "message box", title, line.c_str());
        // A success needs no line: the exit code says it, and an installer's output stays quiet.
        if (error) std::fprintf(stderr, "zorvclient: %s: %s\n", title, line.c_str());
    };
    ui.askNumber = [](const char*, char*, size_t) { return 0; };
    return ui;
}

int InstallProvidersUnattended() {
    BeginProviderInstall(false);
    InstallTelephony();
    LogPrintf("Install FSP");
    InstallFaxProvider(FaxBridgeLibraryPath(), UnattendedUi());
    int code = kUnattendedDone;
    if (!MachineFlag("TSP_Installed")) {
        std::fprintf(stderr, "zorvclient: the telephony provider is not installed (see %s)\n",
                     LogFile().c_str());
        code = kUnattendedFailed;
    }
    if (!MachineFlag("FSP_Installed")) {
        std::fprintf(stderr, "zorvclient: the fax service provider is not installed (see %s)\n",
                     LogFile().c_str());
        code = kUnattendedFailed;
    }
    LogPrintf("unattended installation %s", code == kUnattendedDone ? "done" : "failed");
    return code;
}

int RemoveProvidersUnattended() {
    BeginProviderRemoval();
    RemoveTelephony();
    if (State().faxProviderInstalled) RemoveFaxProvider();
    int code = kUnattendedDone;
    for (const char* flag : {"TSP_Installed", "FSP_Installed"}) {
        if (MachineFlag(flag)) {
            std::fprintf(stderr, "zorvclient: %s is still set (see %s)\n", flag, LogFile().c_str());
            code = kUnattendedFailed;
        }
    }
    LogPrintf("unattended removal %s", code == kUnattendedDone ? "done" : "failed");
    return code;
}

}  // namespace kd::client
