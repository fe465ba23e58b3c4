#include "client/app/display.h"

#include <QMetaObject>

#include <chrono>

#include "client/app/client_state.h"
#include "client/app/gui_call.h"
#include "client/spool/job_list.h"
#include "client/ui/destination_dialog.h"
#include "common/cpp/log.h"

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

int TrayDisplay::AskDestination(DestinationQuestion& question) {
    TrayWindow* tray = tray_.data();
    kd::spool::JobList* list = kd::spool::ProcessJobList();
    if (tray == nullptr || list == nullptr) return -1;
    kd::spool::SpoolJob job;
    bool found = false;
    for (size_t i = 0, n = list->Count(); i < n && !found; ++i)
        found = list->Get(i, job) && job.jobFile == question.jobFile;
    if (!found) {
        LogPrintf("destination dialog: job %s is not listed", question.jobFile.c_str());
        return -1;
    }
    // The question may wait long for the GUI thread (another window's loop may hold it); only the
    // client's end gives up on it, and a question withdrawn then was never shown.
    const uint32_t r = CallOnGuiThread(
        tray,
        [&question, list, &job]() -> uint32_t {
            if (State().ending.load()) return 0;
            return static_cast<uint32_t>(
                kd::ui::RunDestinationDialog(nullptr, question, *list, job) + 1);
        },
        std::chrono::hours(24), &State().ending);
    return r == 0 ? -1 : static_cast<int>(r) - 1;
}

}  // namespace kd::client
