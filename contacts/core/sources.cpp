/*
 * Supplies the three contact sources the rebuild reads, and the settings helpers they share. Each
 * source answers under its own settings id, so Setting builds the settings path from that id and
 * Enabled tests the enabled bit of its "Options" value. The personal folders source overrides
 * Enabled to refuse options left over from the automation interface. The vCard and Thunderbird
 * sources pass the path stored in their "Source" setting to the matching reader.
 * MakeDefaultSources returns fresh instances in reading order on each call.
 */
#include "contacts/core/sources.h"

#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "contacts/core/item_types.h"

namespace kd::contacts {

// True only when the enabled bit is set and kSourceOwnFile is clear. An enabled source that names
// its own file is read normally, and a disabled one is never flagged.
bool AsksForAutomation(uint32_t options) {
    return (options & kSourceEnabled) != 0 && (options & kSourceOwnFile) == 0;
}

// Reads the source's "Options" value on every call, so a changed setting takes effect on the next
// call without recreating the source.
bool ContactSource::Enabled() const {
    return (RegGetNumber(Setting("Options").c_str()) & kSourceEnabled) != 0;
}

std::string ContactSource::Setting(const char* value) const {
    return SourceSetting(SettingsId(), value);
}

namespace {

// The result of RegGetString is not checked, so the readers receive whatever path holds; an empty
// path makes ReadThunderbirdSource report ENOENT.
std::string SourcePath(const ContactSource& source) {
    std::string path;
    RegGetString(source.Setting("Source").c_str(), path);
    return path;
}

class PersonalFoldersSource : public ContactSource {
  public:
    const char* Name() const override { return "PST-Datei"; }
    const char* SettingsId() const override { return kPersonalFoldersSettingsId; }
    const char* Tag() const override { return kPersonalFoldersTag; }
    // Leftover automation settings make this source count as disabled instead of failing its read,
    // and the reason is logged on every call.
    bool Enabled() const override {
        uint32_t options = RegGetNumber(Setting("Options").c_str());
        if (AsksForAutomation(options)) {
            LogPrintf(
                "contacts: the stored personal folders source names no file but the mail "
                "program's automation interface, which this system does not have; ignored");
            return false;
        }
        return (options & kSourceEnabled) != 0;
    }
    bool Read(ContactCallback callback, ImportTarget& target, uint32_t) override {
        // Every read is a full one: a shortcut for an unchanged file would leave the new
        // database without the file's contacts.
        return ReadPersonalFolders(callback, target);
    }
    SourceFailureTexts FailureTexts() const override {
        return {"Fehler beim Lesen der PST-Datei: ", "Fehler beim Lesen der PST-Datei",
                MessageIcon::Warning};
    }
};

class VCardSource : public ContactSource {
  public:
    const char* Name() const override { return "vCard"; }
    const char* SettingsId() const override { return kVCardSourceId; }
    const char* Tag() const override { return kVCardSourceId; }
    bool Read(ContactCallback callback, ImportTarget& target, uint32_t) override {
        return ReadVCardSource(SourcePath(*this), callback, target);
    }
    SourceFailureTexts FailureTexts() const override {
        return {"Fehler beim Lesen der vCard-Dateien: ", "Fehler beim Lesen der vCard-Dateien",
                MessageIcon::Warning};
    }
};

class ThunderbirdSource : public ContactSource {
  public:
    const char* Name() const override { return "Thunderbird"; }
    const char* SettingsId() const override { return kThunderbirdSourceId; }
    const char* Tag() const override { return kThunderbirdSourceId; }
    bool Read(ContactCallback callback, ImportTarget& target, uint32_t) override {
        return ReadThunderbirdSource(SourcePath(*this), callback, target);
    }
    SourceFailureTexts FailureTexts() const override {
        return {"Fehler beim Lesen des Thunderbird-Adressbuchs: ",
                "Fehler beim Lesen des Thunderbird-Adressbuchs", MessageIcon::Warning};
    }
};

}  // namespace

std::vector<std::unique_ptr<ContactSource>> MakeDefaultSources() {
    std::vector<std::unique_ptr<ContactSource>> sources;
    sources.push_back(std::make_unique<PersonalFoldersSource>());
    sources.push_back(std::make_unique<VCardSource>());
    sources.push_back(std::make_unique<ThunderbirdSource>());
    return sources;
}

}  // namespace kd::contacts
