#include "toolkit/window_front.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include <cstdint>

#include "common/cpp/optional_symbol.h"

namespace kd::ui {
namespace {

// The two calls of the X client library the toolkit's X platform has loaded already; looked up
// at run time, so the program builds and runs without the library's development files and on
// other platforms.
struct XcbVoidCookie {
    unsigned int sequence;
};
using XcbSetInputFocus = XcbVoidCookie (*)(void* connection, uint8_t revertTo, uint32_t window,
                                           uint32_t time);
using XcbFlush = int (*)(void* connection);
OptionalSymbol gSetInputFocus("libxcb.so.1", "xcb_set_input_focus");
OptionalSymbol gFlush("libxcb.so.1", "xcb_flush");
constexpr uint8_t kRevertToParent = 2;
constexpr uint32_t kCurrentTime = 0;

void FocusWithServerTime(QWidget* window) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (x11 == nullptr || x11->connection() == nullptr) return;
    auto setFocus = gSetInputFocus.As<XcbSetInputFocus>();
    auto flush = gFlush.As<XcbFlush>();
    if (!setFocus || !flush) return;
    setFocus(x11->connection(), kRevertToParent, static_cast<uint32_t>(window->winId()),
             kCurrentTime);
    flush(x11->connection());
}

}  // namespace

void BringWindowToFront(QWidget* window) {
    if (window == nullptr) return;
    if (window->isMinimized()) window->showNormal();
    window->show();
    window->raise();
    window->activateWindow();
    // Only a window the server shows may take the keyboard.
    if (window->isVisible() && window->windowHandle() && window->windowHandle()->isExposed())
        FocusWithServerTime(window);
}

}  // namespace kd::ui
