// The telephone page: the location that numbers are dialled from, the own number for callbacks,
// and what that number will be dialled as under the values on the pages.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include <cerrno>

#include "client/ui/settings_window.h"
#include "common/cpp/phone_numbers.h"
#include "common/cpp/settings.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"
#include "platform/system/autostart.h"
#include "toolkit/controls.h"
#include "toolkit/layout.h"
#include "toolkit/message_box.h"

namespace kd::ui {

namespace {

constexpr double kPageUnits = 33;
// The location texts are read back into 8-byte fields: 7 characters is what counts.
constexpr int kLocationChars = 7;

QString Setting(const char* name) {
    std::string text;
    RegGetString(name, text);
    return QString::fromStdString(text);
}

}  // namespace

void SettingsWindow::BuildPhonePage(QWidget* page) {
    CreateGroupFrame(page, 0, "Standortinformation", 0.5, 0, kPageUnits - 1, 7.2);
    const struct {
        const char* text;
        double x;
    } captions[] = {{"&Land/Region", 1.5},
                    {"&IDD-Präfix", 10},
                    {"Landes&code", 15.5},
                    {"N&DD-Präfix", 21},
                    {"&Ortsvorwahl", 26.5}};
    // The first caption is as wide as the list below it: "Land/Region" needs more than 5 units.
    QLabel* captionLabels[std::size(captions)];
    for (size_t i = 0; i < std::size(captions); ++i) {
        const auto& c = captions[i];
        captionLabels[i] = CreateLabel(page, 0, c.text, c.x, 1.4, c.x < 5 ? 8 : 5, 1.6);
    }
    country_ = CreateFixedList(page, kCountryList, 1.5, 2.9, 8, 1.8);
    for (size_t i = 0; i < CountryTableSize(); ++i)
        country_->addItem(QString::fromUtf8(GetCountryName(i)));
    idd_ = CreateEdit(page, kIddEdit, "", 10, 3, 5, 1.8);
    countryCode_ = CreateEdit(page, kCountryCodeEdit, "", 15.5, 3, 5, 1.8);
    ndd_ = CreateEdit(page, kNddEdit, "", 21, 3, 5, 1.8);
    areaCode_ = CreateEdit(page, kAreaCodeEdit, "", 26.5, 3, 5, 1.8);
    for (QLineEdit* e : {idd_, countryCode_, ndd_, areaCode_}) LimitTextBytes(e, kLocationChars);
    QWidget* const fields[] = {country_, idd_, countryCode_, ndd_, areaCode_};
    for (size_t i = 0; i < std::size(captions); ++i) captionLabels[i]->setBuddy(fields[i]);
    for (QWidget* w : {static_cast<QWidget*>(captionLabels[1]), static_cast<QWidget*>(idd_)})
        AttachTooltip(w, kIddPrefixTooltip);
    for (QWidget* w : {static_cast<QWidget*>(captionLabels[3]), static_cast<QWidget*>(ndd_)})
        AttachTooltip(w, kNddPrefixTooltip);
    // Without an IDD prefix a "+" cannot be turned into one, so such numbers go out as they are.
    locationHint_ = CreateLabel(page, kLocationHintId,
                                "Standort nicht festgelegt: Nummern mit „+“ bleiben international.",
                                1.5, 5.0, kPageUnits - 3, 1.4);

    CreateGroupFrame(page, 0, "Telefonie", 0.5, 7.3, kPageUnits - 1, 7);
    localNrLabel_ = CreateLabel(page, kLocalNrLabel, "Lokale &Rufnummer:", 2, 9, 9, 1.8);
    localNr_ = CreateEdit(page, kLocalNrEdit, "", 11, 9, 12, 1.8);
    localNrLabel_->setBuddy(localNr_);
    LimitTextBytes(localNr_, 127);
    CreateLabel(page, 0, "Wird gewählt als:", 2, 11, 9, 1.8);
    preview_ = CreateEdit(page, kDialPreviewId, "!", 11, 11, 12, 1.8);
    preview_->setFocusPolicy(Qt::ClickFocus);
    // Read, not typed into: no frame, so it does not look like a field to fill in.
    preview_->setFrame(false);
    // Whether the session starts the client: the desktop's own autostart entry, per user.
    CreateGroupFrame(page, 0, "Programmstart", 0.5, 14.6, kPageUnits - 1, 3.9);
    autostart_ = CreateCheckBox(page, kAutostartCheck, " Beim &Anmelden starten", 2, 16.3, 14, 1.8);
    page->setProperty("pageHeight", UnitsToPixels(18.7));

    connect(country_, &QComboBox::currentIndexChanged, this, &SettingsWindow::OnCountrySelected);
    for (QLineEdit* e : {idd_, countryCode_, ndd_, areaCode_, localNr_})
        connect(e, &QLineEdit::textChanged, this, &SettingsWindow::UpdateDialPreview);
}

void SettingsWindow::LoadPhonePage() {
    // A country outside the table (or none yet) is a location the user defines: the first entry,
    // with the stored texts free to edit.
    const uint32_t country = RegGetNumber("Country");
    int index = 0;
    for (size_t i = 0; i < CountryTableSize(); ++i)
        if (GetCountryCode(i) == country) index = static_cast<int>(i);
    // The stored texts first: a table country then puts its own row's prefixes over them.
    idd_->setText(Setting("IDDPrefix"));
    countryCode_->setText(Setting("CountryCode"));
    ndd_->setText(Setting("NDDPrefix"));
    areaCode_->setText(Setting("AreaCode"));
    country_->setCurrentIndex(index);
    OnCountrySelected(index);
    localNr_->setText(Setting("LocalNr"));
    const bool tapi = env_.tapiProviderInstalled && env_.tapiProviderInstalled();
    localNrLabel_->setEnabled(tapi);
    localNr_->setEnabled(tapi);
    UpdateDialPreview();
    // Without the package's entry there is nothing that starts the client at login.
    const kd::sys::AutostartState start = kd::sys::GetAutostart();
    autostart_->setChecked(start == kd::sys::AutostartState::On);
    autostart_->setEnabled(start != kd::sys::AutostartState::Missing);
    autostart_->setToolTip(start == kd::sys::AutostartState::Missing
                               ? QString::fromUtf8("Der Autostart-Eintrag des Pakets (%1) fehlt.")
                                     .arg(QString::fromLatin1(kd::sys::kAutostartEntryName))
                               : QString());
}

void SettingsWindow::SaveAutostart() {
    if (!autostart_->isEnabled()) return;
    const bool on = autostart_->isChecked();
    if (on == (kd::sys::GetAutostart() == kd::sys::AutostartState::On)) return;
    if (kd::sys::SetAutostart(on)) return;
    const int error = errno;
    const std::string path = kd::sys::UserAutostartPath();
    LogSystemError(
        StrFormat("%s autostart entry %s", on ? "enabling" : "disabling", path.c_str()).c_str(),
        static_cast<uint32_t>(error));
    ShowErrorBox(BoxOk | BoxIconError, "ZORV-Client", static_cast<uint32_t>(error),
                 "Der Autostart-Eintrag %s konnte nicht geschrieben werden.", path.c_str());
}

void SettingsWindow::OnCountrySelected(int index) {
    // The first entry is the location the user defines; no entry at all leaves the texts free
    // too, since nothing else would fill them.
    const bool manual = index <= 0;
    for (QLineEdit* e : {idd_, countryCode_, ndd_}) e->setEnabled(manual);
    if (!manual) {
        const auto row = static_cast<size_t>(index);
        idd_->setText(QString::fromUtf8(GetCountryField(kLocationIDDPrefix, row)));
        countryCode_->setText(QString::fromUtf8(GetCountryField(kLocationCountryCode, row)));
        ndd_->setText(QString::fromUtf8(GetCountryField(kLocationNDDPrefix, row)));
    }
    UpdateDialPreview();
}

void SettingsWindow::UpdateDialPreview() {
    if (preview_ == nullptr || localNr_ == nullptr || dialPrefix_ == nullptr) return;
    locationHint_->setVisible(idd_->text().isEmpty());
    // The values on the pages, as saving would store them.
    DialRules rules;
    const int index = country_->currentIndex();
    rules.country =
        index >= 0 ? GetCountryCode(static_cast<size_t>(index)) : RegGetNumber("Country");
    rules.idd = idd_->text().toStdString();
    rules.countryCode = countryCode_->text().toStdString();
    rules.ndd = ndd_->text().toStdString();
    rules.areaCode = areaCode_->text().toStdString();
    rules.dialPrefix = dialPrefix_->text().toStdString();
    rules.dialPrefixMax = dialPrefixMax_->text().toUInt();
    const std::string number = localNr_->text().toStdString();
    SetTextIfChanged(preview_, QString::fromStdString(DialNumberWith(rules, number.c_str())));
}

}  // namespace kd::ui
