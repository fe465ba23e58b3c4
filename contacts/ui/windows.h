// The two windows of the contacts library as the exports open them. Both run an event loop of
// their own until they close; widgets live on the GUI thread, so a call from another thread
// waits for the GUI thread to run the window there (which must not be waiting for the caller).
#pragma once

#include <cstdint>
#include <string_view>

#include "contacts/core/pick_record.h"

namespace kd::contacts::ui {

// The contacts window. `owner` is the caller's QWidget (or null): it is disabled while the
// window is open. With `pick` the window is a picker: clicking a number fills it and closes;
// without, a clicked number goes to the clipboard. 1 when the window closed; 0 at once when it
// is already open (it comes to the front, `pick` is left alone), when there is no application
// object or the window cannot be made.
int ShowContactsWindow(void* owner, ContactPick* pick);

// The settings window: 1 after "OK" (the settings are written), 0 after "Abbrechen" or the close
// box, and 0 at once when it is already open or cannot be made.
int ShowContactsConfig(void* owner);

// Puts a picked item into the caller's record: each text cut to its buffer at a character
// boundary (a size of 0 leaves that buffer alone), the type always.
void FillContactPick(ContactPick* pick, std::string_view name, std::string_view value,
                     uint32_t type);

// Shows the library's message boxes (failed sources, a database that cannot be opened) on the
// GUI thread when there is an application object; without one they are only logged.
void InstallContactsMessageBoxes();

// Loads of the contacts list still running in the background (a window that closed does not
// wait for them); tests wait for 0 before they end.
int RunningContactLoads();

}  // namespace kd::contacts::ui
