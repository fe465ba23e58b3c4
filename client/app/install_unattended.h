// "-i --unattended" and "-u --unattended": the installation and removal of the providers for an
// installer with nobody at the screen (the Debian package's maintainer scripts). The same steps
// as "-i" and "-u", but no window: what an error box would say goes to standard error and the
// log, no tray starts, the user's own settings stay untouched (the run is for the machine), and
// the exit code tells the outcome.
#pragma once

#include "client/app/fax_service_path.h"

namespace kd::client {

// Exit codes of the unattended forms.
inline constexpr int kUnattendedDone = 0;
inline constexpr int kUnattendedFailed = 1;  // a provider is not (or still) registered

// The error boxes of the installation as lines on standard error (one line each, control
// characters turned into blanks), every box as a line of the log; a number is never asked for.
FaxUi UnattendedUi();

// Installs both providers and the tel: links. Done when the machine flags TSP_Installed and
// FSP_Installed both read 1 afterwards; otherwise each missing one is named on standard error.
int InstallProvidersUnattended();
// Removes both. Done when neither machine flag reads 1 afterwards.
int RemoveProvidersUnattended();

}  // namespace kd::client
