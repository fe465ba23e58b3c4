// Bringing a window to the front when the user did not just click on it (a second start asked
// for it, or a question comes from another thread while the user works elsewhere).
#pragma once

class QWidget;

namespace kd::ui {

// Shows, raises and activates the window. Under X the toolkit asks for the keyboard with the
// time of the last event it saw, which the server refuses when the user has since clicked
// elsewhere; so the focus is also set with the server's current time. A window manager may
// still decide otherwise.
void BringWindowToFront(QWidget* window);

}  // namespace kd::ui
