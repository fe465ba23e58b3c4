// The client's messages as desktop notifications (org.freedesktop.Notifications on the session
// bus), for a session without a notification area to show balloons in. Without a session bus or
// a notification service the message goes to the log, so that nothing said is lost.
#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <vector>

class QDBusPendingCallWatcher;

namespace kd::client {

class DesktopNotifier : public QObject {
    Q_OBJECT
  public:
    explicit DesktopNotifier(QObject* parent = nullptr);

    // Shows the message; an error offers to open the settings. On the GUI thread.
    void Show(const QString& title, const QString& text, bool error);

  signals:
    // The user chose the notification's action.
    void settingsRequested();

  private slots:
    void OnActionInvoked(uint id, const QString& action);
    void OnClosed(uint id, uint reason);

  private:
    struct Message {
        QString title, text;
        bool error = false;
    };
    enum class Service { Unknown, Asking, Known };
    void AskCapabilities();
    void OnCapabilities(QDBusPendingCallWatcher* call);
    void SendNext();
    void Send(const Message& message);
    static void LogUnshown(const Message& message, const QString& why);

    Service service_ = Service::Unknown;
    QStringList capabilities_;
    std::vector<Message> waiting_;  // while the capabilities are asked or a call is out
    bool sending_ = false;
    QSet<uint> withAction_;  // shown notifications whose action opens the settings
    uint lastId_ = 0;        // replaced by the next message, as a balloon is
    bool signalsConnected_ = false;
};

}  // namespace kd::client
