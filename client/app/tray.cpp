#include "client/app/tray.h"

#include "client/app/bridge_poll.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QMenu>
#include <QSessionManager>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "client/app/app_icons.h"
#include "client/app/desktop_notice.h"
#include "client/app/fax_service_path.h"
#include "client/app/gui_call.h"
#include "client/app/instance.h"
#include "client/app/server_test_window.h"
#include "client/protocol/protocol_state.h"
#include "client/ui/ask_number.h"
#include "client/ui/settings_rules.h"
#include "client/ui/settings_window.h"
#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"
#include "contacts/lib/contacts_api.h"
#include "net/ssdp/ssdp.h"
#include "toolkit/message_box.h"

namespace kd::client {
namespace {

// How long a copy-data sender is kept waiting for the GUI thread before it is told 0.
constexpr auto kCopyDataAnswer = std::chrono::seconds(5);
// A notification area may come after the client: a panel started later in the session, or a
// desktop extension loaded after login. A host of status notifier items announces itself on the
// session bus; an XEmbed tray only on the display, where the toolkit offers nothing to watch, so
// the client looks again now and then, soon at first and then seldom.
const char kStatusNotifierWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr int kTrayLookFirstMs = 1000;
constexpr int kTrayLookMaxMs = 10000;

const char kBusyText[] =
    "Eine Serververbindung ist gerade aktiv.  \nBitte warten Sie einen Moment.  ";
const char kNotRunningText[] = "Das Programm ZORV-Client ist nicht gestartet  ";
const char kQuitQuestion[] =
    "Sind Sie sicher? Wenn Sie das Programm beenden,\nkönnen Sie Fax und Telefonie "
    "nicht mehr   \nverwenden.";

// One line per discovered server for the settings window: the chosen one first.
std::vector<std::string> DiscoveredServerLines() {
    const kd::ssdp::Choice choice = kd::ssdp::ChooseServer();
    std::vector<std::string> lines;
    for (const kd::ssdp::Device& d : kd::ssdp::Devices()) {
        char text[64];
        const bool chosen = choice.found && d.usn == choice.device.usn;
        std::string line = std::string(AddressText(text, sizeof text, d.address)) +
                           ((d.state & 1u) != 0 ? "  verfügbar" : "  nicht verfügbar") +
                           (chosen ? ", wird ohne Servernamen verwendet" : "");
        if (chosen)
            lines.insert(lines.begin(), line);
        else
            lines.push_back(line);
    }
    return lines;
}

kd::ui::SettingsEnvironment SettingsEnvironmentOfClient(const Transmitter& transmit) {
    kd::ui::SettingsEnvironment env;
    env.printerDriverPresent = [] { return State().printerDriverPresent.load(); };
    env.faxProviderInstalled = [] { return State().faxProviderInstalled.load(); };
    env.tapiProviderInstalled = [] { return State().tapiProviderInstalled.load(); };
    env.administrator = [] { return kd::ui::IsMachineAdministrator(); };
    env.testServer = [transmit](QWidget* owner) { return TestServer(transmit, owner); };
    env.discoveredServers = [] { return DiscoveredServerLines(); };
    env.discoveredChoice = [] {
        kd::ssdp::Choice c = kd::ssdp::ChooseServer();
        char text[64];
        return c.found ? std::string(AddressText(text, sizeof text, c.device.address))
                       : std::string();
    };
    env.version[0] = kVersionMajor;
    env.version[1] = kVersionMinor;
    env.version[2] = kVersionPatch;
    return env;
}

}  // namespace

TrayWindow::TrayWindow(const Transmitter& transmit, BridgePoller& bridge)
    : transmit_(transmit), bridge_(bridge), guard_(&SetShutdownBlockReason) {
    setWindowTitle(QString::fromUtf8("Einstellungen für ZORV-Client"));
    setObjectName("hv_sprov_class");
    // The window shows as the settings window; its pages carry the status line the display
    // operations fill.
    settings_ = new kd::ui::SettingsWindow(SettingsEnvironmentOfClient(transmit_), this);
    // An icon object exists from the start so the display operations always have a tooltip to
    // set; the one shown is made when a notification area is there, and takes the tooltip over.
    tray_ = new QSystemTrayIcon(this);
    for (int state = -1; state <= 1; ++state) icons_[state + 1] = TrayStateIcon(state);
    tray_->setIcon(icons_[1]);
    menu_ = new QMenu(this);
    menu_->setObjectName("trayMenu");
    connect(menu_, &QMenu::aboutToShow, this, &TrayWindow::BuildMenu);
    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, &TrayWindow::OnTimer);
    notifier_ = new DesktopNotifier(this);
    connect(notifier_, &DesktopNotifier::settingsRequested, this, &TrayWindow::OpenSettings);
    trayLook_.setSingleShot(true);
    connect(&trayLook_, &QTimer::timeout, this, [this] {
        if (ShowIconWhenAvailable()) return;
        trayLook_.start(std::min(trayLook_.interval() * 2, kTrayLookMaxMs));
    });
}

