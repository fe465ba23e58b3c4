// Painting helpers the windows share.
#pragma once

#include <QPoint>
#include <QSize>

class QPainter;
class QPixmap;

namespace kd::ui {

// Alignment bits of DrawPixmapBlended: bits 0-1 horizontal, bits 2-3 vertical.
enum : unsigned {
    kAlignLeft = 0,
    kAlignHCentre = 1,  // centred on x
    kAlignRight = 2,    // right edge on x
    kAlignTop = 0,
    kAlignVCentre = 4,  // centred on y
    kAlignBottom = 8,   // bottom edge on y
};

// Where a picture of `size` goes for the anchor (x, y) and the alignment bits.
QPoint AlignedOrigin(int x, int y, QSize size, unsigned alignment);

// Draws `pixmap` with its own per-pixel alpha and, on top, the constant `alpha` (0 to 255)
// at the anchor (x, y) aligned by `alignment`.
void DrawPixmapBlended(QPainter& painter, const QPixmap& pixmap, int x, int y, int alpha,
                       unsigned alignment);

}  // namespace kd::ui
