/*
 * Saves a window's rectangle as a 16-byte binary setting and restores it later, clamped onto the
 * virtual desktop. The rectangle passes through EncodePlacement before RegSetBinary. It comes back
 * through RegGetBinary and DecodePlacement, and then RestorePlacementRect.
 */
#include "toolkit/placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include "common/cpp/log.h"
#include "common/cpp/settings.h"

namespace kd::ui {

namespace {

void PutInt32(uint8_t* p, int32_t v) {
    // Each byte is written from the unsigned value, so the record is little-endian on any host and
    // negative coordinates round-trip: -1 becomes four 0xFF bytes and reads back as -1.
    const auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

int32_t GetInt32(const uint8_t* p) {
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(p[i]) << (8 * i);
    return static_cast<int32_t>(u);
}

}  // namespace

void EncodePlacement(const PixelRect& rect, uint8_t (&record)[kPlacementRecordSize]) {
    PutInt32(record, rect.left);
    PutInt32(record + 4, rect.top);
    PutInt32(record + 8, rect.width);
    PutInt32(record + 12, rect.height);
}

PixelRect DecodePlacement(const uint8_t (&record)[kPlacementRecordSize]) {
    return {GetInt32(record), GetInt32(record + 4), GetInt32(record + 8), GetInt32(record + 12)};
}

bool SaveWindowPlacement(const QWidget* window, const char* settingName) {
    if (window == nullptr || settingName == nullptr) return false;
    uint8_t record[kPlacementRecordSize];
    EncodePlacement({window->x(), window->y(), window->width(), window->height()}, record);
    return RegSetBinary(true, settingName, record, sizeof record);
}

bool RestoreWindowPlacement(QWidget* window, const char* settingName, bool keepSize) {
    if (window == nullptr || settingName == nullptr) return false;
    uint8_t record[kPlacementRecordSize];
    if (!RegGetBinary(settingName, record, sizeof record)) return false;
    // The primary screen's virtualGeometry spans all screens. With no screen, nothing is moved and
    // false comes back.
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return false;
    QRect v = screen->virtualGeometry();
    RestoredPlacement placed =
        RestorePlacementRect(DecodePlacement(record), {v.x(), v.y(), v.width(), v.height()});
    for (const std::string& line : placed.log) LogPrintf("%s", line.c_str());
    window->move(placed.rect.left, placed.rect.top);
    // The window moves even with keepSize, and the clamped width and height have already shaped
    // that position.
    if (!keepSize) window->resize(placed.rect.width, placed.rect.height);
    return true;
}

}  // namespace kd::ui
