#include "client/app/tray.h"

#include "client/app/bridge_poll.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QMenu>
#include <QSessionManager>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "client/app/app_icons.h"
#include "client/app/fax_service_path.h"
#include "client/app/instance.h"
#include "client/protocol/protocol_state.h"
#include "client/ui/ask_number.h"
#include "client/ui/message_box.h"
#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "common/cpp/sysutil.h"

namespace kd::client {
namespace {

// How long a copy-data sender is kept waiting for the GUI thread before it is told 0.
constexpr auto kCopyDataAnswer = std::chrono::seconds(5);
// A tray host started together with the session may come up a little after the client.
constexpr int kTrayWaitSteps = 50;
constexpr auto kTrayWaitStep = std::chrono::milliseconds(200);

const char kBusyText[] =
    "Eine Serververbindung ist gerade aktiv.  \nBitte warten Sie einen Moment.  ";
const char kNotRunningText[] = "Das Programm ZORV-Client ist nicht gestartet  ";
const char kQuitQuestion[] =
    "Sind Sie sicher? Wenn Sie das Programm beenden,\nkönnen Sie die Fax- und TAPI-Funktionen "
    "nicht "
    "mehr   \nverwenden.";

}  // namespace

TrayWindow::TrayWindow() : guard_(&SetShutdownBlockReason) {
    setWindowTitle(QString::fromUtf8("Einstellungen für ZORV-Client"));
    setObjectName("hv_sprov_class");
    // The pages of the settings window arrive with the settings windows; until then the window
    // holds the server page's status line, which the display operations fill.
    auto* layout = new QVBoxLayout(this);
    auto* server = new QGroupBox(QString::fromUtf8("Server"), this);
    auto* form = new QFormLayout(server);
    status_ = new QLineEdit(server);
    status_->setObjectName("statusField");
    status_->setReadOnly(true);
    form->addRow(QString::fromUtf8("Letzter Status:"), status_);
    layout->addWidget(server);
    layout->addStretch(1);
    resize(396, 514);
    // The icon object exists from the start so the display operations always have a tooltip to
    // set; it appears in the tray when Create() shows it.
    tray_ = new QSystemTrayIcon(this);
    for (int state = -1; state <= 1; ++state) icons_[state + 1] = TrayStateIcon(state);
    tray_->setIcon(icons_[1]);
    menu_ = new QMenu(this);
    menu_->setObjectName("trayMenu");
    connect(menu_, &QMenu::aboutToShow, this, &TrayWindow::BuildMenu);
    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, &TrayWindow::OnTimer);
}

TrayWindow::~TrayWindow() {
    closing_ = true;
    server_.reset();  // joins the endpoint's thread before the window it calls into goes
    timer_.stop();
    if (tray_) tray_->hide();
}

bool TrayWindow::Create() {
    // The window class: the endpoint other processes post to. Another live endpoint cannot be
    // here (the session lock is ours), so a failure means the runtime folder is unusable.
    server_ = kd::ipc::Server::Start(
        kd::ipc::kClientWindowClass, [this](const kd::ipc::Message& m) { return HandleMessage(m); },
        [](const std::string& line) { LogPrintf("%s", line.c_str()); });
    if (!server_) {
        LogPrintf("error: can't register window class");
        return false;
    }
    // Copy-data and "WM_OPEN_SPCFG" need no message filter opened for them: the endpoint is a
    // socket of mode 0600 and serves only peers of this user.

    for (int i = 0; i < kTrayWaitSteps && !QSystemTrayIcon::isSystemTrayAvailable(); ++i) {
        QApplication::processEvents();
        std::this_thread::sleep_for(kTrayWaitStep);
    }
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // No tray host on this display: the icon cannot be added.
        LogPrintf("error: Shell_NotifyIcon failed (%08x)", static_cast<unsigned>(ENODEV));
        server_.reset();
        return false;
    }
    tray_->setIcon(icons_[iconState_ + 1]);
    tray_->setToolTip(QString::fromUtf8("ZORV-Client 3.0"));
    BuildMenu();
    tray_->setContextMenu(menu_);
    connect(tray_, &QSystemTrayIcon::activated, this, &TrayWindow::OnActivated);
    tray_->show();

    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (app) {
        connect(app, &QGuiApplication::commitDataRequest, this, &TrayWindow::OnCommitData,
                Qt::DirectConnection);
    }
    timer_.start();
    return true;
}

// ---- Display surface ----------------------------------------------------------------------------

void TrayWindow::SetStatusField(const QString& text) {
    status_->setText(text);
}

