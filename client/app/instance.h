// The running client as other processes of the same user see it: the session lock
// "zorv_provider_mutex" says that it runs, the endpoint "hv_sprov_class" reaches it.
#pragma once

namespace kd::client {

inline constexpr const char kProviderMutex[] = "zorv_provider_mutex";
inline constexpr const char kOpenConfigMessage[] = "WM_OPEN_SPCFG";

// Menu and window commands of the tray window.
enum Command : int {
    kCmdQuit = 1026,            // "Programm beenden"
    kCmdFaxAdmin = 1027,        // "Faxverwaltung"
    kCmdOpenSettings = 1028,    // "Einstellungen" / "Allgemein"
    kCmdDial = 1029,            // "Telefonnummer wählen"
    kCmdContactsConfig = 1030,  // "Einstellungen" / "Kontakte"
    kCmdShowContacts = 1031,    // "Kontakte anzeigen"
};

// True while a client holds the session lock.
bool ClientRunning();

// "-e": when an endpoint answers, logs "stop ZORV-Client", posts it the destroy message and
// polls the session lock up to 100 times, 100 ms apart; logs "ZORV-Client stopped" when it went
// away, "timeout waiting for mutex" otherwise. Without an endpoint it does nothing at all.
void StopRunningInstance();

// A second start: asks the running client to open its settings (command 1028); logs
// "OpenConfigWindow(): can't find window" when there is no endpoint.
void OpenConfigOfRunningInstance();

}  // namespace kd::client
