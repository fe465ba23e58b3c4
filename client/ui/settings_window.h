// The settings window "Einstellungen für ZORV-Client": a toolbar selecting the server, fax and
// telephone pages, the version line, "OK", "Übernehmen" and "Abbrechen". The pages show the
// settings and write them back; saving a changed server name tests the new server at once and
// lets the user keep or drop it. A certificate the server was refused for is shown on the
// server page, where it can be trusted (pinned) after a clear question.
//
// The keys: Return is "OK" (or the button with the focus), Escape "Abbrechen" (an open drop-down
// list closes first), Tab walks the page buttons, the fields and the buttons in reading order,
// Ctrl+Tab and Ctrl+Shift+Tab (Ctrl+Page Down/Up) switch pages, and Alt with a label's
// underlined letter goes to its field.
//
// The window is made once and kept; the tray window carries it as its content. Everything runs
// on the GUI thread.
#pragma once

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/protocol/cert_trust.h"

class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QToolBar;

namespace kd::ui {

// What the window needs from the program around it. Each question is asked when it matters, so
// an installation that changes while the client runs is followed.
struct SettingsEnvironment {
    std::function<bool()> printerDriverPresent;   // the fax printer's driver is there
    std::function<bool()> faxProviderInstalled;   // the fax service provider is registered
    std::function<bool()> tapiProviderInstalled;  // the telephony provider is registered
    std::function<bool()> administrator;          // may change the machine's settings
    // The interactive server test with the window as owner: 1 when the server answered.
    std::function<int(QWidget* owner)> testServer;
    // The servers discovery has heard of, one line each for the server page (German, ready to
    // show), and the address a client without a server name would use (empty when none).
    std::function<std::vector<std::string>()> discoveredServers;
    std::function<std::string()> discoveredChoice;
    int version[3] = {3, 0, 13};
};

// Identifiers of the frame, the pages and their controls.
enum SettingsId : int {
    kPageServer = 10,
    kPageFax = 11,
    kPagePhone = 13,
    kSettingsOk = 129,
    kSettingsCancel = 130,
    kSettingsApply = 131,
    kVersionLabelId = 150,
    kServerNameLabel = 151,
    // Server page.
    kServerNameEdit = 100,
    kIntegratedLogonCheck = 102,
    kUserEdit = 103,
    kPasswordEdit = 104,
    kIwaUserEdit = 105,
    kIwaPasswordEdit = 106,
    kDialPrefixEdit = 107,
    kDialPrefixMaxEdit = 108,
    kMultiUserCheck = 109,
    kStatusGroupId = 139,
    kStatusTextId = 140,
    kCertGroupId = 141,
    kCertReasonId = 142,
    kCertSubjectId = 143,
    kCertValidityId = 144,
    kCertFingerprintId = 145,
    kCertPinButton = 146,
    kDiscoveredGroupId = 147,
    kDiscoveredTextId = 148,
    // Fax page.
    kCopyMailEdit = 111,
    kNotifyList = 112,
    kTsidEdit = 113,
    kClipEdit = 114,
    kSenderNameEdit = 115,
    kRepeatTimeoutField = 116,
    kRepeatMaxField = 117,
    kServerQueueCheck = 123,
    // Telephone page.
    kCountryList = 118,
    kIddEdit = 119,
    kNddEdit = 120,
    kAreaCodeEdit = 121,
    kCountryCodeEdit = 122,
    kLocalNrEdit = 110,
    kLocalNrLabel = 161,
    kDialPreviewId = 160,
    kLocationHintId = 162,
    kAutostartCheck = 163,
};

// What the fax identification fields are, for their tooltips.
constexpr const char kTsidTooltip[] =
    "Faxkennung (TSID): Absenderkennung, die das Faxgerät des Empfängers anzeigt und in die "
    "Kopfzeile druckt, meist die eigene Faxnummer (höchstens 20 Zeichen).";
constexpr const char kClipTooltip[] =
    "Lokale Nummer (CLIP): die eigene Rufnummer, die dem Empfänger beim Anruf als Nummer des "
    "Anrufers übermittelt wird.";

constexpr int kSettingsWidth = 396;
constexpr const char kSettingsTitle[] = "Einstellungen für ZORV-Client";

class SettingsWindow : public QWidget {
    Q_OBJECT
  public:
    explicit SettingsWindow(SettingsEnvironment env, QWidget* parent = nullptr);
    ~SettingsWindow() override;

