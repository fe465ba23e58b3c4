// The client's pictures: every one draws and the tray states differ.
#include <gtest/gtest.h>

#include <QImage>

#include "client/ui/icons.h"
#include "tests/harness/sandbox.h"

namespace kd::ui {
namespace {

QImage Image(const QIcon& icon, int size) {
    // Converting to ARGB32 makes qAlpha read real alpha whatever format the pixmap came in.
    return icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Share of pixels that are not fully transparent.
double Coverage(const QImage& image) {
    int covered = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) covered += qAlpha(image.pixel(x, y)) > 0;
    }
    // Worked example: 40 non-transparent pixels in a 16 by 16 image give 40 / 256, about 0.16.
    return double(covered) / (image.width() * image.height());
}

// Each picture must render at 16, 22 and 32 pixels square with more than 15 percent of its pixels
// at least partly opaque.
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
    // A file that does not exist renders as a null image rather than a blank one.
    EXPECT_TRUE(RenderIcon("missing.svg", 16).isNull());
    EXPECT_STREQ(MenuIconThemeName(MenuImage::Quit), "application-exit");
    // Fax administration has no theme name, so an empty string is returned.
    EXPECT_STREQ(MenuIconThemeName(MenuImage::FaxAdministration), "");
}

TEST(Icons, TrayStatesDiffer) {
    QImage idle = Image(TrayIcon(TrayState::Idle), 32);
    QImage connected = Image(TrayIcon(TrayState::Connected), 32);
    QImage error = Image(TrayIcon(TrayState::Error), 32);
    // The background colour at the same spot: grey-blue, green, red.
    QColor i = idle.pixelColor(4, 16), c = connected.pixelColor(4, 16), e = error.pixelColor(4, 16);
    // Each pair of states must differ in colour at pixel (4, 16).
    EXPECT_NE(i, c);
    EXPECT_NE(c, e);
    EXPECT_NE(i, e);
    // Connected leans green and error leans red at that pixel.
    EXPECT_GT(c.green(), c.red());
    EXPECT_GT(e.red(), e.green());
}

}  // namespace
}  // namespace kd::ui