void TrayWindow::SetTooltip(const QString& text) {
    if (tray_) tray_->setToolTip(text);
}

void TrayWindow::ShowBalloon(const QString& title, const QString& text, bool error) {
    ++balloons_;
    if (tray_)
        tray_->showMessage(title, text,
                           error ? QSystemTrayIcon::Critical : QSystemTrayIcon::Information);
    emit balloonShown(title, text, error);
}

void TrayWindow::SetIconState(int state) {
    iconState_ = state < 0 ? -1 : state > 0 ? 1 : 0;
    if (tray_) tray_->setIcon(icons_[iconState_ + 1]);
}

QString TrayWindow::statusText() const {
    return status_->text();
}

QString TrayWindow::tooltip() const {
    return tray_ ? tray_->toolTip() : QString();
}

// ---- Menu and commands --------------------------------------------------------------------------

void TrayWindow::BuildMenu() {
    // Built again on every opening: what is installed may have changed meanwhile.
    menu_->clear();
    const ClientState& st = State();
    auto add = [this](QMenu* m, const char* text, int id, MenuImage image, bool enabled) {
        QAction* a = m->addAction(MenuImageIcon(image), QString::fromUtf8(text));
        a->setObjectName(QString("command%1").arg(id));
        a->setEnabled(enabled);
        connect(a, &QAction::triggered, this, [this, id] { RunCommand(id); });
        return a;
    };
    // Without the printer driver only FaxCfgApp can stand in: there is no fax console here.
    add(menu_, "Faxverwaltung", kCmdFaxAdmin, MenuImage::FaxAdmin,
        st.printerDriverPresent || FaxConsoleConfigured());
    add(menu_, "Telefonnummer wählen", kCmdDial, MenuImage::Dial, st.tapiProviderInstalled);
    add(menu_, "Kontakte anzeigen", kCmdShowContacts, MenuImage::Contacts, true);
    QMenu* settings =
        menu_->addMenu(MenuImageIcon(MenuImage::Settings), QString::fromUtf8("Einstellungen"));
    settings->setObjectName("settingsMenu");
    add(settings, "Allgemein", kCmdOpenSettings, MenuImage::None, true);
    add(settings, "Kontakte", kCmdContactsConfig, MenuImage::None, true);
    menu_->addSeparator();
    add(menu_, "Programm beenden", kCmdQuit, MenuImage::Quit, true);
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
        case kCmdShowContacts:
            // The contacts library is not part of this build yet.
            LogPrintf("contacts: not available in this build");
            break;
        case kCmdQuit:
            Quit();
            break;
        default:
            break;
    }
}

void TrayWindow::OpenSettings() {
    // The pages load the settings and the configured server name once they exist.
    show();
    raise();
    activateWindow();
}

void TrayWindow::FaxAdministration() {
    if (State().printerDriverPresent) {
        RespawnProcess("/spool");
        return;
    }
    char app[260];
    if (RegGetString("FaxCfgApp", app, sizeof app) && app[0]) {
        if (!QDesktopServices::openUrl(QUrl::fromUserInput(QString::fromUtf8(app))))
            LogPrintf("can't open FaxCfgApp %s", app);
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
        reply = StartCallbackRequest(2, std::string(number, std::strlen(number) + 1));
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
    if (st.shutdownPending.load() == 0) ClientBridge().Tick();
    // Four quiet seconds after a refused session end: quit, so the next attempt succeeds.
    if (guard_.Tick(ActiveConnections())) QCoreApplication::exit(0);
}

void TrayWindow::OnCommitData(QSessionManager& manager) {
    if (guard_.QueryEndSession(ActiveConnections())) return;
    if (manager.allowsInteraction()) manager.cancel();
}

// ---- Messages from other processes --------------------------------------------------------------

uint32_t TrayWindow::HandleMessage(const kd::ipc::Message& m) {
    if (IsBridgeAnnouncement(m)) return ClientBridge().Announce(m);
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
    auto answer = std::make_shared<std::promise<uint32_t>>();
    std::future<uint32_t> result = answer->get_future();
    QMetaObject::invokeMethod(
        this,
        [answer, dataKind, payload] { answer->set_value(StartCallbackRequest(dataKind, payload)); },
        Qt::QueuedConnection);
    auto deadline = std::chrono::steady_clock::now() + kCopyDataAnswer;
    while (std::chrono::steady_clock::now() < deadline && !closing_) {
        if (result.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready)
            return result.get();
    }
    return 0;
}

}  // namespace kd::client
