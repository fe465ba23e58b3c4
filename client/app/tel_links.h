// zorvclient as the handler of tel: links: the "tel" URL protocol under the classes root and, as
// the desktop needs it here, a desktop entry that hands the link to "zorvclient -url" with the
// default-handler line for x-scheme-handler/tel.
//
// Run as a user, the entry goes to $XDG_DATA_HOME/applications and the default-handler line to
// $XDG_CONFIG_HOME/mimeapps.list (where the desktop's own tools keep the user's choice); run as
// root, both go to <machine root>/usr/local/share/applications, which every user's desktop
// reads after its own settings.
#pragma once

#include <string>

namespace kd::client {

inline constexpr const char kTelDesktopFile[] = "zorvclient-tel.desktop";
inline constexpr const char kTelMimeType[] = "x-scheme-handler/tel";

// The entry a system package brings with the program, in <machine root>/usr/share/applications.
// Where it is, an installation run as root writes no entry and no default-handler line of its
// own: the desktop would list the handler twice, and the package's removal takes its own file.
inline constexpr const char kPackagedTelDesktopFile[] = "keldora-zorvclient-tel.desktop";
std::string PackagedTelDesktopEntryPath();

// Where the desktop entry and the default-handler line go for this process.
std::string TelDesktopEntryPath();
std::string TelMimeAppsPath();

// The desktop entry's text for the program at `programPath`; empty when the path holds a control
// character (it would break the entry's lines).
std::string TelDesktopEntry(const std::string& programPath);
// `text` (a mimeapps.list) with the default for x-scheme-handler/tel set to our entry, or with
// our default taken out (another program's stays); everything else is kept.
std::string SetTelDefault(const std::string& text);
std::string RemoveTelDefault(const std::string& text);

// The single steps of the installation: the URL protocol (the classes root's "tel" keys, the
// desktop entry and the default handler) for the program at `programPath`, and its removal.
// Failures are logged; true when everything was written.
bool RegisterTelProtocol(const std::string& programPath);
void UnregisterTelProtocol();

}  // namespace kd::client