TrayWindow::~TrayWindow() {
    StopServing();
    timer_.stop();
    if (tray_) tray_->hide();
}

void TrayWindow::StopServing() {
    closing_ = true;
    server_.reset();  // joins the endpoint's thread before the window it calls into goes
}

bool TrayWindow::Create() {
    // The window class: the endpoint other processes post to. Another live endpoint cannot be
    // here (the session lock is ours), so a failure means the runtime folder is unusable.
    server_ = kd::ipc::Server::Start(
        kd::ipc::kClientWindowClass, [this](const kd::ipc::Message& m) { return HandleMessage(m); },
        [](const std::string& line) { LogPrintf("%s", line.c_str()); });
    if (!server_) {
        LogSystemError("error: can't open the endpoint socket hv_sprov_class:",
                       static_cast<uint32_t>(errno));
        return false;
    }
    // Copy-data and "WM_OPEN_SPCFG" need no message filter opened for them: the endpoint is a
    // socket of mode 0600 and serves only peers of this user.

    if (!ShowIconWhenAvailable()) {
        // No tray host on this display: the client runs on, its messages become desktop
        // notifications, and the icon comes when a host does.
        LogPrintf(
            "no notification area on this display (no StatusNotifierItem or XEmbed tray host): "
            "running without an icon, messages go to desktop notifications");
        WatchForNotificationArea();
    }

    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (app) {
        connect(app, &QGuiApplication::commitDataRequest, this, &TrayWindow::OnCommitData,
                Qt::DirectConnection);
    }
    timer_.start();
    return true;
}

bool TrayWindow::ShowIconWhenAvailable() {
    if (iconShown_) return true;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
    // A new icon object: the toolkit chooses between a status notifier item and an XEmbed icon
    // when the object is made, and the host that is there now may be of the other kind.
    auto* icon = new QSystemTrayIcon(this);
    icon->setIcon(icons_[iconState_ + 1]);
    icon->setToolTip(tray_ && !tray_->toolTip().isEmpty() ? tray_->toolTip()
                                                          : QString::fromUtf8("ZORV-Client 3.0"));
    delete tray_;
    tray_ = icon;
    BuildMenu();
    tray_->setContextMenu(menu_);
    connect(tray_, &QSystemTrayIcon::activated, this, &TrayWindow::OnActivated);
    tray_->show();
    iconShown_ = true;
    trayLook_.stop();
    if (sniWatch_) sniWatch_->deleteLater();  // may be the sender of this very call
    sniWatch_ = nullptr;
    if (timer_.isActive()) LogPrintf("a notification area appeared: the icon is shown");
    return true;
}

void TrayWindow::WatchForNotificationArea() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        sniWatch_ = new QDBusServiceWatcher(kStatusNotifierWatcher, bus,
                                            QDBusServiceWatcher::WatchForRegistration, this);
        connect(sniWatch_, &QDBusServiceWatcher::serviceRegistered, this,
                [this] { ShowIconWhenAvailable(); });
        // The watcher's name comes first, its host registers a moment later.
        bus.connect(kStatusNotifierWatcher, "/StatusNotifierWatcher", kStatusNotifierWatcher,
                    "StatusNotifierHostRegistered", this, SLOT(OnStatusNotifierHost()));
    }
    trayLook_.start(kTrayLookFirstMs);
}

void TrayWindow::OnStatusNotifierHost() {
    ShowIconWhenAvailable();
}

