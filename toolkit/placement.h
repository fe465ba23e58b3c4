// Window positions kept across runs: a 16-byte binary setting with left, top, width and height
// as signed 32-bit little-endian numbers, restored within the visible desktop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "toolkit/layout.h"

class QWidget;

namespace kd::ui {

constexpr size_t kPlacementRecordSize = 16;

void EncodePlacement(const PixelRect& rect, uint8_t (&record)[kPlacementRecordSize]);
PixelRect DecodePlacement(const uint8_t (&record)[kPlacementRecordSize]);

// Stores the window's place in the binary setting `settingName` of the user scope: left and top
// where its frame starts (what QWidget::move takes), width and height of its client area (what
// QWidget::resize takes), so saving and restoring never drifts by the frame. False when the
// setting could not be written.
bool SaveWindowPlacement(const QWidget* window, const char* settingName);

// Reads the setting (nothing happens without one, false) and moves the window there, clamped to
// the virtual desktop of all screens by RestorePlacementRect, whose lines go to the log. With
// `keepSize` the window keeps its size and only moves. The stacking order is not touched.
bool RestoreWindowPlacement(QWidget* window, const char* settingName, bool keepSize);

}  // namespace kd::ui
