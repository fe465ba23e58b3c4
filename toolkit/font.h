// The one dialog font every control of the toolkit uses.
#pragma once

class QFont;
class QString;

namespace kd::ui {

// "Tahoma", 11 pixels high (without internal leading), medium weight. Where the system has no
// Tahoma, the metric-compatible face of Debian's fonts-wine is loaded from its file; without
// that, "DejaVu Sans" at the same size, and without that the application's default font.
// Made on first use (GUI thread) and kept for the life of the process.
const QFont& DialogFont();

// The family the dialog font resolved to, for the log and for tests.
QString DialogFontFamily();

}  // namespace kd::ui