// ---- Display surface ----------------------------------------------------------------------------

void TrayWindow::SetStatusField(const QString& text) {
    settings_->SetStatusText(text);
}

void TrayWindow::SetTooltip(const QString& text) {
    if (tray_) tray_->setToolTip(text);
}

void TrayWindow::ShowBalloon(const QString& title, const QString& text, bool error) {
    ++balloons_;
    // The host may have gone since the icon came (a panel that ended): a balloon would reach
    // nobody then.
    if (iconShown_ && QSystemTrayIcon::isSystemTrayAvailable())
        tray_->showMessage(title, text,
                           error ? QSystemTrayIcon::Critical : QSystemTrayIcon::Information);
    else
        notifier_->Show(title, text, error);
    emit balloonShown(title, text, error);
}

void TrayWindow::SetIconState(int state) {
    iconState_ = state < 0 ? -1 : state > 0 ? 1 : 0;
    if (tray_) tray_->setIcon(icons_[iconState_ + 1]);
}

QString TrayWindow::statusText() const {
    return settings_->statusText();
}

QString TrayWindow::tooltip() const {
    return tray_ ? tray_->toolTip() : QString();
}

// ---- Menu and commands --------------------------------------------------------------------------

void TrayWindow::BuildMenu() {
    // The items are made once; every opening only refreshes which of them can be chosen, since
    // what is installed may have changed meanwhile. Making them again on each opening would
    // leave one more settings submenu behind every time (a submenu belongs to its parent menu,
    // not to the action that shows it).
    const ClientState& st = State();
    if (menu_->actions().isEmpty()) {
        auto add = [this](QMenu* m, const char* text, int id, MenuImage image) {
            QAction* a = m->addAction(MenuImageIcon(image), QString::fromUtf8(text));
            a->setObjectName(QString("command%1").arg(id));
            connect(a, &QAction::triggered, this, [this, id] { RunCommand(id); });
            return a;
        };
        add(menu_, "Faxverwaltung", kCmdFaxAdmin, MenuImage::FaxAdmin);
        add(menu_, "Telefonnummer wählen", kCmdDial, MenuImage::Dial);
        add(menu_, "Kontakte anzeigen", kCmdShowContacts, MenuImage::Contacts);
        QMenu* settings =
            menu_->addMenu(MenuImageIcon(MenuImage::Settings), QString::fromUtf8("Einstellungen"));
        settings->setObjectName("settingsMenu");
        add(settings, "Allgemein", kCmdOpenSettings, MenuImage::None);
        add(settings, "Kontakte", kCmdContactsConfig, MenuImage::None);
        menu_->addSeparator();
        add(menu_, "Programm beenden", kCmdQuit, MenuImage::Quit);
    }
    auto enable = [this](int id, bool on) {
        if (auto* a = menu_->findChild<QAction*>(QString("command%1").arg(id))) a->setEnabled(on);
    };
    // Without the printer driver only FaxCfgApp can stand in: there is no fax console here.
    enable(kCmdFaxAdmin, st.printerDriverPresent || FaxConsoleConfigured());
    enable(kCmdDial, st.tapiProviderInstalled);
}

void TrayWindow::RunCommand(int id) {
    switch (id) {
        case kCmdFaxAdmin:
            FaxAdministration();
            break;
        case kCmdOpenSettings:
            OpenSettings();
            break;
        case kCmdDial:
            Dial();
            break;
        case kCmdContactsConfig:
            OpenContactsConfig(this);
            break;
        case kCmdShowContacts:
            OpenContactsWindow(nullptr, nullptr);
            break;
        case kCmdQuit:
            Quit();
            break;
        default:
            break;
    }
}

void TrayWindow::OpenSettings() {
    settings_->Open();
}

