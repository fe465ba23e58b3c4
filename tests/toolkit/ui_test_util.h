// Helpers of the window tests: drive a modal window from inside its own event loop, and write
// screenshots into the build tree.
#pragma once

#include <QApplication>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace kd::test {

// Once a window that `find` returns is visible, runs `script` on it from inside whatever event
// loop is running (a modal window's own). When the window is still open `timeoutMs` after the
// driver started, it is closed and timedOut() turns true, so a test never hangs.
class ModalDriver {
  public:
    ModalDriver(std::function<QWidget*()> find, std::function<void(QWidget*)> script,
                int timeoutMs = 10000)
        : find_(std::move(find)), script_(std::move(script)) {
        poll_.setInterval(10);
        QObject::connect(&poll_, &QTimer::timeout, [this] {
            QWidget* w = find_();
            if (w == nullptr || !w->isVisible()) return;
            poll_.stop();
            script_(w);
            ran_ = true;
        });
        watchdog_.setSingleShot(true);
        QObject::connect(&watchdog_, &QTimer::timeout, [this] {
            poll_.stop();
            timedOut_ = true;
            if (QWidget* w = find_()) w->close();
        });
        poll_.start();
        watchdog_.start(timeoutMs);
    }
    bool ran() const { return ran_; }
    bool timedOut() const { return timedOut_; }

  private:
    std::function<QWidget*()> find_;
    std::function<void(QWidget*)> script_;
    QTimer poll_;
    QTimer watchdog_;
    bool ran_ = false;
    bool timedOut_ = false;
};

// Runs the GUI thread's queue until `pred` holds or `limit` passes. True when it held.
inline bool PumpUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// The visible top-level window named `name`, or null.
inline QWidget* TopLevelNamed(const QString& name) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == name && w->isVisible()) return w;
    }
    return nullptr;
}

// Writes the window's picture to <build>/screenshots/<file>; the path, or empty on failure.
std::string SaveScreenshot(QWidget* window, const std::string& file);

}  // namespace kd::test
