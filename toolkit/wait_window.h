// The small wait window: a caption, an animated icon in a white band, a text and, when asked
// for, "Abbrechen".
//
// Widgets live on the GUI thread, so the window does not get a thread of its own: it is a
// non-modal top-level window whose animation a timer drives. Whoever waits for something while
// it shows keeps the GUI thread's events flowing, best with WaitWithWindow:
//
//     QPointer<QWidget> wait = ShowWaitWindow("Bitte warten ...", "Titel", true);
//     WaitOutcome r = WaitWithWindow(wait, [&] { return request.done; }, 60000);
//     CloseWaitWindow(wait);  // r == WaitOutcome::Closed: the user pressed "Abbrechen"
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

#include "toolkit/layout.h"

namespace kd::ui {

// Where everything of the wait window goes, from the size of its text.
struct WaitWindowGeometry {
    int clientWidth = 0;
    int clientHeight = 0;
    PixelRect text;  // the word-wrapped text
    bool withCancel = false;
    PixelRect cancelButton;  // "Abbrechen" when withCancel
};
// The text is laid out from (12, 60), wrapped within kWaitTextWidth pixels; `textWidth` and
// `textHeight` are its measured size. The client area is the text rounded up to whole units
// plus 24 x 66 pixels, 36 pixels higher with "Abbrechen", which sits at units
// (ceil(w / 12) - 5, ceil(h / 12) + 6) with size 6 x 2.
WaitWindowGeometry ComputeWaitWindowGeometry(int textWidth, int textHeight, bool withCancel);
constexpr int kWaitTextWidth = 360;
constexpr int kWaitTextLeft = 12;
constexpr int kWaitTextTop = 60;
constexpr int kWaitBandHeight = 48;
constexpr int kWaitIconX = 8;
constexpr int kWaitIconY = 8;
constexpr int kWaitFrameMs = 200;
// The identifier of "Abbrechen".
constexpr int kWaitCancelId = 2;

// Shows the window centred on the screen, always on top, and returns it; it deletes itself when
// closed ("Abbrechen", Alt+F4 or CloseWaitWindow), which turns the QPointer null. The current
// animation frame is the window's property "waitFrame". Null when there is no application or
// the call is not on the GUI thread.
QWidget* ShowWaitWindow(const char* text, const char* title, bool withCancel);

// Closes the window as its close box would; nothing when it is already gone. From any thread:
// off the GUI thread the close is queued to it.
void CloseWaitWindow(const QPointer<QWidget>& window);

enum class WaitOutcome {
    Done,      // `done` returned true
    Closed,    // the window went away first (the user cancelled)
    TimedOut,  // `timeoutMs` passed
};
// Runs the GUI thread's events (the window stays responsive and animated) until `done` returns
// true, the window is closed, or `timeoutMs` has passed. `done` is asked at once and then every
// `pollMs`. With a null window only `done` and the time count.
WaitOutcome WaitWithWindow(const QPointer<QWidget>& window, const std::function<bool()>& done,
                           int timeoutMs, int pollMs = 100);

}  // namespace kd::ui
