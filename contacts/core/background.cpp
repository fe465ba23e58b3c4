/*
 * Upgrades the stored settings from the layout version in kSettingLibVersion, records the current
 * version, and runs the periodic rebuild loop on the caller's hooks. Each step runs only when the
 * stored version is below its number, so a stored 3 runs just the steps for 4 and 5.
 */
#include "contacts/core/background.h"

#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "contacts/core/item_types.h"
#include "contacts/core/sources.h"

namespace kd::contacts {
namespace {

void SetSourceNumber(const char* id, const char* value, uint32_t number) {
    RegSetNumber(true, SourceSetting(id, value).c_str(), number);
}

}  // namespace

void MigrateContactsSettings() {
    uint32_t version = RegGetNumber(kSettingLibVersion);
    if (version < 2) {
        RegSetNumber(true, kSettingOptions, kOptionSurnameFirst);
        SetSourceNumber(kPersonalFoldersSettingsId, "Type", kTypePersonalFolders);
    }
    if (version < 3) RegSetNumber(true, kSettingUpdatePeriod, kDefaultUpdatePeriod);
    if (version < 4) {
        SetSourceNumber(kVCardSourceId, "Type", kTypeVCard);
        SetSourceNumber(kThunderbirdSourceId, "Type", kTypeThunderbird);
    }
    if (version < 5) {
        const std::string folders = SourceSetting(kPersonalFoldersSettingsId, "Options");
        uint32_t options = RegGetNumber(folders.c_str());
        // Clearing kSourceEnabled alone keeps the source's other option bits.
        if (AsksForAutomation(options)) {
            LogPrintf(
                "contacts: switching off the stored source that reads a mail program's "
                "automation interface, which this system does not have");
            RegSetNumber(true, folders.c_str(), options & ~kSourceEnabled);
        }
        const std::string book = SourceSetting(kRetiredAddressBookSettingsId, "Options");
        options = RegGetNumber(book.c_str());
        if (options & kSourceEnabled) {
            LogPrintf(
                "contacts: switching off the stored system address book source, which this "
                "system does not have");
            RegSetNumber(true, book.c_str(), options & ~kSourceEnabled);
        }
    }
    // Written every time, so the next load skips every step.
    RegSetNumber(true, kSettingLibVersion, kSettingsLayoutVersion);
}

void RunUpdateLoop(const UpdateHooks& hooks) {
    if (RegGetNumber(kSettingOptions) & kOptionUpdateAtStart) hooks.rebuild();
    // The start time counts as the last update even without a rebuild, so the first periodic
    // rebuild waits a full period.
    RegSetNumber(true, kSettingLastUpdate, static_cast<uint32_t>(hooks.now()));
    for (;;) {
        uint32_t options = RegGetNumber(kSettingOptions);
        uint32_t last = RegGetNumber(kSettingLastUpdate);
        uint32_t period = RegGetNumber(kSettingUpdatePeriod);
        // 0 means the default, not a rebuild every minute.
        if (period == 0) period = kDefaultUpdatePeriod;
        auto now = static_cast<uint32_t>(hooks.now());
        // The test is strict: with last 1000 and period 3600, now 4601 rebuilds and 4600 does not.
        if ((options & kOptionUpdatePeriodically) && last + period < now) hooks.rebuild();
        // One-second steps let a false from sleep end the loop within a second.
        for (int second = 0; second < 60; ++second) {
            if (!hooks.sleep(1)) return;
        }
    }
}

}  // namespace kd::contacts
