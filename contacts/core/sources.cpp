#include "contacts/core/sources.h"

#include "common/cpp/settings.h"
#include "contacts/core/item_types.h"

namespace kd::contacts {

bool ContactSource::Enabled() const {
    return (RegGetNumber(Setting("Options").c_str()) & kSourceEnabled) != 0;
}

std::string ContactSource::Setting(const char* value) const {
    return SourceSetting(SettingsId(), value);
}

namespace {

std::string SourcePath(const ContactSource& source) {
    std::string path;
    RegGetString(source.Setting("Source").c_str(), path);
    return path;
}

class OutlookSource : public ContactSource {
  public:
    const char* Name() const override { return "Outlook"; }
    const char* SettingsId() const override { return kOutlookSettingsId; }
    const char* Tag() const override { return kOutlookTag; }
    bool Read(ContactCallback callback, ImportTarget& target, uint32_t) override {
        // Every read is a full one: a shortcut for an unchanged file would leave the new
        // database without the file's contacts.
        ownFile_ = (RegGetNumber(Setting("Options").c_str()) & kSourceOwnFile) != 0;
        return ownFile_ ? ReadPersonalFolders(callback, target)
                        : ReadOutlookContacts(callback, target);
    }
    SourceFailureTexts FailureTexts() const override {
        if (ownFile_) {
            return {"Fehler beim Lesen der PST-Datei: ", "Fehler beim Lesen der PST-Datei",
                    MessageIcon::Warning};
        }
        return {"Fehler beim Lesen der Outlook-Kontakte: ",
                "Fehler beim Lesen der Outlook-Kontakte", MessageIcon::Error};
    }

  private:
    bool ownFile_ = false;
};

class AddressBookSource : public ContactSource {
  public:
    const char* Name() const override { return "Adressbuch"; }
    const char* SettingsId() const override { return kAddressBookSettingsId; }
    const char* Tag() const override { return kAddressBookTag; }
    bool Read(ContactCallback callback, ImportTarget& target, uint32_t) override {
        return ReadAddressBook(callback, target);
    }
    SourceFailureTexts FailureTexts() const override {
        return {"Fehler beim Lesen der Adressbuch-Kontakte: ",
                "Fehler beim Lesen der Adressbuch-Kontakte", MessageIcon::Error};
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
    sources.push_back(std::make_unique<OutlookSource>());
    sources.push_back(std::make_unique<AddressBookSource>());
    sources.push_back(std::make_unique<VCardSource>());
    sources.push_back(std::make_unique<ThunderbirdSource>());
    return sources;
}

}  // namespace kd::contacts
