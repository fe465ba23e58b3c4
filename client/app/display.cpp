#include "client/app/display.h"

#include <QMetaObject>

namespace kd::client {

template <class Fn>
void TrayDisplay::OnGui(Fn fn) {
    TrayWindow* tray = tray_.data();
    if (!tray) return;
    // Transfer threads report too; widgets live on the GUI thread only. The texts travel by
    // value, the caller's buffer may be gone when the call runs.
    QMetaObject::invokeMethod(
        tray, [tray, fn] { fn(tray); }, Qt::AutoConnection);
}

void TrayDisplay::SetStatusField(const std::string& text) {
    QString t = QString::fromStdString(text);
    OnGui([t](TrayWindow* w) { w->SetStatusField(t); });
}

void TrayDisplay::SetTooltip(const std::string& text) {
    QString t = QString::fromStdString(text);
    OnGui([t](TrayWindow* w) { w->SetTooltip(t); });
}

void TrayDisplay::ShowBalloon(const std::string& title, const std::string& text, bool error) {
    QString ti = QString::fromStdString(title), t = QString::fromStdString(text);
    OnGui([ti, t, error](TrayWindow* w) { w->ShowBalloon(ti, t, error); });
}

void TrayDisplay::SetIcon(int state) {
    OnGui([state](TrayWindow* w) { w->SetIconState(state); });
}

}  // namespace kd::client
