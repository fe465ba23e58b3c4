/*
 * Converts layout units into pixel rectangles and clamps a saved window rectangle onto the
 * desktop, without touching any widget. UnitRect applies UnitsToPixels to each coordinate.
 * RestorePlacementRect returns the clamped rectangle together with its log lines, and the caller
 * writes them.
 */
#include "toolkit/layout.h"

#include <algorithm>
#include <cmath>

#include "common/cpp/textutil.h"

namespace kd::ui {

int UnitsToPixels(double units) {
    // Units like 6.7 are not exact in binary; without the nudge 6.7 * 12 could land just below
    // a whole number that it means.
    return static_cast<int>(std::trunc(units * kUnit + (units < 0 ? -1e-9 : 1e-9)));
}

PixelRect UnitRect(double x, double y, double w, double h, ControlShape shape) {
    PixelRect r;
    // Example: x 1, y 2, w 6, h 2 as Plain gives left 13, top 25, width 70 and height 22. The one
    // pixel inset on each side is why the width loses 2.
    r.left = UnitsToPixels(x) + 1;
    r.top = UnitsToPixels(y) + 1;
    r.width = UnitsToPixels(w) - 2;
    switch (shape) {
        case ControlShape::Plain:
            r.height = UnitsToPixels(h) - 2;
            break;
        case ControlShape::GroupFrame:
            r.height = UnitsToPixels(h) - 8;
            break;
        case ControlShape::DropDown:
            r.height = UnitsToPixels(h);
            break;
    }
    return r;
}

RestoredPlacement RestorePlacementRect(const PixelRect& saved, const PixelRect& desktop) {
    RestoredPlacement out;
    const int vx = desktop.left, vy = desktop.top, vw = desktop.width, vh = desktop.height;
    out.log.push_back(
        StrFormat("restore window sized %dx%d at %d,%d on desktop sized %dx%d at %d,%d",
                  saved.width, saved.height, saved.left, saved.top, vw, vh, vx, vy));
    PixelRect r = saved;
    r.width = std::max(kMinRestoredWidth, std::min(vw, saved.width));
    r.height = std::max(kMinRestoredHeight, std::min(vh, saved.height));
    // Only a left edge beyond the desktop's right edge moves the window, so one that merely
    // overhangs stays put. Example on a 1920 x 1080 desktop at 0,0: a saved 500 x 300 window at
    // 2000,1050 keeps its size. Its left becomes 1420, and since 1050 is past 1016, its top
    // becomes 780.
    if (r.left > vx + vw) r.left = vx + vw - r.width;
    r.left = std::max(vx, r.left);
    if (r.top > vy + vh - 64) r.top = vy + vh - r.height;
    r.top = std::max(vy, r.top);
    out.rect = r;
    out.positionChanged = r.left != saved.left || r.top != saved.top;
    out.sizeChanged = r.width != saved.width || r.height != saved.height;
    if (out.positionChanged)
        out.log.push_back(StrFormat(" changed window position to %d,%d", r.left, r.top));
    if (out.sizeChanged)
        out.log.push_back(StrFormat(" changed window size to %dx%d", r.width, r.height));
    return out;
}

}  // namespace kd::ui