void TrayWindow::FaxAdministration() {
    if (State().printerDriverPresent) {
        RespawnProcess("/spool");
        return;
    }
    char app[260];
    if (RegGetString("FaxCfgApp", app, sizeof app) && app[0]) {
        // A program with its arguments, as an administrator writes it for a shell; split the same
        // way and started directly, so nothing in it is run as shell code.
        std::vector<std::string> argv;
        std::string why;
        if (!SplitShellWords(app, argv, &why))
            LogPrintf("FaxCfgApp <%s> not started: %s", app, why.c_str());
        else if (!StartProgram(argv))
            LogSystemError(StrFormat("FaxCfgApp <%s> not started:", argv[0].c_str()).c_str(),
                           static_cast<uint32_t>(errno));
        return;
    }
    // The fax service's own queue viewer arrives with the local fax service.
    LogPrintf("fax administration: not available in this build");
}

void TrayWindow::Dial() {
    char number[256] = {};
    RegGetString("MRUPhone", number, sizeof number);
    if (AskNumber("Anruf ausführen", nullptr, number, sizeof number) != 1) return;
    RegSetString(true, "MRUPhone", number);
    // The request goes to the window of the class, which is normally this very window: then it
    // is handled here directly, as a message sent to one's own window is.
    uint32_t reply = 0;
    if (server_) {
        reply = StartCallbackRequest(transmit_, 2, std::string(number, std::strlen(number) + 1));
    } else if (!kd::ipc::SendCopyData(kd::ipc::kClientWindowClass, 2, number,
                                      std::strlen(number) + 1, &reply)) {
        ShowMessageBox(nullptr, kNotRunningText, "ZORV-Client Fehler", BoxOk | BoxIconError);
        return;
    }
    if (reply == 0) ShowMessageBox(nullptr, kBusyText, "ZORV-Client Fehler", BoxOk | BoxIconError);
}

void TrayWindow::Quit() {
    if (ShowMessageBox(nullptr, kQuitQuestion, "ZORV-Client beenden",
                       BoxOkCancel | BoxIconQuestion) != BoxResultOk)
        return;
    // exit, not quit: quit asks every window to close, and this one only hides.
    QCoreApplication::exit(0);
}

void TrayWindow::OnActivated(QSystemTrayIcon::ActivationReason reason) {
    // The right button opens the context menu through the tray itself.
    if (reason == QSystemTrayIcon::DoubleClick) RunCommand(kCmdFaxAdmin);
}

void TrayWindow::closeEvent(QCloseEvent* event) {
    // The close box only hides the settings; the client keeps running in the tray.
    event->ignore();
    hide();
}

// ---- Timer and session end ----------------------------------------------------------------------

void TrayWindow::OnTimer() {
    ClientState& st = State();
    // No new provider requests while a session end is pending.
    if (st.shutdownPending.load() == 0 && !st.ending.load()) bridge_.Tick();
    // Four quiet seconds after a refused session end: quit, so the next attempt succeeds.
    if (guard_.Tick(ActiveConnections())) QCoreApplication::exit(0);
}

void TrayWindow::OnCommitData(QSessionManager& manager) {
    if (guard_.QueryEndSession(ActiveConnections())) return;
    if (manager.allowsInteraction()) manager.cancel();
}

// ---- Messages from other processes --------------------------------------------------------------

uint32_t TrayWindow::HandleMessage(const kd::ipc::Message& m) {
    if (IsBridgeAnnouncement(m)) return bridge_.Announce(m);
    switch (m.kind) {
        case kd::ipc::MessageKind::Command: {
            int id = static_cast<int>(m.argument);
            QMetaObject::invokeMethod(
                this, [this, id] { RunCommand(id); }, Qt::QueuedConnection);
            return 0;
        }
        case kd::ipc::MessageKind::Registered:
            if (m.payload == kOpenConfigMessage)
                QMetaObject::invokeMethod(
                    this, [this] { OpenSettings(); }, Qt::QueuedConnection);
            return 0;
        case kd::ipc::MessageKind::Destroy:
            QMetaObject::invokeMethod(
                this, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
            return 0;
        case kd::ipc::MessageKind::CopyData:
            return CopyDataFromServerThread(m.argument, m.payload);
        case kd::ipc::MessageKind::Reply:
            return 0;
    }
    return 0;
}

uint32_t TrayWindow::CopyDataFromServerThread(uint32_t dataKind, const std::string& payload) {
    return CallOnGuiThread(
        this,
        [this, dataKind, payload] { return StartCallbackRequest(transmit_, dataKind, payload); },
        kCopyDataAnswer, &closing_);
}

}  // namespace kd::client
