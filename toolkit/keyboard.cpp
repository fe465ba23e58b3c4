#include "toolkit/keyboard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>

#include <algorithm>
#include <vector>

#include "toolkit/controls.h"
#include "toolkit/layout.h"

namespace kd::ui {

namespace {

// Sees the key presses that reached the window because no control below it took them.
class DialogKeys : public QObject {
  public:
    DialogKeys(QWidget* window, QPushButton* accept, QPushButton* cancel)
        : QObject(window), window_(window), accept_(accept), cancel_(cancel) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != window_ || event->type() != QEvent::KeyPress) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
        if (mods != Qt::NoModifier) return false;
        switch (key->key()) {
            case Qt::Key_Return:
            case Qt::Key_Enter: {
                auto* focused = qobject_cast<QPushButton*>(QApplication::focusWidget());
                QPushButton* target =
                    focused != nullptr && window_->isAncestorOf(focused) ? focused : accept_.data();
                if (target != nullptr && target->isEnabled() && target->isVisible())
                    target->click();
                return true;
            }
            case Qt::Key_Escape:
                if (cancel_ != nullptr && cancel_->isEnabled()) cancel_->click();
                return true;
            default:
                return false;
        }
    }

  private:
    QWidget* window_;
    QPointer<QPushButton> accept_;
    QPointer<QPushButton> cancel_;
};

// An open drop-down list or calendar closes already when Escape is offered to it as a shortcut;
// the key press that follows would then reach the window below and cancel it too. This filter
// on the application drops that one key press, so Escape closes the list and nothing else.
class PopupEscapeGuard : public QObject {
  public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress)
            return false;
        const bool escape = static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape;
        if (event->type() == QEvent::ShortcutOverride) {
            if (escape && QApplication::activePopupWidget() != nullptr) pending_ = true;
            return false;
        }
        const bool closedList = pending_ && escape;
        pending_ = false;
        // Where the list still shows, the key press is its own to close it.
        return closedList && QApplication::activePopupWidget() == nullptr;
    }

  private:
    bool pending_ = false;
};

bool TakesTab(const QWidget* w) {
    return (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus;
}

}  // namespace

void GuardPopupEscape() {
    static QPointer<PopupEscapeGuard> guard;
    if (guard != nullptr || QCoreApplication::instance() == nullptr) return;
    guard = new PopupEscapeGuard;
    guard->setParent(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(guard);
}

void InstallDialogKeys(QWidget* window, QPushButton* accept, QPushButton* cancel) {
    if (window == nullptr) return;
    GuardPopupEscape();
    if (accept != nullptr) {
        accept->setDefault(true);
        accept->setAutoDefault(true);
    }
    window->installEventFilter(new DialogKeys(window, accept, cancel));
}

void SetReadingTabOrder(QWidget* window) {
    if (window == nullptr) return;
    struct Place {
        QWidget* w;
        int centreY;
        int left;
    };
    std::vector<Place> controls;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (ControlId(w) < 0 || !TakesTab(w)) continue;
        const QPoint at = w->mapTo(window, QPoint(0, 0));
        controls.push_back({w, at.y() + w->height() / 2, at.x()});
    }
    // Rows first: sort by centre, then split where the gap reaches half a unit, then order each
    // row from the left. A stable sort keeps controls that share a place (alternatives of which
    // one shows) in the order they were made.
    std::stable_sort(controls.begin(), controls.end(),
                     [](const Place& a, const Place& b) { return a.centreY < b.centreY; });
    int row = 0;
    std::vector<int> rows(controls.size());
    for (size_t i = 1; i < controls.size(); ++i) {
        if (controls[i].centreY - controls[i - 1].centreY >= kUnit / 2) ++row;
        rows[i] = row;
    }
    std::vector<size_t> order(controls.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (rows[a] != rows[b]) return rows[a] < rows[b];
        return controls[a].left < controls[b].left;
    });
    for (size_t i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(controls[order[i - 1]].w, controls[order[i]].w);
}

bool FocusFirstField(QWidget* container) {
    if (container == nullptr) return false;
    QWidget* window = container->window();
    // The window's focus chain holds the Tab order; its first stop inside the container wins.
    QWidget* w = window;
    for (int steps = 0; steps < 10000; ++steps) {
        w = w->nextInFocusChain();
        if (w == window) break;
        if (container->isAncestorOf(w) && TakesTab(w) && w->isVisibleTo(window) && w->isEnabled() &&
            w->focusProxy() == nullptr) {
            w->setFocus(Qt::TabFocusReason);
            return true;
        }
    }
    return false;
}

}  // namespace kd::ui
