// Window geometry of the toolkit as pure functions: layout units to pixel rectangles, and the
// rule that brings a saved window position back onto the visible desktop. Nothing here touches a
// widget, so the numbers are tested on their own.
#pragma once

#include <string>
#include <vector>

namespace kd::ui {

// One layout unit is 12 pixels; every window on the toolkit is drawn on this grid.
constexpr int kUnit = 12;

struct PixelRect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    bool operator==(const PixelRect&) const = default;
};

// How a control kind deviates from the plain grid rectangle.
enum class ControlShape {
    Plain,       // one pixel of air on every side
    GroupFrame,  // six pixels shorter, so a frame ends above the grid line the next row starts on
    DropDown,    // the full height: it is the height of the opened list, not of the closed field
};

// The pixel rectangle of a control at (x, y) with size (w, h) in units: left = x * 12 + 1,
// top = y * 12 + 1, width = w * 12 - 2, height = h * 12 - 2 (group frame h * 12 - 8, drop-down
// h * 12). Fractions are cut off after the multiplication.
PixelRect UnitRect(double x, double y, double w, double h,
                   ControlShape shape = ControlShape::Plain);

// A whole number of pixels from units, cut off after the multiplication.
int UnitsToPixels(double units);

// The outcome of bringing a saved placement back onto the desktop.
struct RestoredPlacement {
    PixelRect rect;                // where the window goes
    bool positionChanged = false;  // left or top differ from the saved ones
    bool sizeChanged = false;      // width or height differ from the saved ones
    std::vector<std::string> log;  // the log lines, in order
};

// The smallest size a restored window gets.
constexpr int kMinRestoredWidth = 384;
constexpr int kMinRestoredHeight = 256;

// Clamps `saved` (left, top, width, height in screen pixels) to the virtual desktop `desktop`:
// the size to at most the desktop and at least 384 x 256; a window whose left edge lies right of
// the desktop ends at its right edge, one whose top lies within 64 pixels of the bottom or below
// ends at its bottom; neither edge goes left of or above the desktop.
RestoredPlacement RestorePlacementRect(const PixelRect& saved, const PixelRect& desktop);

}  // namespace kd::ui
