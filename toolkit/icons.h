// Pictures from SVG files: one drawn at a given size, the desktop's themed icon before our own,
// and the frames of the wait animation, whose picture the toolkit carries itself.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace kd::ui {

// Draws the SVG file at `path` (a resource such as ":/keldora/icons/dial.svg") into a
// transparent `size` x `size` pixmap, antialiased; a null pixmap when the file does not exist or
// is no SVG. Callers that want a log line for that write their own.
QPixmap RenderSvg(const QString& path, int size);

// The theme's icon named `themeName` (freedesktop naming), `own` when the theme has none or the
// name is empty or null.
QIcon ThemedOrOwn(const char* themeName, const QIcon& own);

// The wait animation: ten 32 x 32 frames of one arc, each turned a tenth further.
constexpr int kWaitFrameCount = 10;
constexpr int kWaitFrameSize = 32;
// Frame `index` modulo the frame count.
QPixmap WaitFrame(int index);

}  // namespace kd::ui
