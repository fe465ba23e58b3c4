// Our pictures: every one draws, the tray states differ, and the wait frames turn.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "client/ui/icons.h"
#include "client/ui/paint.h"
#include "tests/harness/sandbox.h"

namespace kd::ui {
namespace {

QImage Image(const QIcon& icon, int size) {
    return icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Share of pixels that are not fully transparent.
double Coverage(const QImage& image) {
    int covered = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) covered += qAlpha(image.pixel(x, y)) > 0;
    }
    return double(covered) / (image.width() * image.height());
}

TEST(Icons, EveryPictureDrawsAtItsSizes) {
    struct Row {
        const char* what;
        QIcon icon;
    } rows[] = {
        {"tray idle", TrayIcon(TrayState::Idle)},
        {"tray connected", TrayIcon(TrayState::Connected)},
        {"tray error", TrayIcon(TrayState::Error)},
        {"menu fax administration", MenuIcon(MenuImage::FaxAdministration)},
        {"menu dial", MenuIcon(MenuImage::Dial)},
        {"menu contacts", MenuIcon(MenuImage::Contacts)},
        {"menu settings", MenuIcon(MenuImage::Settings)},
        {"menu quit", MenuIcon(MenuImage::Quit)},
        {"dial", DialIcon()},
        {"paste", PasteIcon()},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_FALSE(r.icon.isNull());
        for (int size : {16, 22, 32}) {
            QImage image = Image(r.icon, size);
            EXPECT_EQ(image.size(), QSize(size, size));
            EXPECT_GT(Coverage(image), 0.15);
        }
    }
    EXPECT_TRUE(RenderIcon("missing.svg", 16).isNull());
    EXPECT_STREQ(MenuIconThemeName(MenuImage::Quit), "application-exit");
    EXPECT_STREQ(MenuIconThemeName(MenuImage::FaxAdministration), "");
}

TEST(Icons, TrayStatesDiffer) {
    QImage idle = Image(TrayIcon(TrayState::Idle), 32);
    QImage connected = Image(TrayIcon(TrayState::Connected), 32);
    QImage error = Image(TrayIcon(TrayState::Error), 32);
    // The background colour at the same spot: grey-blue, green, red.
    QColor i = idle.pixelColor(4, 16), c = connected.pixelColor(4, 16), e = error.pixelColor(4, 16);
    EXPECT_NE(i, c);
    EXPECT_NE(c, e);
    EXPECT_NE(i, e);
    EXPECT_GT(c.green(), c.red());
    EXPECT_GT(e.red(), e.green());
}

TEST(Icons, WaitFramesTurnOneTenthEach) {
    std::vector<QImage> frames;
    for (int i = 0; i < kWaitFrameCount; ++i) {
        frames.push_back(WaitFrame(i).toImage().convertToFormat(QImage::Format_ARGB32));
        ASSERT_EQ(frames.back().size(), QSize(kWaitFrameSize, kWaitFrameSize));
    }
    for (int i = 0; i < kWaitFrameCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(frames[i], frames[(i + 1) % kWaitFrameCount]);
    }
    EXPECT_EQ(WaitFrame(kWaitFrameCount + 3).toImage().convertToFormat(QImage::Format_ARGB32),
              frames[3]);
    EXPECT_EQ(WaitFrame(-1).toImage().convertToFormat(QImage::Format_ARGB32),
              frames[kWaitFrameCount - 1]);
    // Five frames on, the arc stands opposite: the frame turned by half is frame 0 mirrored.
    QImage half = frames[5];
    QImage mirrored = frames[0].mirrored(true, true);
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
        EXPECT_EQ(AlignedOrigin(100, 50, QSize(32, 10), r.alignment), r.want);
    }

    QPixmap red(4, 4);
    red.fill(Qt::red);
    QImage canvas(20, 20, QImage::Format_ARGB32);
    canvas.fill(Qt::white);
    {
        QPainter p(&canvas);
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
