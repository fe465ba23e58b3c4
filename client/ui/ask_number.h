// The number entry window: one field for a destination number, a paste button that follows the
// clipboard, "OK" and "Abbrechen".
#pragma once

#include <cstddef>

class QIcon;

// Shows the window modally (its own event loop) on the GUI thread and waits for the user.
// `title` is the caption; `icon` the 32 x 32 picture in the top band (null: the dialling icon).
// `buf` holds the initial text and receives the field's text, cut at size - 1 bytes.
// Returns 1 for "OK" or Return, 2 for "Abbrechen", Escape or the close box, 0 when the window
// could not be shown (no application object, not on the GUI thread, no buffer).
int AskNumber(const char* title, const QIcon* icon, char* buf, size_t size);
