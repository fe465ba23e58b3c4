/*
 * Registers the fax bridge library as a provider with the fax service, or removes it, and keeps
 * the FSP_Installed flag in step. InstallFaxProvider first reads the existing registration's
 * ImageName. The same path only sets the flag. Another path is deleted, and the check runs once
 * more. No entry leads to registration through the bound library. RemoveFaxProvider unregisters
 * through the library when it can. Otherwise it clears the flag and deletes the registry tree
 * itself.
 */
#include "client/app/install_fax.h"

#include <unistd.h>

#include <cerrno>

#include "base/text/utf.h"
#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"
#include "platform/registry/registry.h"
#include "platform/system/folders.h"
#include "platform/system/german_errors.h"

namespace kd::client {

namespace {

const char kTitle[] = "ZORV-Client";
const char kAdminNeeded[] =
    "Zur Installation von ZORV-Client sind Administratorrechte erforderlich. Bitte melden Sie "
    "sich als root an (oder verwenden Sie sudo) und wiederholen Sie den Vorgang.";
const char kInstalled[] =
    "Der Faxtreiber von ZORV-Client ist beim Faxdienst keldora-faxd eingetragen.\nDer Faxdienst "
    "verwendet ihn ab dem nächsten Fax; ein Neustart ist nicht nötig.";
const char kNoFaxService[] =
    "Der Faxdienst keldora-faxd fehlt: die Datei '" FAX_CLIENT_LIBRARY
    "' konnte nicht geladen werden.\nBitte installieren Sie zuerst das Paket keldora-client, das "
    "den Faxdienst keldora-faxd mitbringt.";

// The provider's key is the providers key, a backslash, then the bridge's GUID.
std::string ProviderKey() {
    return std::string(FAX_DEVICE_PROVIDERS_KEY) + "\\" + kFaxBridgeGuid;
}

// "%s\n%s": the lead sentence and the error in German words.
std::string WithError(const char* lead, int error) {
    // The lead sentence, a line break, then the German system error text and a closing full stop.
    return std::string(lead) + "\n" + GermanSystemError(error) + ".";
}

// The flag is written under "FSP_Installed", the value the file send reads before it does
// anything.
void SetInstalled(uint32_t v) {
    RegSetNumber(false, "FSP_Installed", v);
}

}  // namespace

std::string FaxBridgeLibraryPath() {
    return kd::sys::JoinPath(kd::sys::ProgramFolder(), "faxbridge.so");
}

FaxInstallOutcome InstallFaxProvider(const std::string& libraryPath, const FaxUi& ui) {
    // Two rounds at most: an old registration from another folder is removed once.
    for (int round = 0; round < 2; ++round) {
        // A missing bridge library clears the flag and ends quietly, with only a log line.
        if (access(libraryPath.c_str(), F_OK) != 0) {
            SetInstalled(0);
            LogPrintf("file not found: %s", libraryPath.c_str());
            return FaxInstallOutcome::Continue;
        }
        kd::reg::Value image;
        if (kd::reg::GetValue(kd::reg::Root::LocalMachine, ProviderKey(), "ImageName", image)) {
            // The paths are compared without regard to case. A match only marks the provider
            // installed.
            if (EqualsNoCase(image.data, libraryPath)) {
                SetInstalled(1);
                return FaxInstallOutcome::Continue;
            }
            LogPrintf("faxbridge registered from %s, registering %s instead", image.data.c_str(),
                      libraryPath.c_str());
            // After a successful delete, the second round finds no entry (ENOENT) and leaves the
            // loop to register the new path.
            if (kd::reg::DeleteTree(kd::reg::Root::LocalMachine, ProviderKey())) continue;
            ui.message(WithError("Bei der Umstellung des Faxtreibers ist folgender Fehler "
                                 "aufgetreten:",
                                 errno),
                       kTitle, true);
            return FaxInstallOutcome::Continue;
        }
        // errno here comes from the failed registry read. ENOENT means there is no registration
        // yet and falls through to registering. EACCES is only logged, and any other error is
        // shown to the user.
        if (errno == EACCES) {
            LogPrintf("error: can't read faxbridge registry entry");
            return FaxInstallOutcome::Continue;
        }
        if (errno != ENOENT) {
            ui.message(
                WithError("Beim Start von ZORV-Client ist folgender Fehler aufgetreten:", errno),
                kTitle, true);
            return FaxInstallOutcome::Continue;
        }
        break;
    }

    const FaxServiceFunctions& f = FaxService();
    if (f.registerServiceProviderW == nullptr) {
        ui.message(kNoFaxService, kTitle, true);
        return FaxInstallOutcome::Continue;
    }
    // The library's registration function takes UTF-16 text, so all three arguments are converted.
    const std::u16string guid = kd::text::Utf8ToUtf16(kFaxBridgeGuid);
    const std::u16string friendly = kd::text::Utf8ToUtf16(kFaxBridgeFriendlyName);
    const std::u16string path = kd::text::Utf8ToUtf16(libraryPath);
    if (!f.registerServiceProviderW(guid.c_str(), friendly.c_str(), path.c_str(), u"")) {
        const int e = errno;
        // A permission error gets the root/sudo text instead of the system error.
        if (e == EACCES)
            ui.message(kAdminNeeded, kTitle, true);
        else
            ui.message(WithError("Bei der Installation des Faxtreibers ist folgender Fehler "
                                 "aufgetreten:",
                                 e),
                       kTitle, true);
        return FaxInstallOutcome::Continue;
    }
    // keldora-faxd reads the registrations again before it starts a job, so the provider is in
    // use from the next fax on: nothing to restart or reload.
    LogPrintf("FSP installed");
    LogPrintf("keldora-faxd takes the provider into use with its next job: nothing to restart");
    SetInstalled(1);
    ui.message(kInstalled, kTitle, false);
    // Only a fresh, successful registration answers End. Every other path answers Continue.
    return FaxInstallOutcome::End;
}

void RemoveFaxProvider() {
    LogPrintf("Uninstall FSP");
    const FaxServiceFunctions& f = FaxService();
    if (f.unregisterServiceProviderW != nullptr) {
        const std::u16string guid = kd::text::Utf8ToUtf16(kFaxBridgeGuid);
        // ENOENT means nothing was registered, and it still clears the flag like a success. Any
        // other failure is logged and leaves the flag as it was.
        if (!f.unregisterServiceProviderW(guid.c_str()) && errno != ENOENT)
            LogSystemError("FaxUnregisterServiceProvider", static_cast<uint32_t>(errno));
        else
            SetInstalled(0);
        return;
    }
    // Without the library's unregister function, the flag is cleared and the registry tree deleted
    // directly, and the delete's result is not checked.
    SetInstalled(0);
    kd::reg::DeleteTree(kd::reg::Root::LocalMachine, ProviderKey());
}

}  // namespace kd::client
