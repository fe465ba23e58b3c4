/*
 * Builds and runs the wait window on the GUI thread. ComputeWaitWindowGeometry turns the measured
 * text size into the window and button rectangles, which WaitWindow uses for both layout and
 * painting; a member timer advances the animation frame. ShowWaitWindow creates the window and
 * CloseWaitWindow closes it from any thread. WaitWithWindow spins nested event loops until a
 * condition holds, the window is deleted or the time runs out.
 */
#include "toolkit/wait_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFontMetrics>
#include <QPainter>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include "common/cpp/log.h"
#include "toolkit/controls.h"
#include "toolkit/font.h"
#include "toolkit/icons.h"

#include <algorithm>

namespace kd::ui {

namespace {

int Ceil12(int v) {
    // Rounds up to whole units: 13 gives 2, 12 gives 1 and 0 gives 0.
    return (v + kUnit - 1) / kUnit;
}

class WaitWindow : public QWidget {
  public:
    WaitWindow(const QString& text, const QString& title, bool withCancel)
        : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                               Qt::WindowStaysOnTopHint),
          text_(text) {
        setObjectName(QStringLiteral("zorv_wait_window"));
        // Deleting on close is what turns callers' QPointer null, and WaitWithWindow reads that as
        // Closed.
        setAttribute(Qt::WA_DeleteOnClose);
        setWindowTitle(title);
        setFont(DialogFont());
        // All frames are rendered once here, because each WaitFrame call renders the picture anew.
        for (int i = 0; i < kWaitFrameCount; ++i) frames_[i] = WaitFrame(i);

        // The huge height lets the text wrap freely within kWaitTextWidth. paintEvent draws with
        // the same font and flags, so the lines break where they were measured.
        QRect measured =
            QFontMetrics(DialogFont())
                .boundingRect(QRect(kWaitTextLeft, kWaitTextTop, kWaitTextWidth, 100000),
                              Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text_);
        geometry_ = ComputeWaitWindowGeometry(measured.width(), measured.height(), withCancel);
        if (withCancel) {
            const PixelRect& r = geometry_.cancelButton;
            auto* cancel = new QPushButton(QStringLiteral("Abbrechen"), this);
            cancel->setGeometry(r.left, r.top, r.width, r.height);
            cancel->setFont(DialogFont());
            SetControlId(cancel, kWaitCancelId);
            QObject::connect(cancel, &QPushButton::clicked, this, &QWidget::close);
        }
        setFixedSize(geometry_.clientWidth, geometry_.clientHeight);
        setProperty("waitFrame", 0);

        timer_.setInterval(kWaitFrameMs);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            frame_ = (frame_ + 1) % kWaitFrameCount;
            setProperty("waitFrame", frame_);
            // Only the icon's square is repainted on each tick.
            update(kWaitIconX, kWaitIconY, kWaitFrameSize, kWaitFrameSize);
        });
        timer_.start();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), palette().color(QPalette::Window));
        p.fillRect(0, 0, width(), kWaitBandHeight, Qt::white);
        p.drawPixmap(kWaitIconX, kWaitIconY, frames_[frame_]);
        p.setFont(DialogFont());
        p.setPen(palette().color(QPalette::WindowText));
        const PixelRect& t = geometry_.text;
        p.drawText(QRect(t.left, t.top, t.width, t.height),
                   Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text_);
    }

  private:
    QString text_;
    WaitWindowGeometry geometry_;
    QPixmap frames_[kWaitFrameCount];
    int frame_ = 0;
    QTimer timer_;
};

bool OnGuiThread() {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    return app != nullptr && QThread::currentThread() == app->thread();
}

}  // namespace

WaitWindowGeometry ComputeWaitWindowGeometry(int textWidth, int textHeight, bool withCancel) {
    WaitWindowGeometry g;
    g.text = {kWaitTextLeft, kWaitTextTop, textWidth, textHeight};
    g.clientWidth = Ceil12(textWidth) * kUnit + 24;
    g.clientHeight = Ceil12(textHeight) * kUnit + 66 + (withCancel ? 36 : 0);
    g.withCancel = withCancel;
    // Example: a 300 x 40 text with the button gives a client area of 324 x 150. The button sits
    // at units (20, 10), which is pixels 241,121 with a size of 70 x 22.
    if (withCancel) g.cancelButton = UnitRect(Ceil12(textWidth) - 5, Ceil12(textHeight) + 6, 6, 2);
    return g;
}

QWidget* ShowWaitWindow(const char* text, const char* title, bool withCancel) {
    if (!OnGuiThread()) {
        LogPrintf("ShowWaitWindow: not on the GUI thread");
        return nullptr;
    }
    auto* w = new WaitWindow(QString::fromUtf8(text ? text : ""),
                             QString::fromUtf8(title ? title : ""), withCancel);
    CentreOnScreen(w);
    w->show();
    w->raise();
    return w;
}

void CloseWaitWindow(const QPointer<QWidget>& window) {
    QWidget* w = window.data();
    if (w == nullptr) return;
    if (QThread::currentThread() == w->thread())
        w->close();
    else
        QMetaObject::invokeMethod(w, &QWidget::close, Qt::QueuedConnection);
}

WaitOutcome WaitWithWindow(const QPointer<QWidget>& window, const std::function<bool()>& done,
                           int timeoutMs, int pollMs) {
    // Remembered at the start so that a window which was null from the outset is not taken as
    // closed.
    const bool hadWindow = !window.isNull();
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // done is checked first, so it wins when the window also closed in the same round.
        if (done && done()) return WaitOutcome::Done;
        if (hadWindow && window.isNull()) return WaitOutcome::Closed;
        qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0) return WaitOutcome::TimedOut;
        // Sleeps in the event loop until the poll interval passed or the window went away.
        QEventLoop loop;
        // A pollMs of 0 or less still waits 1 ms, and the last wait is cut to the time left. With
        // 250 ms and pollMs 100, the waits are 100, 100, then about 50.
        QTimer::singleShot(static_cast<int>(std::min<qint64>(std::max(pollMs, 1), left)), &loop,
                           &QEventLoop::quit);
        QMetaObject::Connection gone;
        if (hadWindow)
            gone = QObject::connect(window.data(), &QObject::destroyed, &loop, &QEventLoop::quit);
        loop.exec();
        // When there was no window the connection is empty, and disconnecting it does nothing.
        QObject::disconnect(gone);
    }
}

}  // namespace kd::ui
