// main() of the window tests: one application object for the whole program, on Qt's offscreen
// platform so no display is needed and no window of a test shows on a developer's desktop.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
