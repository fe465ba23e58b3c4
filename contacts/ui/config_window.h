// The contacts settings window "Einstellungen für Kontakte": the telephone location, the contact
// sources (each enabled with its file or folder) and when the contacts are updated. Nothing is
// written before "OK".
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>

#include <cstdint>
#include <vector>

namespace kd::contacts::ui {

class ConfigWindow : public QDialog {
  public:
    ConfigWindow();

    // The rules of which controls can be used, from the check boxes and the country.
    void ApplyEnablingRules();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    // One contact source: its check box, the file or folder it reads and the browse button.
    struct SourceRow {
        const char* settingsId = nullptr;
        uint32_t onBits = 0;  // the bits of "Options" that a tick stands for
        QCheckBox* enabled = nullptr;
        QLineEdit* path = nullptr;
        QPushButton* browse = nullptr;
        uint32_t options = 0;  // working copy of the source's "Options"
    };

    SourceRow& AddSource(const char* settingsId, uint32_t onBits, int picture, double y,
                         int enabledId, const char* enabledText, int pathId, int browseId);
    void CreateLocation();
    void CreateUpdateOptions(double y);
    void OnCountryChanged();
    void BrowsePersonalFolders();
    // A source that reads one file or a whole folder: its browse button offers both.
    void AttachFileOrFolderMenu(SourceRow& row, const QString& fileTitle,
                                const QStringList& filters, const QString& folderTitle);
    void OnOk();
    // Writes every setting; false (after telling the user) when a value is unusable or a
    // setting cannot be written.
    bool Save();

    std::vector<SourceRow> sources_;
    QComboBox* country_ = nullptr;
    QLineEdit* idd_ = nullptr;
    QLineEdit* countryCode_ = nullptr;
    QLineEdit* ndd_ = nullptr;
    QLineEdit* areaCode_ = nullptr;
    QCheckBox* onOpen_ = nullptr;
    QCheckBox* atStart_ = nullptr;
    QCheckBox* periodically_ = nullptr;
    QPixmap banner_;
    uint32_t options_ = 0;       // working copy of "Contacts\Options"
    uint32_t savedCountry_ = 0;  // "Country" as it was, kept when it is not in the table
    bool creating_ = true;
};

}  // namespace kd::contacts::ui
