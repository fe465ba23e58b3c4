// Window placement through the real settings store and log: the 16-byte record, and a window
// restored onto the offscreen desktop with the log lines read back from the log file.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <cstring>
#include <string>

#include "common/cpp/settings.h"
#include "common/cpp/textutil.h"
#include "tests/sysutil/log_capture.h"
#include "toolkit/placement.h"

namespace kd::ui {
namespace {

// Each of the four numbers takes four bytes, low byte first, in two's complement: -8 gives F8 FF
// FF FF, 258 = 0x102 gives 02 01 00 00 and 1920 = 0x780 gives 80 07 00 00.
TEST(PlacementRecord, FourSignedLittleEndianNumbers) {
    uint8_t record[kPlacementRecordSize];
    EncodePlacement({-8, 258, 1920, 0x01020304}, record);
    const uint8_t want[kPlacementRecordSize] = {0xF8, 0xFF, 0xFF, 0xFF, 0x02, 0x01, 0x00, 0x00,
                                                0x80, 0x07, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(0, std::memcmp(record, want, sizeof want));
    EXPECT_EQ(DecodePlacement(record), (PixelRect{-8, 258, 1920, 0x01020304}));
}

class PlacementTest : public kd::test::LoggedTest {
  protected:
    // Writes the rectangle in the record's encoding under the name the tests restore from, the
    // same one SaveWindowPlacement is later read back from.
    void Store(const PixelRect& r) {
        uint8_t record[kPlacementRecordSize];
        EncodePlacement(r, record);
        ASSERT_TRUE(RegSetBinary(true, "FaxAdminWindowPos", record, sizeof record));
    }
    PixelRect Stored() {
        // Zero-filled, so a failed read decodes to an all-zero rectangle and the comparison after
        // it fails.
        uint8_t record[kPlacementRecordSize] = {};
        EXPECT_TRUE(RegGetBinary("FaxAdminWindowPos", record, sizeof record));
        return DecodePlacement(record);
    }
    QWidget window;
};

TEST_F(PlacementTest, OversizedPlacementIsRestoredAsTheWholeDesktopAtItsCorner) {
    // The expectations come from the screen's virtual geometry, so the test holds whatever size
    // the offscreen desktop has.
    const QRect v = QGuiApplication::primaryScreen()->virtualGeometry();
    // Beyond the bottom-right corner and larger than the desktop, so both position and size
    // change.
    Store({v.right() + 500, v.bottom() + 300, 3000, 2000});
    window.resize(400, 300);
    ASSERT_TRUE(RestoreWindowPlacement(&window, "FaxAdminWindowPos", false));
    EXPECT_EQ(window.pos(), v.topLeft());
    EXPECT_EQ(window.size(), v.size());
    EXPECT_TRUE(
        Logged(StrFormat("restore window sized 3000x2000 at %d,%d on desktop sized %dx%d at %d,%d",
                         v.right() + 500, v.bottom() + 300, v.width(), v.height(), v.x(), v.y())))
        << LogText();
    EXPECT_TRUE(Logged(StrFormat(" changed window position to %d,%d", v.x(), v.y()))) << LogText();
    EXPECT_TRUE(Logged(StrFormat(" changed window size to %dx%d", v.width(), v.height())))
        << LogText();

    // Saved again, the record holds where the window went.
    ASSERT_TRUE(SaveWindowPlacement(&window, "FaxAdminWindowPos"));
    EXPECT_EQ(Stored(), (PixelRect{v.x(), v.y(), v.width(), v.height()}));
}

TEST_F(PlacementTest, KeepSizeOnlyMovesAndASmallWindowGrowsOtherwise) {
    const QRect v = QGuiApplication::primaryScreen()->virtualGeometry();
    Store({v.x() - 700, v.y() + 20, 100, 100});
    window.resize(500, 350);
    // With the last argument true only the position is applied: x is pulled to the desktop's left
    // edge while the 500 × 350 size stays, yet the log still records the grown size 384 × 256.
    ASSERT_TRUE(RestoreWindowPlacement(&window, "FaxAdminWindowPos", true));
    EXPECT_EQ(window.pos(), QPoint(v.x(), v.y() + 20));
    EXPECT_EQ(window.size(), QSize(500, 350));
    EXPECT_TRUE(Logged(" changed window size to 384x256")) << LogText();

    // With false the same record applies the grown size too.
    ASSERT_TRUE(RestoreWindowPlacement(&window, "FaxAdminWindowPos", false));
    EXPECT_EQ(window.size(), QSize(384, 256));
}

TEST_F(PlacementTest, MissingSettingLeavesTheWindowAlone) {
    window.move(30, 40);
    window.resize(500, 350);
    // A missing setting returns false, changes nothing and writes no restore line.
    EXPECT_FALSE(RestoreWindowPlacement(&window, "NoSuchWindowPos", false));
    EXPECT_EQ(window.pos(), QPoint(30, 40));
    EXPECT_EQ(window.size(), QSize(500, 350));
    EXPECT_EQ(LogText().find("restore window"), std::string::npos);

    // A placement that fits is taken as it is, logged with its one line.
    ASSERT_TRUE(SaveWindowPlacement(&window, "FaxAdminWindowPos"));
    EXPECT_EQ(Stored(), (PixelRect{30, 40, 500, 350}));
    window.move(0, 0);
    ASSERT_TRUE(RestoreWindowPlacement(&window, "FaxAdminWindowPos", false));
    EXPECT_EQ(window.geometry(), QRect(30, 40, 500, 350));
    // Only the first log line is written when nothing had to change.
    EXPECT_EQ(LogText().find("changed window"), std::string::npos) << LogText();
}

}  // namespace
}  // namespace kd::ui
