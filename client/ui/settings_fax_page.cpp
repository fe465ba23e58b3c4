// The fax page: the server's queue, the fax identification, the repeats and the confirmation
// mail. Most of it only matters for faxes printed to the fax printer, so without its driver
// those controls are disabled.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>

#include "client/ui/settings_window.h"
#include "common/cpp/settings.h"
#include "toolkit/controls.h"

namespace kd::ui {

namespace {

// Width of the page in the layout units that the Create calls take.
constexpr double kPageUnits = 33;
constexpr int kFaxPageHeight = 230;
// Used when the stored number reads 0, so an unset setting shows 15 minutes and 5 repeats.
constexpr uint32_t kDefaultRepeatTimeout = 15;
constexpr uint32_t kDefaultRepeatMax = 5;

// The stored NotifyPolicy is an index into this list, so the order of the texts must not change.
const char* const kNotifyChoices[] = {" erfolgreichem Versand", " letztmaligem Fehlschlag",
                                      " Versand oder Fehlschlag", " jedem Versandversuch"};

// The lookup's result is ignored, so a missing setting shows as an empty field.
QString Setting(const char* name) {
    std::string text;
    RegGetString(name, text);
    return QString::fromStdString(text);
}

}  // namespace

void SettingsWindow::BuildFaxPage(QWidget* page) {
    // The captions end half a unit before the fields' column, so none touches its field.
    constexpr double kCaptionWidth = 10;
    // Worked numbers: a 1.5 margin, a 10-unit caption and a 0.5 gap put the fields at 12, and rest
    // = 33 - 1.5 - 12 = 19.5 units for the wide fields.
    constexpr double kFields = 1.5 + kCaptionWidth + 0.5;
    const double rest = kPageUnits - 1.5 - kFields;  // from the edits' column to the frame
    CreateGroupFrame(page, 0, "Faxversand", 0.5, 0, kPageUnits - 1, 19.2);
    serverQueue_ = CreateCheckBox(page, kServerQueueCheck, " &Serverwarteschlange verwenden", 1.5,
                                  1.7, 20, 1.8);
    QLabel* tsidCaption = CreateLabel(page, 0, "Faxkennung (&TSID):", 1.5, 3.7, kCaptionWidth, 1.8);
    tsid_ = CreateEdit(page, kTsidEdit, "", kFields, 3.7, 11, 1.8);
    tsidCaption->setBuddy(tsid_);
    LimitTextBytes(tsid_, 20);
    QLabel* clipCaption =
        CreateLabel(page, 0, "&Lokale Nummer (CLIP):", 1.5, 5.7, kCaptionWidth, 1.8);
    clip_ = CreateEdit(page, kClipEdit, "", kFields, 5.7, 11, 1.8);
    clipCaption->setBuddy(clip_);
    LimitTextBytes(clip_, 64);
    for (QWidget* w : {static_cast<QWidget*>(tsidCaption), static_cast<QWidget*>(tsid_)})
        AttachTooltip(w, kTsidTooltip);
    for (QWidget* w : {static_cast<QWidget*>(clipCaption), static_cast<QWidget*>(clip_)})
        AttachTooltip(w, kClipTooltip);
    QLabel* senderLabel = CreateLabel(page, 0, "&Absendername:", 1.5, 7.7, kCaptionWidth, 1.8);
    senderName_ = CreateEdit(page, kSenderNameEdit, "", kFields, 7.7, rest, 1.8);
    senderLabel->setBuddy(senderName_);
    LimitTextBytes(senderName_, 63);
    QLabel* timeoutLabel = CreateLabel(page, 0, "&Wiederholen nach", 1.5, 9.7, kCaptionWidth, 1.8);
    repeatTimeout_ =
        CreateNumberField(page, kRepeatTimeoutField, "", kFields, 9.7, 5, 1.8, 1, 9999);
    timeoutLabel->setBuddy(repeatTimeout_);
    CreateLabel(page, 0, "Minuten", kFields + 6, 9.7, 8, 1.8);
    QLabel* maxLabel = CreateLabel(page, 0, "Wiederholungsan&zahl:", 1.5, 11.7, kCaptionWidth, 1.8);
    repeatMax_ = CreateNumberField(page, kRepeatMaxField, "", kFields, 11.7, 5, 1.8, 1, 9999);
    maxLabel->setBuddy(repeatMax_);
    QLabel* mailLabel =
        CreateLabel(page, 0, "&E-Mail-Bestätigung an", 1.5, 13.7, kCaptionWidth, 1.8);
    copyMail_ = CreateEdit(page, kCopyMailEdit, "", kFields, 13.7, rest, 1.8);
    mailLabel->setBuddy(copyMail_);
    LimitTextBytes(copyMail_, 127);
    QLabel* notifyLabel = CreateLabel(page, 0, "Bestätigung &bei", 1.5, 15.8, kCaptionWidth, 1.8);
    notify_ = CreateFixedList(page, kNotifyList, kFields, 15.7, rest, 1.8);
    notifyLabel->setBuddy(notify_);
    // Items are added in table order, which is the index that NotifyPolicy maps to.
    for (const char* choice : kNotifyChoices) notify_->addItem(QString::fromUtf8(choice));
    page->setProperty("pageHeight", kFaxPageHeight);

    // Only a user's click sets asyncOperation_; Qt does not emit clicked when the state is set
    // from code.
    connect(serverQueue_, &QCheckBox::clicked, this,
            [this](bool checked) { asyncOperation_ = checked; });
    // Editing the address reruns the enabling, so the confirmation choice is enabled as soon as
    // the field holds text.
    connect(copyMail_, &QLineEdit::textChanged, this, &SettingsWindow::UpdateFaxEnabling);
}

void SettingsWindow::LoadFaxPage() {
    tsid_->setText(Setting("TSID"));
    clip_->setText(Setting("CLIP"));
    senderName_->setText(Setting("Name"));
    const uint32_t timeout = RegGetNumber("FaxRepeatTimeout");
    const uint32_t max = RegGetNumber("FaxRepeatMax");
    repeatTimeout_->setValue(static_cast<int>(timeout ? timeout : kDefaultRepeatTimeout));
    repeatMax_->setValue(static_cast<int>(max ? max : kDefaultRepeatMax));
    copyMail_->setText(Setting("FaxCopyMail"));
    const uint32_t policy = RegGetNumber("NotifyPolicy");
    // A stored policy past the four choices, for example 7, shows the first one.
    notify_->setCurrentIndex(policy < std::size(kNotifyChoices) ? static_cast<int>(policy) : 0);
    // Called last so the enabling sees the mail text just loaded.
    UpdateFaxEnabling();
}

void SettingsWindow::UpdateFaxEnabling() {
    // Each environment hook may be empty; an empty function counts as absent and is not called.
    const bool driver = env_.printerDriverPresent && env_.printerDriverPresent();
    const bool provider = env_.faxProviderInstalled && env_.faxProviderInstalled();
    for (QWidget* w :
         std::initializer_list<QWidget*>{tsid_, senderName_, repeatTimeout_, repeatMax_})
        w->setEnabled(driver);
    // With only the fax provider the address stays editable, while the other fields still need the
    // driver.
    copyMail_->setEnabled(driver || provider);
    // Without the printer driver the confirmation choice has nothing to apply to.
    notify_->setEnabled(driver && !copyMail_->text().isEmpty());
}

}  // namespace kd::ui
