// The client's one top-level window: the notification icon with its menu, the receiver of the
// requests of other processes, the one-second timer, and, when the user asks for it, the
// settings window "Einstellungen für ZORV-Client".
#pragma once

#include <QIcon>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <memory>

#include "client/app/bridge_poll.h"
#include "client/app/client_state.h"
#include "client/protocol/transmit.h"
#include "platform/ipc/ipc.h"

class QDBusServiceWatcher;
class QLineEdit;
class QMenu;
class QSessionManager;

namespace kd::ui {
class SettingsWindow;
}

namespace kd::client {

class DesktopNotifier;

class TrayWindow : public QWidget {
    Q_OBJECT
  public:
    // `transmit` carries out the callbacks the window starts and its server tests; `bridge`
    // picks up the providers' requests on the window's timer.
    TrayWindow(const Transmitter& transmit, BridgePoller& bridge);
    ~TrayWindow() override;

    // Creation: icons, the endpoint of the window class, the notification icon, the timer. Without
    // a notification area the client runs on without the icon, shows its messages as desktop
    // notifications and shows the icon once an area appears. False after logging why when the
    // endpoint cannot be opened; the client then ends.
    bool Create();

    // The display surface, on the GUI thread.
    void SetStatusField(const QString& text);
    void SetTooltip(const QString& text);
    void ShowBalloon(const QString& title, const QString& text, bool error);
    void SetIconState(int state);

    // Takes no more requests from other processes: the endpoint goes and its thread is joined.
    // No toolkit call: it also runs while the toolkit itself ends the process.
    void StopServing();

    // Runs a menu or window command (1026 to 1031).
    void RunCommand(int id);
    // Shows the settings window and brings it to the front.
    void OpenSettings();

    // For tests and the screenshot: what the window shows.
    QString statusText() const;
    QString tooltip() const;
    int iconState() const { return iconState_; }
    int balloonCount() const { return balloons_; }
    bool iconShown() const { return iconShown_; }
    QMenu* menu() const { return menu_; }
    // Brings the menu up to date as a right click does (the items are made on the first call).
    void BuildMenu();

  signals:
    void balloonShown(const QString& title, const QString& text, bool error);

  protected:
    void closeEvent(QCloseEvent* event) override;

  private slots:
    void OnStatusNotifierHost();

  private:
    // Shows the icon when a notification area is there (true), or says false.
    bool ShowIconWhenAvailable();
    // Watches for a notification area to appear: the bus name of a status notifier host's
    // watcher, and a look at the display now and then.
    void WatchForNotificationArea();
    void OnTimer();
    void OnActivated(QSystemTrayIcon::ActivationReason reason);
    void OnCommitData(QSessionManager& manager);
    void Dial();
    void FaxAdministration();
    void Quit();
    // Copy-data from another process, answered on the GUI thread; 0 when that does not take it
    // up in time, and then the request is dropped, never started later.
    uint32_t CopyDataFromServerThread(uint32_t dataKind, const std::string& payload);
    uint32_t HandleMessage(const kd::ipc::Message& message);

    const Transmitter transmit_;
    BridgePoller& bridge_;
    QIcon icons_[3];  // idle, connected, error
    QSystemTrayIcon* tray_ = nullptr;
    bool iconShown_ = false;
    DesktopNotifier* notifier_ = nullptr;  // the messages while there is no icon
    QDBusServiceWatcher* sniWatch_ = nullptr;
    QTimer trayLook_;
    QMenu* menu_ = nullptr;
    kd::ui::SettingsWindow* settings_ = nullptr;
    QTimer timer_;
    ShutdownGuard guard_;
    std::unique_ptr<kd::ipc::Server> server_;
    std::atomic<bool> closing_{false};
    int iconState_ = 0;
    int balloons_ = 0;
};

}  // namespace kd::client
