// The telephony half of zorvclient's own installation: the "-i", "-u", "-addtsp" and "-remtsp"
// forms. The fax half sits beside it; the command-line dispatch calls both.
#pragma once

namespace kd::client {

// What "-i" does before either half: the machine-wide log from here on, the default values of
// both settings keys, and KXTPServerPort made visible to administrators. `forUser` false leaves
// the user's key alone: an unattended installation runs for the machine, not for a user.
void BeginProviderInstall(bool forUser = true);
// "-i", telephony half: registers callback.tsp with the telephony service (unless TSPID says it
// is registered already) and the tel: link handler. True when both are in place.
bool InstallTelephony();
// "-u", telephony half: when the provider was installed, unregisters it and the tel: links.
// BeginProviderRemoval switches the log to the machine-wide one first.
void BeginProviderRemoval();
void RemoveTelephony();
// "-addtsp" and "-remtsp": the provider alone; TSP_Installed and the tel: links stay as they
// were. The process's exit code.
int AddTelephonyProvider();
int RemoveTelephonyProvider();

// The single steps.
bool InstallTapiProvider();
void RemoveTapiProvider();

}  // namespace kd::client