    // Opening (tray menu, a second start, the providers' message): the configured server name
    // into its edit, the settings into the pages, the window shown and brought to the front.
    void Open();
    // Fills every page from the settings. Also run by "Abbrechen".
    void LoadSettingsPages();
    // Writes the pages back; true when the window may close, false when it must stay open.
    bool SaveSettingsPages();
    // Shows page kPageServer, kPageFax or kPagePhone.
    void SelectSettingsPage(int command);
    // The page after (1) or before (-1) the shown one, round the three.
    void StepPage(int step);
    int currentPage() const { return current_; }
    QWidget* page(int command) const;
    QAction* pageAction(int command) const;

    // The once-a-second look at the server's option bits: when they changed (and the first
    // time), the logon check box and the edits follow them.
    void PollServerOptions();
    // The discovered servers' frame and the server name's hint, from the environment.
    void ShowDiscoveredServers();

    // The "Letzter Status" line, which the display operations fill.
    void SetStatusText(const QString& text);
    QString statusText() const;

    // The certificate shown on the server page; serial 0 when none is shown.
    const RejectedCertificate& shownCertificate() const { return cert_; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void BuildFrame();
    void BuildServerPage(QWidget* page);
    void BuildFaxPage(QWidget* page);
    void BuildPhonePage(QWidget* page);
    // Places the window's parts for the pages' heights (the server page grows while it shows
    // a certificate).
    void FitFrame();
    void OnOk();
    void OnApply();
    void OnCancel();
    void HideWindow();

    // Server page.
    void LoadServerPage();
    void LayoutServerPage();
    void ShowLogonEdits(bool integrated);
    void UpdateQueueBox(bool integrated);
    void OnIntegratedLogonClicked();
    // The last step of saving: the server name and the logon type, tested when they changed.
    bool SaveServerName();
    void ShowCertificate(const RejectedCertificate& cert);
    void HideCertificate();
    void OnPinCertificate();
    // Runs the server test; afterwards shows the certificate the server was refused for, if
    // that happened during the test. True when the server answered.
    bool RunServerTest(const std::string& host);

    // Fax page.
    void LoadFaxPage();
    void UpdateFaxEnabling();

    // Telephone page.
    void LoadPhonePage();
    void OnCountrySelected(int index);
    void UpdateDialPreview();
    void SaveAutostart();

    SettingsEnvironment env_;
    QTimer timer_;
    int current_ = 0;
    QToolBar* toolbar_ = nullptr;
    QAction* actions_[3] = {};
    QWidget* pages_[3] = {};
    QLabel* version_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* apply_ = nullptr;
    QPushButton* cancel_ = nullptr;

    // Server page.
    QGroupBox* serverGroup_ = nullptr;
    QLineEdit* serverName_ = nullptr;
    QCheckBox* integrated_ = nullptr;
    QLabel* userLabel_ = nullptr;
    QLabel* passwordLabel_ = nullptr;
    QLineEdit* user_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLineEdit* iwaUser_ = nullptr;
    QLineEdit* iwaPassword_ = nullptr;
    QLineEdit* dialPrefix_ = nullptr;
    QLineEdit* dialPrefixMax_ = nullptr;
    QCheckBox* multiUser_ = nullptr;
    QGroupBox* statusGroup_ = nullptr;
    QLabel* status_ = nullptr;
    QGroupBox* discoveredGroup_ = nullptr;
    QLabel* discovered_ = nullptr;
    QGroupBox* certGroup_ = nullptr;
    QLabel* certReason_ = nullptr;
    QLabel* certSubject_ = nullptr;
    QLabel* certValidity_ = nullptr;
    QLabel* certFingerprint_ = nullptr;
    QLabel* certCaptions_[3] = {};
    QPushButton* pin_ = nullptr;
    RejectedCertificate cert_;
    bool certChanged_ = false;
    std::optional<uint32_t> lastOptionBits_;

    // Fax page.
    QCheckBox* serverQueue_ = nullptr;
    bool asyncOperation_ = false;  // the remembered state of the server queue box
    QLineEdit* tsid_ = nullptr;
    QLineEdit* clip_ = nullptr;
    QLineEdit* senderName_ = nullptr;
    QSpinBox* repeatTimeout_ = nullptr;
    QSpinBox* repeatMax_ = nullptr;
    QLineEdit* copyMail_ = nullptr;
    QComboBox* notify_ = nullptr;

    // Telephone page.
    QComboBox* country_ = nullptr;
    QLineEdit* idd_ = nullptr;
    QLineEdit* countryCode_ = nullptr;
    QLineEdit* ndd_ = nullptr;
    QLineEdit* areaCode_ = nullptr;
    QLabel* locationHint_ = nullptr;  // shown while no IDD prefix is set
    QLabel* localNrLabel_ = nullptr;
    QLineEdit* localNr_ = nullptr;
    QLineEdit* preview_ = nullptr;    // read-only
    QCheckBox* autostart_ = nullptr;  // "Beim Anmelden starten"
};

}  // namespace kd::ui
