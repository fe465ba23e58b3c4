/*
 * A fixed-size settings dialog for contacts, with a location group, one row per source and three
 * update checkboxes. Each source row has a checkbox, a path and a browse button. The constructor
 * reads the stored values into options_, each SourceRow's options and the fields. Every tick runs
 * ApplyEnablingRules, which rebuilds the option bits from the checkboxes and enables or disables
 * the fields. While creating_ is set, the handlers return at once; the constructor clears it only
 * after every control exists. OK runs the rules once more and calls Save, and the dialog closes
 * only when Save succeeds.
 */
#include "contacts/ui/config_window.h"

#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QRegularExpressionValidator>

#include <string>

#include "base/text/control.h"
#include "common/cpp/log.h"
#include "common/cpp/phone_numbers.h"
#include "common/cpp/settings.h"
#include "contacts/core/item_types.h"
#include "contacts/ui/contacts_icons.h"
#include "contacts/ui/file_chooser.h"
#include "contacts/ui/fonts.h"
#include "contacts/ui/window_ids.h"
#include "toolkit/controls.h"
#include "toolkit/font.h"
#include "toolkit/message_box.h"

namespace kd::contacts::ui {

namespace {

// Row 0 of the country list is the user's own entry. Code tests `index <= kUserDefinedRow`, so
// index -1 (no selection) counts as user-defined too.
constexpr int kUserDefinedRow = 0;  // "Selbstdefiniert": the user's own prefixes
const QColor kBandLineColour(0xD5, 0xDF, 0xE5);

// Example: SetBit(0b101, 0b100, false) gives 0b001, and SetBit(0b001, 0b100, true) gives 0b101.
uint32_t SetBit(uint32_t value, uint32_t bit, bool on) {
    return on ? (value | bit) : (value & ~bit);
}

std::string Text(const QLineEdit* edit) {
    return edit->text().toStdString();
}

bool HasControlCharacter(const QString& text) {
    return kd::text::HasControlCharacter(text.toStdString());
}

}  // namespace

// Source rows must keep this order: sources_[0] is the personal folders row, and
// BrowsePersonalFolders relies on that. ApplyEnablingRules runs once after creating_ is cleared,
// so options_ and the field states match the checkboxes even if nothing is clicked.
ConfigWindow::ConfigWindow()
    : QDialog(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint) {
    setObjectName(QString::fromLatin1(kConfigWindowName));
    setWindowTitle(QString::fromUtf8(kConfigWindowTitle));
    setWindowIcon(ContactsIcon(kPictureWindow));
    setFont(kd::ui::DialogFont());
    banner_ = ContactsPixmap(kPictureSettings, 40);
    options_ = RegGetNumber(kSettingOptions);

    CreateLocation();
    kd::ui::CreateGroupFrame(this, kDecorationId, "Datenquellen", 1, 12.8, 32, 17);
    // The personal folders source reads its file only with kSourceOwnFile: without it, earlier
    // versions' settings meant an automation interface this system does not have.
    AddSource(kPersonalFoldersSettingsId, kSourceEnabled | kSourceOwnFile, kPicturePersonalFolders,
              14.5, kPersonalFoldersId, "PST-Datei (persönliche Ordner)", kPersonalFoldersPathId,
              kPersonalFoldersBrowseId);
    // The personal folders row opens its file chooser straight from the button; the other two rows
    // get a file-or-folder menu.
    connect(sources_.back().browse, &QPushButton::clicked, this,
            [this] { BrowsePersonalFolders(); });
    // The reference AddSource returns points into sources_. It is used only within this call,
    // before the next push_back can reallocate the vector.
    AttachFileOrFolderMenu(
        AddSource(kVCardSourceId, kSourceEnabled, kPictureVCard, 19.5, kVCardId, "vCard-Dateien",
                  kVCardPathId, kVCardBrowseId),
        QString::fromUtf8("vCard-Datei auswählen"),
        {QString::fromUtf8("vCard-Dateien (*.vcf *.vcard)"), QString::fromUtf8("Alle Dateien (*)")},
        QString::fromUtf8("Ordner mit vCard-Dateien auswählen"));
    AttachFileOrFolderMenu(
        AddSource(kThunderbirdSourceId, kSourceEnabled, kPictureMailBook, 24.5, kMailBookId,
                  "Thunderbird-Adressbuch", kMailBookPathId, kMailBookBrowseId),
        QString::fromUtf8("Thunderbird-Adressbuch auswählen"),
        {QString::fromUtf8("Adressbücher (*.sqlite)"), QString::fromUtf8("Alle Dateien (*)")},
        QString::fromUtf8("Thunderbird-Profilordner auswählen"));
    CreateUpdateOptions(29.8);

    auto* ok = kd::ui::CreateButton(this, kConfigOkId, "OK", 20.5, 38, 6, 2);
    auto* cancel = kd::ui::CreateButton(this, kConfigCancelId, "Abbrechen", 27, 38, 6, 2);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, [this] { OnOk(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    setFixedSize(kConfigClientWidth, kConfigClientHeight);
    kd::ui::CentreOnScreen(this);
    creating_ = false;
    ApplyEnablingRules();
}

void ConfigWindow::CreateLocation() {
    kd::ui::CreateGroupFrame(this, kDecorationId, "Standortinformation", 1, 6.5, 32, 6.2);
    const char* labels[] = {"Land/Region", "IDD-Präfix", "Landescode", "NDD-Präfix", "Ortsvorwahl"};
    const double xs[] = {2, 10.5, 16, 21.5, 27};
    QLabel* captions[5];
    for (int i = 0; i < 5; ++i)
        captions[i] =
            kd::ui::CreateLabel(this, kDecorationId, labels[i], xs[i], 7.9, i == 0 ? 8 : 5, 1.4);

    // Each item's data is the table's country code; Save reads it back from there.
    country_ = kd::ui::CreateFixedList(this, kCountryId, 2, 9.3, 8, 1.8);
    savedCountry_ = RegGetNumber("Country");
    int selected = -1;
    for (size_t i = 0; i < CountryTableSize(); ++i) {
        country_->addItem(QString::fromUtf8(GetCountryName(i)), GetCountryCode(i));
        // If the saved code appears in more than one row, the last such row is selected.
        if (GetCountryCode(i) == savedCountry_) selected = static_cast<int>(i);
    }
    // A country outside the table shows no entry and keeps its own prefixes.
    country_->setCurrentIndex(selected);

    // The stored value is cut to kLocationMaxChars. The validator allows only digits, including an
    // empty field, and is owned by the edit, so it is freed with it.
    auto makeField = [this](int id, double x, int field) {
        std::string value;
        GetLocationSetting(field, value);
        QLineEdit* edit = kd::ui::CreateEdit(this, id, "", x, 9.4, 5, 1.8);
        edit->setText(QString::fromStdString(value).left(kLocationMaxChars));
        edit->setMaxLength(kLocationMaxChars);
        edit->setValidator(
            new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
        return edit;
    };
    idd_ = makeField(kIddPrefixId, 10.5, kLocationIDDPrefix);
    countryCode_ = makeField(kCountryCodeId, 16, kLocationCountryCode);
    ndd_ = makeField(kNddPrefixId, 21.5, kLocationNDDPrefix);
    areaCode_ = makeField(kAreaCodeId, 27, kLocationAreaCode);
    // The tooltip goes on both the caption and its field: captions[1] is the IDD caption and
    // captions[3] the NDD caption.
    for (QWidget* w : {static_cast<QWidget*>(captions[1]), static_cast<QWidget*>(idd_)})
        kd::ui::AttachTooltip(w, kIddPrefixTooltip);
    for (QWidget* w : {static_cast<QWidget*>(captions[3]), static_cast<QWidget*>(ndd_)})
        kd::ui::AttachTooltip(w, kNddPrefixTooltip);
    // Connected after setCurrentIndex, so choosing the initial row does not overwrite the stored
    // prefixes.
    connect(country_, &QComboBox::currentIndexChanged, this, [this] { OnCountryChanged(); });
}

// row.options comes from the source's "Options" setting. The box is ticked only when every bit of
// onBits is set. For example, a personal folders row stored with kSourceEnabled but without
// kSourceOwnFile shows unticked. The returned reference stays valid only until the next push_back.
ConfigWindow::SourceRow& ConfigWindow::AddSource(const char* settingsId, uint32_t onBits,
                                                 int picture, double y, int enabledId,
                                                 const char* enabledText, int pathId,
                                                 int browseId) {
    SourceRow row;
    row.settingsId = settingsId;
    row.onBits = onBits;
    row.options = RegGetNumber(SourceSetting(settingsId, "Options").c_str());
    kd::ui::CreateIconLabel(this, kDecorationId, ContactsPixmap(picture, 32), 2, y, 2.83, 2.83);
    row.enabled = kd::ui::CreateCheckBox(this, enabledId, enabledText, 5.33, y, 26.67, 1.8);
    row.enabled->setChecked((row.options & onBits) == onBits);
    std::string path;
    RegGetString(SourceSetting(settingsId, "Source").c_str(), path);
    row.path = kd::ui::CreateEdit(this, pathId, "", 5.33, y + 2, 24.67, 1.8);
    row.path->setMaxLength(kPathMaxChars);
    row.path->setText(QString::fromStdString(path));
    row.browse =
        kd::ui::CreateIconButton(this, browseId, ContactsIcon(kPictureBrowse), 30.2, y + 1.9, 2, 2);
    kd::ui::AttachTooltip(row.browse, "Durchsuchen");
    connect(row.enabled, &QCheckBox::clicked, this, [this] { ApplyEnablingRules(); });
    sources_.push_back(row);
    return sources_.back();
}

void ConfigWindow::CreateUpdateOptions(double y) {
    kd::ui::CreateGroupFrame(this, kDecorationId, "Aktualisierung", 1, y, 32, 7.5);
    onOpen_ = kd::ui::CreateCheckBox(
        this, kUpdateOnOpenId, "Aktualisiere Kontaktinformationen beim Öffnen der Kontaktauswahl",
        2, y + 1.4, 30, 1.8);
    atStart_ = kd::ui::CreateCheckBox(this, kUpdateAtStartId,
                                      "Aktualisiere Kontaktinformationen beim Programmstart", 2,
                                      y + 2.9, 30, 1.8);
    periodically_ = kd::ui::CreateCheckBox(
        this, kUpdatePeriodicallyId, "Aktualisiere Kontaktinformationen regelmäßig im Hintergrund",
        2, y + 4.4, 30, 1.8);
    // options_ was read from kSettingOptions in the constructor; each box shows its own bit.
    onOpen_->setChecked(options_ & kOptionUpdateOnOpen);
    atStart_->setChecked(options_ & kOptionUpdateAtStart);
    periodically_->setChecked(options_ & kOptionUpdatePeriodically);
    for (QCheckBox* box : {onOpen_, atStart_, periodically_})
        connect(box, &QCheckBox::clicked, this, [this] { ApplyEnablingRules(); });
}

// Each call rewrites the three update bits of options_ from the boxes and keeps the other bits as
// they are.
void ConfigWindow::ApplyEnablingRules() {
    if (creating_) return;
    options_ = SetBit(options_, kOptionUpdateOnOpen, onOpen_->isChecked());
    options_ = SetBit(options_, kOptionUpdateAtStart, atStart_->isChecked());
    options_ = SetBit(options_, kOptionUpdatePeriodically, periodically_->isChecked());
    for (SourceRow& row : sources_) {
        const bool on = row.enabled->isChecked();
        // A tick sets every bit it stands for; no tick takes only "enabled" away.
        row.options = on ? (row.options | row.onBits) : SetBit(row.options, kSourceEnabled, false);
        row.path->setEnabled(on);
        row.browse->setEnabled(on);
    }
    // The table's countries bring their own prefixes; only "Selbstdefiniert" and a country the
    // table does not know are typed in. The area code is always the user's.
    bool ownPrefixes = country_->currentIndex() <= kUserDefinedRow;
    for (QLineEdit* edit : {idd_, countryCode_, ndd_}) edit->setEnabled(ownPrefixes);
}

// Choosing a table country overwrites the three prefix fields with that country's values,
// discarding what was typed. Choosing the user-defined row leaves them as they are. The area code
// is never touched here.
void ConfigWindow::OnCountryChanged() {
    if (creating_) return;
    int index = country_->currentIndex();
    if (index > kUserDefinedRow) {
        // The combo index equals the table index because the items were added in table order.
        auto row = static_cast<size_t>(index);
        idd_->setText(QString::fromUtf8(GetCountryField(kLocationIDDPrefix, row)));
        countryCode_->setText(QString::fromUtf8(GetCountryField(kLocationCountryCode, row)));
        ndd_->setText(QString::fromUtf8(GetCountryField(kLocationNDDPrefix, row)));
    }
    ApplyEnablingRules();
}

void ConfigWindow::BrowsePersonalFolders() {
    // sources_[0] is the personal folders row, because it was added first.
    SourceRow& row = sources_[0];
    QString file =
        ChooseExistingFile(this, QString::fromUtf8("Persönliche Ordner-Datei auswählen"),
                           {QString::fromUtf8("Persönliche Ordner-Dateien (*.pst *.ost)"),
                            QString::fromUtf8("Alle Dateien (*)")},
                           row.path->text());
    // An empty result means the chooser was cancelled; the path then stays unchanged.
    if (!file.isEmpty()) row.path->setText(file);
}

void ConfigWindow::AttachFileOrFolderMenu(SourceRow& row, const QString& fileTitle,
                                          const QStringList& filters, const QString& folderTitle) {
    // The menu is owned by the browse button, and setMenu makes the button open it. The lambdas
    // capture the QLineEdit pointer rather than `row`, because `row` refers into sources_, which
    // later push_backs may move.
    auto* menu = new QMenu(row.browse);
    QLineEdit* path = row.path;
    QAction* file = menu->addAction(QString::fromUtf8("Datei auswählen ..."));
    file->setObjectName(QString::fromLatin1(kChooseFileAction));
    connect(file, &QAction::triggered, this, [this, path, fileTitle, filters] {
        QString chosen = ChooseExistingFile(this, fileTitle, filters, path->text());
        if (!chosen.isEmpty()) path->setText(chosen);
    });
    QAction* folder = menu->addAction(QString::fromUtf8("Ordner auswählen ..."));
    folder->setObjectName(QString::fromLatin1(kChooseFolderAction));
    connect(folder, &QAction::triggered, this, [this, path, folderTitle] {
        QString chosen = ChooseFolder(this, folderTitle, path->text());
        if (!chosen.isEmpty()) path->setText(chosen);
    });
    row.browse->setMenu(menu);
}

// The rules run once more, so the saved bits match the boxes at the moment of OK. If Save fails,
// the dialog stays open.
void ConfigWindow::OnOk() {
    if (creating_) return;
    ApplyEnablingRules();
    if (Save()) accept();
}

// No setting is written until every path has passed the control-character check; the first bad
// path gets the focus. After that, every write is attempted even when an earlier one failed. Any
// failure shows a message and returns false.
bool ConfigWindow::Save() {
    for (const SourceRow& row : sources_) {
        if (HasControlCharacter(row.path->text())) {
            ::ShowMessageBox(this,
                             "Der Pfad enthält Steuerzeichen und kann so nicht "
                             "gespeichert werden.",
                             "Einstellungen für Kontakte", BoxOk | BoxIconError);
            row.path->setFocus();
            return false;
        }
    }
    bool ok = RegSetNumber(true, kSettingOptions, options_);
    for (const SourceRow& row : sources_) {
        // The write comes before `&& ok`, so an earlier failure never short-circuits this write.
        ok = RegSetString(true, SourceSetting(row.settingsId, "Source").c_str(),
                          Text(row.path).c_str()) &&
             ok;
        ok =
            RegSetNumber(true, SourceSetting(row.settingsId, "Options").c_str(), row.options) && ok;
    }
    int index = country_->currentIndex();
    // With no selection (index -1), the country read at start is kept. A code of 0 is not written,
    // so the stored country stays as it was.
    uint32_t country = index >= 0 ? country_->itemData(index).toUInt() : savedCountry_;
    if (country != 0)
        ok = SetLocationSetting(kLocationCountry, std::to_string(country).c_str()) && ok;
    ok = SetLocationSetting(kLocationIDDPrefix, Text(idd_).c_str()) && ok;
    ok = SetLocationSetting(kLocationCountryCode, Text(countryCode_).c_str()) && ok;
    ok = SetLocationSetting(kLocationNDDPrefix, Text(ndd_).c_str()) && ok;
    ok = SetLocationSetting(kLocationAreaCode, Text(areaCode_).c_str()) && ok;
    if (!ok) {
        LogPrintf("contacts settings: not every setting could be written");
        ::ShowMessageBox(this, "Die Einstellungen konnten nicht gespeichert werden.",
                         "Einstellungen für Kontakte", BoxOk | BoxIconError);
    }
    return ok;
}

// Paints a 64-pixel white band across the top: the banner pixmap at (12, 12), the title in bold
// from x 64, and a line at y 62.
void ConfigWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(0, 0, width(), 64, Qt::white);
    p.drawPixmap(12, 12, banner_);
    p.setFont(ContactsFont(17, true));
    p.setPen(QColor(0x1d, 0x3f, 0x6e));
    p.drawText(QRect(64, 0, width() - 76, 62), Qt::AlignVCenter | Qt::AlignLeft,
               QString::fromUtf8(kConfigWindowTitle));
    p.setPen(kBandLineColour);
    p.drawLine(0, 62, width(), 62);
}

}  // namespace kd::contacts::ui
