// Saving the pages, in the order the steps depend on: a confirmation address the user does not
// want after all ends saving with everything before it kept, and the server comes last because
// its test may keep the window open.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>

#include <cerrno>

#include "client/ui/settings_rules.h"
#include "client/ui/settings_window.h"
#include "common/cpp/log.h"
#include "common/cpp/phone_numbers.h"
#include "common/cpp/settings.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"
#include "toolkit/message_box.h"

namespace kd::ui {

namespace {

const char kMailQuestion[] =
    "Der angegebene E-Mail-Adresse hat kein gültiges Format.  \nWollen sie diese Adresse "
    "trotzdem verwenden?";

std::string Edited(const QLineEdit* edit, size_t maxBytes) {
    return SettingText(edit->text().toStdString(), maxBytes);
}

void Failed(const char* what, const char* name) {
    LogSystemError(StrFormat("%s(%s)", what, name).c_str(), static_cast<uint32_t>(errno));
}

// Writes a text setting when the edit differs from what is stored.
void SaveText(const char* name, const QLineEdit* edit, size_t maxBytes, bool exact = false) {
    std::string stored;
    RegGetString(name, stored);
    const std::string text = Edited(edit, maxBytes);
    if (TextChanged(stored, text, exact) && !RegSetString(true, name, text.c_str()))
        Failed("RegSetString", name);
}

void SavePassword(const char* name, const QLineEdit* edit) {
    std::string stored;
    RegGetPassword(name, stored);
    const std::string text = Edited(edit, 63);
    if (text != stored && !RegSetPassword(true, name, text.c_str())) Failed("RegSetPassword", name);
}

void SaveNumber(const char* name, uint32_t value) {
    if (RegGetNumber(name) != value && !RegSetNumber(true, name, value))
        Failed("RegSetNumber", name);
}

}  // namespace

bool SettingsWindow::SaveSettingsPages() {
    // 1. The server's queue, as the user last set its box.
    SaveNumber("KXTPAsyncOperation", asyncOperation_ ? 1 : 0);
    // 2. Both pairs of logon values; passwords only ever scrambled.
    SaveText("FaxServerUser", user_, 63, true);
    SavePassword("FaxServerPass", password_);
    SaveText("KXTP2IWAUser", iwaUser_, 63, true);
    SavePassword("KXTP2IWAPass", iwaPassword_);
    // 3. The outside-line prefix.
    SaveText("DialPrefix", dialPrefix_, 127);
    if (const QString max = dialPrefixMax_->text(); !max.isEmpty())
        SaveNumber("DialPrefixMax", max.toUInt());
    // 4. The multi-user switch belongs to the machine: one value for every user of it.
    const uint32_t multiUser = multiUser_->isChecked() ? 1 : 0;
    if (multiUser_->isVisibleTo(pages_[0]) && multiUser != RegGetNumber("MultiUserEnv")) {
        if (RegSetNumber(false, "MultiUserEnv", multiUser))
            RegSetString(true, "MultiUserEnv", nullptr);
        else
            Failed("RegSetNumber", "MultiUserEnv");
    }
    // 5. The own number for callbacks.
    SaveText("LocalNr", localNr_, 127);
    // 6. The confirmation address, checked when it changed.
    std::string storedMail;
    RegGetString("FaxCopyMail", storedMail);
    const std::string mail = Edited(copyMail_, 127);
    if (!mail.empty() && TextChanged(storedMail, mail, false) && !MailAddressFormOk(mail)) {
        if (ShowMessageBox(window(), kMailQuestion, "ZORV-Client", BoxYesNo) != BoxResultYes)
            return false;
    }
    if (!RegSetString(true, "FaxCopyMail", mail.c_str())) Failed("RegSetString", "FaxCopyMail");
    // 7. When a confirmation goes out.
    if (notify_->currentIndex() >= 0)
        SaveNumber("NotifyPolicy", static_cast<uint32_t>(notify_->currentIndex()));
    // 8. The fax identification and the repeats.
    SaveText("TSID", tsid_, 20);
    SaveText("CLIP", clip_, 64);
    SaveText("Name", senderName_, 63);
    SaveNumber("FaxRepeatTimeout", static_cast<uint32_t>(repeatTimeout_->value()));
    SaveNumber("FaxRepeatMax", static_cast<uint32_t>(repeatMax_->value()));
    // 9. The location.
    // The first entry also stands for a country outside the table; such a country stays stored.
    const int index = country_->currentIndex();
    const uint32_t storedCountry = RegGetNumber("Country");
    bool keepCountry = index == 0 && storedCountry != 0;
    for (size_t i = 0; i < CountryTableSize(); ++i)
        if (GetCountryCode(i) == storedCountry) keepCountry = false;
    if (index >= 0 && !keepCountry) {
        const std::string code = std::to_string(GetCountryCode(static_cast<size_t>(index)));
        if (!SetLocationSetting(kLocationCountry, code.c_str()))
            Failed("SetLocationSetting", "Country");
    }
    const std::pair<int, QLineEdit*> location[] = {{kLocationIDDPrefix, idd_},
                                                   {kLocationCountryCode, countryCode_},
                                                   {kLocationNDDPrefix, ndd_},
                                                   {kLocationAreaCode, areaCode_}};
    for (const auto& [field, edit] : location) {
        const std::string text = Edited(edit, 7);
        if (!SetLocationSetting(field, text.c_str())) Failed("SetLocationSetting", "location");
    }
    // 10. The start at login, in the desktop's autostart folder rather than the settings.
    SaveAutostart();
    // ClientOptions is not edited here and keeps its value.
    // 11. The server, tested when it changed.
    return SaveServerName();
}

}  // namespace kd::ui
