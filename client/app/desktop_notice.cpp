#include "client/app/desktop_notice.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include "common/cpp/log.h"

namespace kd::client {
namespace {

const char kService[] = "org.freedesktop.Notifications";
const char kPath[] = "/org/freedesktop/Notifications";
const char kInterface[] = "org.freedesktop.Notifications";
// The desktop entry and icon the launcher knows the client by.
const char kDesktopEntry[] = "keldora-zorvclient";
const char kSettingsAction[] = "default";
// Messages held while the service is asked what it can do; more are logged instead.
constexpr size_t kMaxWaiting = 16;
// A notification service answers at once; one that hangs must not keep messages forever.
constexpr int kCallTimeoutMs = 10000;

}  // namespace

DesktopNotifier::DesktopNotifier(QObject* parent) : QObject(parent) {}

void DesktopNotifier::Show(const QString& title, const QString& text, bool error) {
    const Message message{title, text, error};
    if (!QDBusConnection::sessionBus().isConnected()) {
        LogUnshown(message, QStringLiteral("no session bus"));
        return;
    }
    if (waiting_.size() >= kMaxWaiting) {
        LogUnshown(message, QStringLiteral("the notification service does not answer yet"));
        return;
    }
    waiting_.push_back(message);
    if (service_ == Service::Unknown)
        AskCapabilities();
    else if (service_ == Service::Known && !sending_)
        SendNext();
}

void DesktopNotifier::AskCapabilities() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!signalsConnected_) {
        // From whichever process owns the name; the ids tell our notifications apart.
        signalsConnected_ = bus.connect(QString(), kPath, kInterface, "ActionInvoked", this,
                                        SLOT(OnActionInvoked(uint, QString))) &&
                            bus.connect(QString(), kPath, kInterface, "NotificationClosed", this,
                                        SLOT(OnClosed(uint, uint)));
    }
    service_ = Service::Asking;
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities");
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, &DesktopNotifier::OnCapabilities);
}

void DesktopNotifier::OnCapabilities(QDBusPendingCallWatcher* call) {
    call->deleteLater();
    QDBusPendingReply<QStringList> reply = *call;
    std::vector<Message> waiting;
    waiting.swap(waiting_);
    if (reply.isError()) {
        // Asked again with the next message: a service may be started later in the session.
        service_ = Service::Unknown;
        const QString why = "no notification service: " + reply.error().message();
        for (const Message& m : waiting) LogUnshown(m, why);
        return;
    }
    service_ = Service::Known;
    capabilities_ = reply.value();
    waiting_.swap(waiting);
    SendNext();
}

void DesktopNotifier::SendNext() {
    if (waiting_.empty()) return;
    const Message message = waiting_.front();
    waiting_.erase(waiting_.begin());
    Send(message);
}

void DesktopNotifier::Send(const Message& message) {
    // One call at a time: each message replaces the one before, as a balloon does, and that
    // needs the id of the one before.
    sending_ = true;
    // A service that reads markup in the body would take "<127.0.0.1>" for a tag.
    const QString body =
        capabilities_.contains("body-markup") ? message.text.toHtmlEscaped() : message.text;
    QStringList actions;
    const bool withAction = message.error && capabilities_.contains("actions");
    if (withAction) actions << kSettingsAction << QString::fromUtf8("Einstellungen öffnen");
    QVariantMap hints;
    hints.insert("desktop-entry", QString(kDesktopEntry));
    hints.insert("urgency", QVariant::fromValue<uchar>(1));
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    call << QString::fromUtf8("ZORV-Client") << lastId_ << QString(kDesktopEntry) << message.title
         << body << actions << hints << -1;
    auto* watcher = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, message, withAction](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                sending_ = false;
                QDBusPendingReply<uint> reply = *w;
                if (reply.isError()) {
                    // The service went away: what waits is logged, and the next message asks
                    // anew.
                    service_ = Service::Unknown;
                    const QString why = "no notification service: " + reply.error().message();
                    LogUnshown(message, why);
                    for (const Message& m : waiting_) LogUnshown(m, why);
                    waiting_.clear();
                    return;
                }
                lastId_ = reply.value();
                if (withAction)
                    withAction_.insert(lastId_);
                else
                    withAction_.remove(lastId_);
                SendNext();
            });
}

void DesktopNotifier::OnActionInvoked(uint id, const QString& action) {
    if (action == kSettingsAction && withAction_.contains(id)) emit settingsRequested();
}

void DesktopNotifier::OnClosed(uint id, uint) {
    withAction_.remove(id);
    if (id == lastId_) lastId_ = 0;
}

void DesktopNotifier::LogUnshown(const Message& message, const QString& why) {
    LogPrintf("message not shown (%s): %s: %s", why.toUtf8().constData(),
              message.title.toUtf8().constData(), message.text.toUtf8().constData());
}

}  // namespace kd::client
