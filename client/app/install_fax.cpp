#include "client/app/install_fax.h"

#include <unistd.h>

#include <cerrno>

#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"
#include "platform/faxservice/text16.h"
#include "platform/registry/registry.h"
#include "platform/system/folders.h"

namespace kd::client {

namespace {

const char kTitle[] = "ZORV-Client";
const char kRestartQuestion[] =
    "Zur Installation oder zur Änderung von ZORV-Client\nist ein Neustart des Systems "
    "erforderlich.\nWollen Sie das System jetzt neu starten?";
const char kAdminNeeded[] =
    "Zur Installation von ZORV-Client sind Administratorrechte erforderlich. Bitte loggen Sie "
    "sich mit Administratiorrechten ein und wiederholen Sie den Vorgang.";
const char kInstallHint[] =
    "\nBitte installieren Sie zuerst den Windows-Faxservice bzw. die Faxserver-Rolle.";

std::string ProviderKey() {
    return std::string(FAX_DEVICE_PROVIDERS_KEY) + "\\" + kFaxBridgeGuid;
}

// "%s\n%s": the lead sentence and the system's text for the error.
std::string WithError(const char* lead, int error) {
    char system[256];
    FormatSystemError(static_cast<uint32_t>(error), system, sizeof system);
    return std::string(lead) + "\n" + system;
}

void SetInstalled(uint32_t v) {
    RegSetNumber(false, "FSP_Installed", v);
}

}  // namespace

std::string FaxBridgeLibraryPath() {
    return kd::sys::JoinPath(kd::sys::ProgramFolder(), "faxbridge.so");
}

FaxInstallOutcome InstallFaxProvider(const std::string& libraryPath, const FaxUi& ui,
                                     const std::function<bool()>& restart) {
    // Two rounds at most: an old registration from another folder is removed once.
    for (int round = 0; round < 2; ++round) {
        if (access(libraryPath.c_str(), F_OK) != 0) {
            SetInstalled(0);
            LogPrintf("file not found: %s", libraryPath.c_str());
            return FaxInstallOutcome::Continue;
        }
        kd::reg::Value image;
        if (kd::reg::GetValue(kd::reg::Root::LocalMachine, ProviderKey(), "ImageName", image)) {
            if (EqualsNoCase(image.data, libraryPath)) {
                SetInstalled(1);
                return FaxInstallOutcome::Continue;
            }
            LogPrintf("faxbridge registered from %s, registering %s instead", image.data.c_str(),
                      libraryPath.c_str());
            if (kd::reg::DeleteTree(kd::reg::Root::LocalMachine, ProviderKey())) continue;
            ui.message(WithError("Bei der Umstellung des Faxtreibers ist folgender Fehler "
                                 "aufgetreten:",
                                 errno),
                       kTitle, true);
            return FaxInstallOutcome::Continue;
        }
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
        ui.message(
            WithError("Die Datei '" FAX_CLIENT_LIBRARY "' konnte nicht geladen werden:", ELIBACC) +
                kInstallHint,
            kTitle, true);
        return FaxInstallOutcome::Continue;
    }
    const std::u16string guid = kd::fax::ToUtf16(kFaxBridgeGuid);
    const std::u16string friendly = kd::fax::ToUtf16(kFaxBridgeFriendlyName);
    const std::u16string path = kd::fax::ToUtf16(libraryPath);
    if (!f.registerServiceProviderW(guid.c_str(), friendly.c_str(), path.c_str(), u"")) {
        const int e = errno;
        if (e == EACCES)
            ui.message(kAdminNeeded, kTitle, true);
        else
            ui.message(WithError("Bei der Installation des Faxtreibers ist folgender Fehler "
                                 "aufgetreten:",
                                 e),
                       kTitle, true);
        return FaxInstallOutcome::Continue;
    }
    LogPrintf("FSP installed");
    SetInstalled(1);
    if (ui.askYesNo(kRestartQuestion, kTitle)) restart();
    return FaxInstallOutcome::End;
}

void RemoveFaxProvider() {
    LogPrintf("Uninstall FSP");
    const FaxServiceFunctions& f = FaxService();
    if (f.unregisterServiceProviderW != nullptr) {
        const std::u16string guid = kd::fax::ToUtf16(kFaxBridgeGuid);
        if (!f.unregisterServiceProviderW(guid.c_str()) && errno != ENOENT)
            LogSystemError("FaxUnregisterServiceProvider", static_cast<uint32_t>(errno));
        else
            SetInstalled(0);
        return;
    }
    SetInstalled(0);
    kd::reg::DeleteTree(kd::reg::Root::LocalMachine, ProviderKey());
}

}  // namespace kd::client
