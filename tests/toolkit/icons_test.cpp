// The toolkit's pictures and painting: a missing file draws nothing, the wait frames turn, and
// a picture lands where its alignment bits say, blended.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <cstdlib>
#include <vector>

#include "toolkit/icons.h"
#include "toolkit/paint.h"

namespace kd::ui {
namespace {

// A missing resource and an empty path both give a null result; ThemedOrOwn with a null or empty
// theme name hands back the own icon, as the equal cache keys show.
TEST(Icons, MissingOrBrokenSvgDrawsNothing) {
    EXPECT_TRUE(RenderSvg(QStringLiteral(":/keldora/toolkit/missing.svg"), 16).isNull());
    EXPECT_TRUE(RenderSvg(QString(), 16).isNull());
    QIcon own(WaitFrame(0));
    EXPECT_EQ(ThemedOrOwn(nullptr, own).cacheKey(), own.cacheKey());
    EXPECT_EQ(ThemedOrOwn("", own).cacheKey(), own.cacheKey());
}

TEST(Icons, WaitFramesTurnOneTenthEach) {
    std::vector<QImage> frames;
    for (int i = 0; i < kWaitFrameCount; ++i) {
        // Converting to one format makes the frame comparisons independent of how each pixmap is
        // stored.
        frames.push_back(WaitFrame(i).toImage().convertToFormat(QImage::Format_ARGB32));
        ASSERT_EQ(frames.back().size(), QSize(kWaitFrameSize, kWaitFrameSize));
    }
    for (int i = 0; i < kWaitFrameCount; ++i) {
        SCOPED_TRACE(i);
        // Each frame differs from the next, the last compared with the first through the modulo.
        EXPECT_NE(frames[i], frames[(i + 1) % kWaitFrameCount]);
    }
    // Frame numbers wrap both ways: count + 3 gives frame 3 and -1 the last frame.
    EXPECT_EQ(WaitFrame(kWaitFrameCount + 3).toImage().convertToFormat(QImage::Format_ARGB32),
              frames[3]);
    EXPECT_EQ(WaitFrame(-1).toImage().convertToFormat(QImage::Format_ARGB32),
              frames[kWaitFrameCount - 1]);
    // Five frames on, the arc stands opposite: the frame turned by half is frame 0 mirrored.
    QImage half = frames[5];
    QImage mirrored = frames[0].mirrored(true, true);
    // Counts pixels whose alpha differs by under 40, allowing for smoothed edges; 95 percent of
    // them must match.
    int close = 0;
    for (int y = 0; y < half.height(); ++y) {
        for (int x = 0; x < half.width(); ++x)
            close += std::abs(qAlpha(half.pixel(x, y)) - qAlpha(mirrored.pixel(x, y))) < 40;
    }
    EXPECT_GT(close, half.width() * half.height() * 95 / 100);
}

TEST(Paint, AlignmentBitsMoveTheOriginAndAlphaBlends) {
    struct Row {
        unsigned alignment;
        QPoint want;
    } rows[] = {
        {kAlignLeft | kAlignTop, {100, 50}},
        {kAlignHCentre, {84, 50}},
        {kAlignRight, {68, 50}},
        {kAlignVCentre, {100, 45}},
        {kAlignBottom, {100, 40}},
        {kAlignHCentre | kAlignVCentre, {84, 45}},
        {kAlignRight | kAlignBottom, {68, 40}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.alignment);
        // With a 32 × 10 picture at (100, 50), horizontal centre takes 16 off x and right takes
        // 32; vertical centre takes 5 off y and bottom takes 10; left and top keep the point.
        EXPECT_EQ(AlignedOrigin(100, 50, QSize(32, 10), r.alignment), r.want);
    }

    QPixmap red(4, 4);
    red.fill(Qt::red);
    QImage canvas(20, 20, QImage::Format_ARGB32);
    canvas.fill(Qt::white);
    {
        // The painter lives in its own scope so it has finished before the pixels are read.
        QPainter p(&canvas);
        // The half-alpha square lies left of and above (10, 10), covering 6 to 9; the opaque one
        // covers 10 to 13.
        DrawPixmapBlended(p, red, 10, 10, 128, kAlignRight | kAlignBottom);
        DrawPixmapBlended(p, red, 10, 10, 255, kAlignLeft | kAlignTop);
    }
    QColor half = canvas.pixelColor(7, 7);  // inside the first, blended half over white
    EXPECT_EQ(half.red(), 255);
    EXPECT_NEAR(half.green(), 127, 2);
    EXPECT_EQ(canvas.pixelColor(12, 12), QColor(Qt::red));
    EXPECT_EQ(canvas.pixelColor(5, 5), QColor(Qt::white));
}

}  // namespace
}  // namespace kd::ui
