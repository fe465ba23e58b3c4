/*
 * Places pixmaps relative to an anchor point. DrawPixmapBlended takes its position from
 * AlignedOrigin and scales the painter's opacity for the constant alpha.
 */
#include "toolkit/paint.h"

#include <QPainter>
#include <QPixmap>

#include <algorithm>

namespace kd::ui {

// Example: a 32 x 16 picture at (100, 50) with kAlignHCentre | kAlignBottom (9) starts at (84,
// 34). A horizontal value of 3 falls through to left.
QPoint AlignedOrigin(int x, int y, QSize size, unsigned alignment) {
    switch (alignment & 3u) {
        case kAlignHCentre:
            x -= size.width() / 2;
            break;
        case kAlignRight:
            x -= size.width();
            break;
        default:
            break;
    }
    switch ((alignment >> 2) & 3u) {
        case kAlignVCentre >> 2:
            y -= size.height() / 2;
            break;
        case kAlignBottom >> 2:
            y -= size.height();
            break;
        default:
            break;
    }
    return {x, y};
}

void DrawPixmapBlended(QPainter& painter, const QPixmap& pixmap, int x, int y, int alpha,
                       unsigned alignment) {
    if (pixmap.isNull()) return;
    const qreal saved = painter.opacity();
    // The alpha multiplies any opacity already set: 1.0 and 128 give about 0.5. The old opacity is
    // restored after drawing.
    painter.setOpacity(saved * std::clamp(alpha, 0, 255) / 255.0);
    painter.drawPixmap(AlignedOrigin(x, y, pixmap.deviceIndependentSize().toSize(), alignment),
                       pixmap);
    painter.setOpacity(saved);
}

}  // namespace kd::ui
