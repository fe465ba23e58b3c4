// The server page: the server and how to log on to it, the outside-line prefix, the multi-user
// switch, the last status, and the certificate the server was refused for.
#include <QCheckBox>
#include <QFontDatabase>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>

#include "client/protocol/protocol_state.h"
#include "client/ui/settings_rules.h"
#include "client/ui/settings_window.h"
#include "common/cpp/display.h"
#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"
#include "platform/registry/registry.h"
#include "toolkit/controls.h"
#include "toolkit/layout.h"
#include "toolkit/message_box.h"

namespace kd::ui {

namespace {

// The bit in ServerOptionBits that says the server offers integrated logon. Without it,
// OnIntegratedLogonClicked disables the check box.
constexpr uint32_t kOptionIntegratedLogon = 0x400;
// The value written to KXTPAuthType for integrated logon. SaveServerName writes 1 otherwise, and
// LoadServerPage tests only this bit.
constexpr uint32_t kAuthIntegrated = 2;
constexpr double kPageUnits = 33;  // 396 pixels
// The height of the certificate frame. LayoutServerPage places rows inside it down to an offset of
// 13.5 units, where the fingerprint and the pin button end.
constexpr double kCertGroupUnits = 14.2;
// Three servers and a line that counts the others.
constexpr double kDiscoveredGroupUnits = 5.6;
// ShowDiscoveredServers lists this many servers, then adds one line that counts the rest.
constexpr size_t kDiscoveredLines = 3;

// The grey hint of the integrated-logon user: empty means the user's Kerberos ticket.
QString TicketHint() {
    // getpwuid_r writes the entry's strings into buf. A lookup that needs more than 1024 bytes or
    // finds no entry leaves the name empty, and the hint then names no user.
    char buf[1024];
    struct passwd pw {};
    struct passwd* found = nullptr;
    QString name;
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
        name = QString::fromUtf8(found->pw_name);
    return name.isEmpty() ? QString::fromUtf8("Kerberos-Ticket")
                          : QString::fromUtf8("Kerberos-Ticket von %1").arg(name);
}

QString LocalTimeText(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    // Zero means no time is known, so the epoch is never shown as a date.
    if (seconds == 0 || localtime_r(&t, &tm) == nullptr) return QString::fromUtf8("unbekannt");
    char text[32];
    strftime(text, sizeof text, "%d.%m.%Y %H:%M", &tm);
    return QString::fromLatin1(text);
}

// "AB:CD:..." in lines of eight bytes, so the whole fingerprint can be compared at a glance.
QString FingerprintLines(const std::string& sha256) {
    QString out;
    const QStringList bytes = QString::fromStdString(sha256).split(':');
    for (int i = 0; i < bytes.size(); ++i) {
        // The separator before byte i is a line break when i is a multiple of eight, and a colon
        // otherwise. Byte 8 therefore starts the second line, and 32 bytes give four lines of
        // eight.
        if (i > 0) out += (i % 8 == 0) ? QChar('\n') : QChar(':');
        out += bytes[i];
    }
    return out;
}

const char kServerSilent[] =
    "Der angegebene Server reagiert nicht. Möglicherweise ist er \nzur Zeit nicht aktiv oder eine "
    "Netzwerkverbindung ist im Moment \nnicht möglich. \n\nWollen sie diesen Server trotzdem "
    "verwenden?";
const char kServerSilentIntegrated[] =
    "Der angegebene Server reagiert nicht. Möglicherweise ist er \nzur Zeit nicht aktiv, eine "
    "Netzwerkverbindung ist im Moment \nnicht möglich oder die von Ihnen gewählte integrierte "
    "\nAnmeldung (Kerberos) wird vom Server nicht unterstützt. \n\nWollen sie diesen Server "
    "trotzdem verwenden?";
// StrFormat fills the %s with the reason of the rejected certificate when SaveServerName asks
// whether to keep the server.
const char kServerCertificateQuestion[] =
    "%s. \nDie Angaben zum Zertifikat stehen in den Servereinstellungen. \n\nWollen sie diesen "
    "Server trotzdem verwenden?";
const char kChangedWarning[] =
    "Achtung: Das Zertifikat dieses Servers hat sich geändert und wird nicht angenommen. Das kann "
    "bedeuten, dass sich ein anderer Rechner als dieser Server ausgibt.";
// The arguments are host, subject, validity and fingerprint, in the order OnPinCertificate passes
// them; kPinChangedQuestion takes the same order.
const char kPinQuestion[] =
    "Wollen Sie dem Zertifikat des Servers <%s> künftig vertrauen?\n\nAusgestellt für: %s\n"
    "Gültig: %s\nSHA-256: %s\n\nVergleichen Sie den Fingerabdruck vorher mit dem, den Ihnen der "
    "Administrator des Servers nennt.";
const char kPinChangedQuestion[] =
    "Das Zertifikat des Servers <%s> hat sich geändert. Das kann bedeuten, dass sich ein anderer "
    "Rechner als dieser Server ausgibt und Ihre Faxe und Anrufe mitliest.\n\nAusgestellt für: "
    "%s\nGültig: %s\nSHA-256: %s\n\nVertrauen Sie dem neuen Zertifikat nur, wenn der "
    "Administrator des Servers den Wechsel bestätigt hat. Wollen Sie ihm künftig vertrauen?";
const char kPinAdminOnly[] =
    "Vertrauenswürdige Zertifikate sind für alle Benutzer hinterlegt; nur ein Administrator kann "
    "dieses Zertifikat hinzufügen.";

}  // namespace

void SettingsWindow::BuildServerPage(QWidget* page) {
    // Positions are in layout units. These first places are provisional: LayoutServerPage moves
    // the frames and the certificate rows depending on whether the multi-user switch shows.
    serverGroup_ = CreateGroupFrame(page, 0, "Servereinstellungen", 0.5, 0, kPageUnits - 1, 11.1);
    QLabel* serverLabel = CreateLabel(page, kServerNameLabel, "&Server:", 1.5, 1.7, 4, 1.8);
    serverName_ = CreateEdit(page, kServerNameEdit, "", 5.5, 1.7, 10, 1.8);
    serverLabel->setBuddy(serverName_);
    LimitTextBytes(serverName_, 127);
    integrated_ = CreateCheckBox(page, kIntegratedLogonCheck, "&Integrierte Anmeldung (Kerberos)",
                                 1.5, 3.7, 16, 1.8);
    QLabel* userLabel = CreateLabel(page, 0, "&Benutzer", 17.5, 1.7, 4.5, 1.8);
    user_ = CreateEdit(page, kUserEdit, "", 22.5, 1.7, 9, 1.8);
    LimitTextBytes(user_, 63);
    // The integrated-logon pair takes the same place as the plain pair, and ShowLogonEdits keeps
    // only one pair visible.
    iwaUser_ = CreateEdit(page, kIwaUserEdit, "", 22.5, 1.7, 9, 1.8);
    LimitTextBytes(iwaUser_, 63);
    iwaUser_->setPlaceholderText(TicketHint());
    QLabel* passwordLabel = CreateLabel(page, 0, "&Kennwort", 17.5, 3.7, 4.5, 1.8);
    password_ = CreatePasswordField(page, kPasswordEdit, "", 22.5, 3.7, 9, 1.8);
    LimitTextBytes(password_, 63);
    iwaPassword_ = CreatePasswordField(page, kIwaPasswordEdit, "", 22.5, 3.7, 9, 1.8);
    LimitTextBytes(iwaPassword_, 63);

    QLabel* prefixLabel = CreateLabel(page, 0, "Verwende &Wählpräfix", 1.5, 6, 9, 1.8);
    dialPrefix_ = CreateEdit(page, kDialPrefixEdit, "", 10.4, 6, 3.5, 1.8);
    LimitTextBytes(dialPrefix_, 127);
    QLabel* prefixMaxLabel =
        CreateLabel(page, 0, "für Telefonnummern &länger als", 14.2, 6, 12.5, 1.8);
    dialPrefixMax_ = CreateEdit(page, kDialPrefixMaxEdit, "|", 26.8, 6, 1.5, 1.8);
    // One digit or nothing. This matches LoadServerPage, which shows only stored values from 0 to
    // 9.
    dialPrefixMax_->setMaxLength(1);
    dialPrefixMax_->setValidator(
        new QRegularExpressionValidator(QRegularExpression("[0-9]?"), dialPrefixMax_));
    CreateLabel(page, 0, "Ziffern", 28.5, 6, 3.5, 1.8);
    multiUser_ = CreateCheckBox(
        page, kMultiUserCheck, " Client läuft in einer Mehrbenutzerumgebung (z. B. Terminalserver)",
        1.5, 8, 30, 2);

    statusGroup_ =
        CreateGroupFrame(page, kStatusGroupId, "Letzter Status", 0.5, 11, kPageUnits - 1, 7);
    status_ = CreatePlainText(page, kStatusTextId, "", 1.5, 12.6, kPageUnits - 3, 4);

    discoveredGroup_ = CreateGroupFrame(page, kDiscoveredGroupId, "Im Netzwerk gefundene Server",
                                        0.5, 18.2, kPageUnits - 1, kDiscoveredGroupUnits);
    discovered_ = CreatePlainText(page, kDiscoveredTextId, "", 1.5, 19.8, kPageUnits - 3, 3.6);
    discovered_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    // The certificate frame starts where the discovered-servers frame does; LayoutServerPage then
    // moves it below that frame.
    certGroup_ = CreateGroupFrame(page, kCertGroupId, "Serverzertifikat", 0.5, 18.2, kPageUnits - 1,
                                  kCertGroupUnits);
    certReason_ = CreatePlainText(page, kCertReasonId, "", 1.5, 19.8, kPageUnits - 3, 3.4);
    certCaptions_[0] = CreateLabel(page, 0, "Ausgestellt für:", 1.5, 23.2, 7, 1.6);
    certSubject_ = CreateLabel(page, kCertSubjectId, "", 8.5, 23.2, 23, 1.6);
    certCaptions_[1] = CreateLabel(page, 0, "Gültig:", 1.5, 24.8, 7, 1.6);
    certValidity_ = CreateLabel(page, kCertValidityId, "", 8.5, 24.8, 23, 1.6);
    certCaptions_[2] = CreateLabel(page, 0, "SHA-256:", 1.5, 26.4, 7, 1.6);
    certFingerprint_ = CreatePlainText(page, kCertFingerprintId, "", 8.5, 26.6, 13, 3.8);
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPixelSize(11);
    certFingerprint_->setFont(fixed);
    certFingerprint_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    pin_ = CreateButton(page, kCertPinButton, "Zertifikat &vertrauen ...", 21.5, 28.2, 10, 2);
    certSubject_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    // The label leads to the edit of the logon type that shows.
    prefixLabel->setBuddy(dialPrefix_);
    prefixMaxLabel->setBuddy(dialPrefixMax_);
    // The labels are kept so that ShowLogonEdits can point their mnemonics at whichever pair is
    // shown.
    userLabel_ = userLabel;
    passwordLabel_ = passwordLabel;

    connect(integrated_, &QCheckBox::clicked, this, &SettingsWindow::OnIntegratedLogonClicked);
    connect(pin_, &QPushButton::clicked, this, &SettingsWindow::OnPinCertificate);
    for (QLineEdit* e : {dialPrefix_, dialPrefixMax_})
        connect(e, &QLineEdit::textChanged, this, &SettingsWindow::UpdateDialPreview);
    HideCertificate();
}

void SettingsWindow::LayoutServerPage() {
    // The multi-user switch exists only with the fax provider; the frames close up without it.
    const bool withMultiUser = env_.faxProviderInstalled && env_.faxProviderInstalled();
    multiUser_->setVisible(withMultiUser);
    multiUser_->setEnabled(withMultiUser && env_.administrator && env_.administrator());
    auto place = [](QWidget* w, double x, double y, double wu, double hu, ControlShape shape) {
        PixelRect r = UnitRect(x, y, wu, hu, shape);
        w->setGeometry(r.left, r.top, r.width, r.height);
    };
    // Without the switch, the server frame is two units shorter and the status frame starts at 9.2
    // instead of 11.
    place(serverGroup_, 0.5, 0, kPageUnits - 1, withMultiUser ? 11.1 : 9.1,
          ControlShape::GroupFrame);
    const double statusTop = withMultiUser ? 11 : 9.2;
    place(statusGroup_, 0.5, statusTop, kPageUnits - 1, 7, ControlShape::GroupFrame);
    place(status_, 1.5, statusTop + 1.6, kPageUnits - 3, 4, ControlShape::Plain);
    // The discovered servers follow the status frame, the certificate frame follows them; their
    // controls keep their places in them.
    const double discoveredTop = statusTop + 7.2;
    place(discoveredGroup_, 0.5, discoveredTop, kPageUnits - 1, kDiscoveredGroupUnits,
          ControlShape::GroupFrame);
    place(discovered_, 1.5, discoveredTop + 1.6, kPageUnits - 3, 3.6, ControlShape::Plain);
    const double certTop = discoveredTop + kDiscoveredGroupUnits + 0.2;
    place(certGroup_, 0.5, certTop, kPageUnits - 1, kCertGroupUnits, ControlShape::GroupFrame);
    struct Row {
        QWidget* w;
        double x, dy, wu, hu;
    } rows[] = {
        {certReason_, 1.5, 1.6, kPageUnits - 3, 2.8},
        {certCaptions_[0], 1.5, 4.4, 7, 1.6},
        {certSubject_, 8.5, 4.4, 23, 1.6},
        {certCaptions_[1], 1.5, 6, 7, 1.6},
        {certValidity_, 8.5, 6, 23, 1.6},
        {certCaptions_[2], 1.5, 7.6, 7, 1.6},
        // Four lines of eight bytes in the fixed font.
        {certFingerprint_, 8.5, 7.9, 13, 5.6},
        {pin_, 21.5, 11.5, 10, 2},
    };
    for (const Row& r : rows) place(r.w, r.x, certTop + r.dy, r.wu, r.hu, ControlShape::Plain);
    // The page ends at the lowest visible frame. With the switch and no certificate that is 18.2 +
    // 5.6 = 23.8 units; with a certificate it is 24 + 14.2 = 38.2.
    const double units =
        certGroup_->isVisible() ? certTop + kCertGroupUnits : discoveredTop + kDiscoveredGroupUnits;
    pages_[0]->setProperty("pageHeight", UnitsToPixels(units));
}

void SettingsWindow::LoadServerPage() {
    const uint32_t auth = RegGetNumber("KXTPAuthType");
    // Only this bit decides the logon type; any other bits of the stored value are ignored here.
    const bool integrated = (auth & kAuthIntegrated) != 0;
    integrated_->setChecked(integrated);
    ShowLogonEdits(integrated);
    asyncOperation_ = RegGetNumber("KXTPAsyncOperation") != 0;
    // asyncOperation_ must be read before UpdateQueueBox, which shows it unless integrated logon
    // forces the queue.
    UpdateQueueBox(integrated);

    std::string text;
    RegGetString("FaxServerUser", text);
    user_->setText(QString::fromStdString(text));
    RegGetPassword("FaxServerPass", text);
    password_->setText(QString::fromStdString(text));
    RegGetString("KXTP2IWAUser", text);
    iwaUser_->setText(QString::fromStdString(text));
    RegGetPassword("KXTP2IWAPass", text);
    iwaPassword_->setText(QString::fromStdString(text));
    RegGetString("DialPrefix", text);
    dialPrefix_->setText(QString::fromStdString(text));
    const uint32_t prefixMax = RegGetNumber("DialPrefixMax");
    // A stored value above 9 cannot fit the one-digit field and leaves it empty. SaveSettingsPages
    // then writes nothing for it, so the stored value stays.
    dialPrefixMax_->setText(prefixMax <= 9 ? QString::number(prefixMax) : QString());
    multiUser_->setChecked(RegGetNumber("MultiUserEnv") != 0);
    ShowDiscoveredServers();
    LayoutServerPage();
    FitFrame();

    RegGetString("FaxServerName", text);
    serverName_->setText(QString::fromStdString(text));
}

void SettingsWindow::ShowLogonEdits(bool integrated) {
    // One pair or the other, never both: they share their place.
    user_->setVisible(!integrated);
    password_->setVisible(!integrated);
    iwaUser_->setVisible(integrated);
    iwaPassword_->setVisible(integrated);
    userLabel_->setBuddy(integrated ? iwaUser_ : user_);
    passwordLabel_->setBuddy(integrated ? iwaPassword_ : password_);
}

void SettingsWindow::UpdateQueueBox(bool integrated) {
    // Requests over integrated logon always go through the server's queue.
    serverQueue_->setChecked(integrated || asyncOperation_);
    // asyncOperation_ itself is untouched, so leaving integrated logon brings back the user's last
    // choice in the box.
    serverQueue_->setEnabled(!integrated && ServerProtocolVersion() >= 0x20);
}

void SettingsWindow::OnIntegratedLogonClicked() {
    // When the server does not offer integrated logon, the box is disabled and the plain pair
    // shows even if the box stays checked. SaveServerName still reads the checked state.
    const bool offered = (ServerOptionBits() & kOptionIntegratedLogon) != 0;
    integrated_->setEnabled(offered);
    const bool integrated = offered && integrated_->isChecked();
    ShowLogonEdits(integrated);
    UpdateQueueBox(integrated);
}

void SettingsWindow::ShowDiscoveredServers() {
    const std::vector<std::string> lines =
        env_.discoveredServers ? env_.discoveredServers() : std::vector<std::string>{};
    QString text;
    // For example, five servers show the first three followed by "... und 2 weitere"; no servers
    // show only the message that none were found.
    for (size_t i = 0; i < lines.size() && i < kDiscoveredLines; ++i)
        text += (i ? "\n" : "") + QString::fromStdString(lines[i]);
    if (lines.size() > kDiscoveredLines)
        text += QString::fromUtf8("\n... und %1 weitere").arg(lines.size() - kDiscoveredLines);
    if (lines.empty()) text = QString::fromUtf8("Keine Server gefunden.");
    // The text is replaced only when it differs, so repeated polling leaves an unchanged text, and
    // any selection in it, alone.
    if (discovered_->text() != text) discovered_->setText(text);
    // Without a server name the client takes the one discovery chose: say which.
    const std::string choice = env_.discoveredChoice ? env_.discoveredChoice() : std::string();
    const QString hint =
        choice.empty() ? QString()
                       : QString::fromUtf8("automatisch: %1").arg(QString::fromStdString(choice));
    if (serverName_->placeholderText() != hint) serverName_->setPlaceholderText(hint);
}

void SettingsWindow::PollServerOptions() {
    ShowDiscoveredServers();
    const uint32_t bits = ServerOptionBits();
    // lastOptionBits_ starts empty, so the first poll always passes. After that, the logon
    // controls are applied again only when the option bits change.
    if (lastOptionBits_ && *lastOptionBits_ == bits) return;
    lastOptionBits_ = bits;
    OnIntegratedLogonClicked();
}

bool SettingsWindow::RunServerTest(const std::string& host) {
    // The serial taken before the test tells whether the test itself produced a new rejection. An
    // older rejection, or one for another host, hides the frame instead.
    const uint64_t before = LastRejectedCertificate().serial;
    // An unset testServer hook counts as no answer.
    const int answered = env_.testServer ? env_.testServer(window()) : 0;
    const RejectedCertificate cert = LastRejectedCertificate();
    if (answered) {
        HideCertificate();
        return true;
    }
    if (cert.serial > before && EqualsNoCase(cert.host, host))
        ShowCertificate(cert);
    else
        HideCertificate();
    return false;
}

namespace {

// The user's own value of a setting, to go back to; nothing when the user has none.
std::optional<kd::reg::Value> UserValue(const char* name) {
    std::string key, value;
    RegSplitName(name, key, value);
    kd::reg::Value v;
    if (!kd::reg::GetValue(kd::reg::Root::CurrentUser, key, value, v)) return std::nullopt;
    return v;
}

void RestoreUserValue(const char* name, const std::optional<kd::reg::Value>& old) {
    std::string key, value;
    RegSplitName(name, key, value);
    bool ok =
        old ? kd::reg::SetValue(kd::reg::Root::CurrentUser, key, *old)
            : (kd::reg::DeleteValue(kd::reg::Root::CurrentUser, key, value) || errno == ENOENT);
    if (!ok) LogSystemError(StrFormat("restore %s", name).c_str(), static_cast<uint32_t>(errno));
}

}  // namespace

bool SettingsWindow::SaveServerName() {
    const std::optional<kd::reg::Value> oldName = UserValue("FaxServerName");
    const std::optional<kd::reg::Value> oldType = UserValue("KXTPAuthType");
    // storedType is read before the write below so that the comparison sees the previous type.
    const uint32_t storedType = RegGetNumber("KXTPAuthType");
    const uint32_t type = integrated_->isChecked() ? kAuthIntegrated : 1;
    // The type is written before any early return, so a server that has not changed still keeps
    // the logon type just chosen.
    RegSetNumber(true, "KXTPAuthType", type);
    const std::string name = SettingText(serverName_->text().toStdString(), 127);
    if (name.empty()) {
        // An empty name removes the user's server, which leaves the choice to discovery as the
        // placeholder says; no test runs.
        RegSetString(true, "FaxServerName", nullptr);
        RegSetNumber(true, "KXTPAuthType", type);
        HideCertificate();
        return true;
    }
    std::string stored;
    RegGetString("FaxServerName", stored);
    const bool nameChanged = TextChanged(stored, name, false);
    // A test runs only for a new name or for newly chosen integrated logon. Names are compared
    // without regard to case, so "Fax" after "fax" needs no test.
    if (!nameChanged && !(type != storedType && integrated_->isChecked())) return true;

    SelectSettingsPage(kPageServer);
    ShowStatus("Bitte warten, Server wird kontaktiert ...");
    // The test hook gets no name, so both values go into the settings first. They are rolled back
    // from oldName and oldType if the user declines.
    RegSetString(true, "FaxServerName", name.c_str());
    RegSetNumber(true, "KXTPAuthType", type);
    // The background probe need not ask the same server again right now.
    SetLastContact(time(nullptr));
    if (RunServerTest(name)) {
        serverName_->setText(QString::fromStdString(name));
        return true;
    }
    std::string question;
    // cert_ holds a nonzero serial here when RunServerTest has just shown a rejection for this
    // host; the question then gives its reason instead of the no-answer text.
    if (cert_.serial != 0)
        question = StrFormat(kServerCertificateQuestion, cert_.reason.c_str());
    else
        question = integrated_->isChecked() ? kServerSilentIntegrated : kServerSilent;
    const int answer =
        ShowMessageBox(window(), question.c_str(), "ZORV-Client", BoxYesNo | BoxIconError);
    // On No, the user's old values come back and LoadSettingsPages reloads the pages from the
    // settings; returning false ends the save.
    if (answer != BoxResultYes) {
        LogPrintf("server %s not kept", name.c_str());
        RestoreUserValue("FaxServerName", oldName);
        RestoreUserValue("KXTPAuthType", oldType);
        HideCertificate();
        LoadSettingsPages();
        return false;
    }
    serverName_->setText(QString::fromStdString(name));
    return true;
}

void SettingsWindow::ShowCertificate(const RejectedCertificate& cert) {
    cert_ = cert;
    // Whether the host's certificate differs from the one trusted before decides between the red
    // warning and the stronger pin question.
    certChanged_ = CertificateChanged(cert);
    QString reason = QString::fromStdString(cert.reason);
    if (certChanged_) reason = QString::fromUtf8(kChangedWarning) + "\n" + reason;
    certReason_->setText(reason);
    certReason_->setStyleSheet(certChanged_ ? "color: #b00000; font-weight: bold;" : "");
    certSubject_->setText(QString::fromStdString(cert.subject));
    certValidity_->setText(QString::fromUtf8("%1 bis %2")
                               .arg(LocalTimeText(cert.notBefore), LocalTimeText(cert.notAfter)));
    certFingerprint_->setText(FingerprintLines(cert.sha256));
    // When trusted certificates are kept for all users, only an administrator may add one; anyone
    // else sees why in the tooltip of the disabled button.
    const bool adminOnly =
        PinLivesInMachineScope() && !(env_.administrator && env_.administrator());
    pin_->setEnabled(!cert.sha256.empty() && !adminOnly);
    pin_->setToolTip(adminOnly ? QString::fromUtf8(kPinAdminOnly) : QString());
    certGroup_->show();
    // The rows are siblings of the frame on the page, not its children, so each one is shown and
    // hidden separately.
    for (QWidget* w : std::initializer_list<QWidget*>{certReason_, certSubject_, certValidity_,
                                                      certFingerprint_, pin_, certCaptions_[0],
                                                      certCaptions_[1], certCaptions_[2]})
        w->show();
    LayoutServerPage();
    FitFrame();
}

void SettingsWindow::HideCertificate() {
    cert_ = RejectedCertificate{};
    certChanged_ = false;
    certGroup_->hide();
    for (QWidget* w : std::initializer_list<QWidget*>{certReason_, certSubject_, certValidity_,
                                                      certFingerprint_, pin_, certCaptions_[0],
                                                      certCaptions_[1], certCaptions_[2]})
        w->hide();
    // BuildServerPage calls this before the page is fully set up, so the layout waits until
    // pages_[0] and version_ exist.
    if (pages_[0] != nullptr && version_ != nullptr) {
        LayoutServerPage();
        FitFrame();
    }
}

void SettingsWindow::OnPinCertificate() {
    // Without a shown rejection or a fingerprint there is nothing to pin; the button is disabled
    // in that case as well.
    if (cert_.serial == 0 || cert_.sha256.empty()) return;
    // A copy is taken because RunServerTest below may replace or clear cert_.
    const RejectedCertificate cert = cert_;
    const std::string validity =
        StrFormat("%s bis %s", LocalTimeText(cert.notBefore).toStdString().c_str(),
                  LocalTimeText(cert.notAfter).toStdString().c_str());
    const std::string question =
        StrFormat(certChanged_ ? kPinChangedQuestion : kPinQuestion, cert.host.c_str(),
                  cert.subject.c_str(), validity.c_str(), cert.sha256.c_str());
    const uint32_t type =
        BoxYesNo | BoxDefaultButton2 | (certChanged_ ? BoxIconWarning : BoxIconQuestion);
    if (ShowMessageBox(window(), question.c_str(),
                       certChanged_ ? "ZORV-Client Warnung" : "ZORV-Client", type) != BoxResultYes)
        return;
    const int error = PinServerCertificate(cert.host, cert.sha256);
    if (error != 0) {
        ShowErrorBox(BoxOk | BoxIconError, "ZORV-Client Fehler", static_cast<uint32_t>(error),
                     "Das Zertifikat konnte nicht als vertrauenswürdig hinterlegt werden.");
        return;
    }
    // The pin is in place: ask the server again, now over a trusted connection.
    ShowStatus("Bitte warten, Server wird kontaktiert ...");
    SetLastContact(time(nullptr));
    // The result is not needed: RunServerTest hides the frame on success or shows the new
    // rejection.
    RunServerTest(cert.host);
}

}  // namespace kd::ui
