// The client's start with the desktop session. The package puts its entry into the system's
// autostart folder (/etc/xdg/autostart); a user switches it off for themself the way every
// desktop does: an entry of the same name in $XDG_CONFIG_HOME/autostart takes the system's
// place, and "Hidden=true" in it means that nothing of that name starts.
#pragma once

#include <string>

namespace kd::sys {

inline constexpr const char kAutostartEntryName[] = "keldora-zorvclient.desktop";

enum class AutostartState {
    Missing,  // no entry of that name anywhere: nothing to switch
    On,
    Off,
};

// The user's own entry, $XDG_CONFIG_HOME/autostart/<name>.
std::string UserAutostartPath(const std::string& name = kAutostartEntryName);
// The first system entry of that name in $XDG_CONFIG_DIRS (default <machine root>/etc/xdg), or
// empty when there is none.
std::string SystemAutostartPath(const std::string& name = kAutostartEntryName);

// Whether a desktop entry's text asks to be left out at login: "Hidden=true", or
// "X-GNOME-Autostart-enabled=false", in its [Desktop Entry] group.
bool AutostartEntryDisabled(const std::string& text);

// What the session will do at the next login: the user's entry where there is one, otherwise the
// system's.
AutostartState GetAutostart(const std::string& name = kAutostartEntryName);

// Switches this user's start at login. Off writes the user's entry with Hidden=true (a user's
// own entry keeps its other lines); on takes that mark out again, and removes the entry when
// nothing but the mark and our own lines were in it, so the system's entry applies. The file
// is replaced atomically. False with errno when the entry could not be written or removed.
bool SetAutostart(bool on, const std::string& name = kAutostartEntryName);

}  // namespace kd::sys
