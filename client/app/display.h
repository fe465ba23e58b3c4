// The display operations' surface in the running client: the tray window, reached from any
// thread through queued calls.
#pragma once

#include <QPointer>

#include "client/app/tray.h"
#include "common/cpp/display.h"

namespace kd::client {

class TrayDisplay : public DisplaySurface {
  public:
    explicit TrayDisplay(TrayWindow* tray) : tray_(tray) {}
    void SetStatusField(const std::string& text) override;
    void SetTooltip(const std::string& text) override;
    void ShowBalloon(const std::string& title, const std::string& text, bool error) override;
    void SetIcon(int state) override;
    // The destination dialog on the GUI thread; the calling thread (the send scheduler's) waits
    // for the user. -1 when the dialog cannot be shown or the client ends meanwhile.
    int AskDestination(DestinationQuestion& question) override;

  private:
    // Calls `fn` on the window's thread: at once when already there, queued otherwise.
    template <class Fn>
    void OnGui(Fn fn);
    QPointer<TrayWindow> tray_;
};

}  // namespace kd::client
