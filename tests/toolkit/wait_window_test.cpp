// The wait window on the offscreen screen: its size from the measured text, the animation, the
// cancel button, closing from another thread and the caller's bounded wait.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPushButton>
#include <QScreen>

#include <atomic>
#include <thread>

#include "tests/harness/sandbox.h"
#include "tests/toolkit/ui_test_util.h"
#include "toolkit/controls.h"
#include "toolkit/font.h"
#include "toolkit/icons.h"
#include "toolkit/wait_window.h"

namespace kd::ui {
namespace {

const char kText[] = "Bitte warten, Server wird kontaktiert ...";
const char kTitle[] = "Serververbindung herstellen";

// Builds the geometry the window is expected to have from the same rule the window code uses, not
// from fixed numbers. The text is measured in the dialog font with word wrap inside a box 360
// pixels wide whose height is practically unbounded, so only the width forces line breaks. The
// measured width and height then go to ComputeWaitWindowGeometry, which yields the client size and
// the cancel button's rectangle.
WaitWindowGeometry Expected(const char* text, bool withCancel) {
    QRect m =
        QFontMetrics(DialogFont())
            .boundingRect(QRect(12, 60, 360, 100000),
                          Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, QString::fromUtf8(text));
    return ComputeWaitWindowGeometry(m.width(), m.height(), withCancel);
}

class WaitWindowTest : public kd::test::SandboxTest {
  protected:
    // Closes whatever window a test left open, such as the one the timed-out wait in the long-text
    // test keeps. The member is a QPointer, so it turns null once the window has been deleted, as
    // the cancel and cross-thread tests check afterwards.
    void TearDown() override { CloseWaitWindow(window); }
    QPointer<QWidget> window;
};

TEST_F(WaitWindowTest, SizedFromItsTextCentredOnTopAndAnimated) {
    window = ShowWaitWindow(kText, kTitle, true);
    ASSERT_FALSE(window.isNull());
    WaitWindowGeometry g = Expected(kText, true);
    EXPECT_EQ(window->size(), QSize(g.clientWidth, g.clientHeight));
    EXPECT_EQ(window->windowTitle(), kTitle);
    EXPECT_EQ(window->objectName(), "zorv_wait_window");
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(window->isModal());
    QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Only the horizontal centre is compared, with one pixel of slack for halves that round
    // differently.
    EXPECT_LE(std::abs(window->geometry().center().x() - screen.center().x()), 1);

    auto* cancel = FindControlAs<QPushButton>(window, kWaitCancelId);
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->text(), "Abbrechen");
    const PixelRect& b = g.cancelButton;
    EXPECT_EQ(cancel->geometry(), QRect(b.left, b.top, b.width, b.height));

    // The icon moves on every 200 ms while the caller waits in the event loop.
    std::vector<int> seen;
    // The predicate runs repeatedly while WaitWithWindow keeps the event loop going, so the
    // window's animation timer can fire in between. It records a frame number only when it differs
    // from the last one it saw, and it ends the wait at three distinct values, which is enough for
    // two consecutive steps.
    WaitOutcome r = WaitWithWindow(
        window,
        [&] {
            int f = window->property("waitFrame").toInt();
            if (seen.empty() || seen.back() != f) seen.push_back(f);
            return seen.size() >= 3;
        },
        5000, 20);
    EXPECT_EQ(r, WaitOutcome::Done);
    ASSERT_GE(seen.size(), 3u);
    // Each step is one frame on, wrapping at kWaitFrameCount; if that count were 4, frame 3 would
    // be followed by 0.
    EXPECT_EQ(seen[1], (seen[0] + 1) % kWaitFrameCount);
    EXPECT_EQ(seen[2], (seen[1] + 1) % kWaitFrameCount);

    QImage shot = window->grab().toImage();
    // Rows 2 and 47 near the right edge are white and row 48 is not, which puts the end of the
    // white band exactly 48 pixels down.
    EXPECT_EQ(shot.pixelColor(window->width() - 2, 2), QColor(Qt::white));
    EXPECT_EQ(shot.pixelColor(window->width() - 2, 47), QColor(Qt::white));
    EXPECT_NE(shot.pixelColor(window->width() - 2, 48), QColor(Qt::white));
    EXPECT_NE(kd::test::SaveScreenshot(window, "wait_window.png"), "");
}

TEST_F(WaitWindowTest, AbbrechenEndsTheWaitAsClosed) {
    window = ShowWaitWindow(kText, kTitle, true);
    ASSERT_FALSE(window.isNull());
    // The click is scheduled 50 ms ahead so that it happens inside WaitWithWindow's loop. The
    // lambda captures the QPointer by value and checks it first, so a window that is already gone
    // is never touched.
    QTimer::singleShot(50, [w = window] {
        if (w) FindControlAs<QPushButton>(w, kWaitCancelId)->click();
    });
    // The predicate never holds, so only the window's closing can end this wait. The outcome
    // Closed, together with the null pointer afterwards, shows that cancelling deletes the window.
    EXPECT_EQ(WaitWithWindow(
                  window, [] { return false; }, 5000),
              WaitOutcome::Closed);
    EXPECT_TRUE(window.isNull());
}

TEST_F(WaitWindowTest, WithoutCancelItIsShorterAndClosesFromAnotherThread) {
    window = ShowWaitWindow("Kurz", "Titel", false);
    ASSERT_FALSE(window.isNull());
    WaitWindowGeometry g = Expected("Kurz", false);
    EXPECT_EQ(window->size(), QSize(g.clientWidth, g.clientHeight));
    EXPECT_EQ(FindControl(window, kWaitCancelId), nullptr);

    std::atomic<bool> closed{false};
    QPointer<QWidget> target = window;
    // The closer thread calls CloseWaitWindow off the GUI thread 50 ms in, while the main thread
    // sits in the wait. The wait ending as Closed shows that the close reaches the GUI thread's
    // loop. The thread is joined before `closed` is read, so the flag is final by then.
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        CloseWaitWindow(target);
        closed = true;
    });
    WaitOutcome r = WaitWithWindow(
        window, [] { return false; }, 5000);
    closer.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(r, WaitOutcome::Closed);
    EXPECT_TRUE(window.isNull());
}

TEST_F(WaitWindowTest, LongTextWrapsWithinTheWidthAndTheWaitTimesOut) {
    std::string text;
    // Thirty copies of the sentence make a text far wider than the 360-pixel wrap width.
    for (int i = 0; i < 30; ++i) text += "Ein langer Text, der umbrechen muss. ";
    window = ShowWaitWindow(text.c_str(), "Titel", true);
    ASSERT_FALSE(window.isNull());
    // The width stays within the wrap width plus 24 pixels of margin, however long the text is.
    EXPECT_LE(window->width(), 360 + 24);
    EXPECT_GT(window->height(), 66 + 36 + 3 * 12);
    // With a 150 ms limit and a predicate that never holds, the wait ends as TimedOut and leaves
    // the window open; TearDown closes it.
    EXPECT_EQ(WaitWithWindow(
                  window, [] { return false; }, 150, 20),
              WaitOutcome::TimedOut);
    EXPECT_FALSE(window.isNull());
    // Without a window only the condition and the time count.
    int calls = 0;
    // With no window, only the predicate and the limit decide: the third call returns true, so the
    // wait polled three times and ended as Done.
    EXPECT_EQ(WaitWithWindow(
                  nullptr, [&] { return ++calls == 3; }, 5000, 10),
              WaitOutcome::Done);
}

}  // namespace
}  // namespace kd::ui
