// The number entry window: one field for a destination number, a paste button that follows the
// clipboard, "OK" and "Abbrechen".
#pragma once

#include <cstddef>

class QIcon;

// Shows the window modally (its own event loop) and waits for the user. `title` is the caption;
// `icon` the 32 x 32 picture in the top band (null: the dialling icon). `buf` holds the initial
// text; every change of the field is copied back into it, cut at size - 1 bytes.
// Returns 1 for "OK" or Return, 2 for "Abbrechen", Escape or the close box, 0 when the window
// could not be shown (no application object, no buffer). Off the GUI thread the call waits for
// the GUI thread to run the window, so that thread must not be waiting for the caller.
int AskNumber(const char* title, const QIcon* icon, char* buf, size_t size);
