// The contact sources the rebuild reads, each behind the same small interface: where its settings
// live, which tag its contacts carry, how it reads, and what the user is told when it fails.
//
// Every source keeps "Contacts\<settings id>\Options" (bit value 1: enabled), "Source" (a path
// where it reads a file), "LastUpdate" (last successful read) and "Type".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "contacts/core/contact_record.h"
#include "contacts/core/contacts_ui.h"

namespace kd::contacts {

// Flags of a rebuild.
enum RebuildFlags : uint32_t {
    kRebuildShowMessages = 0x1,  // message boxes for the user
    kRebuildReadFully = 0x2,     // read every source fully
};

struct SourceFailureTexts {
    const char* logPrefix;  // the log line before the import error text
    const char* caption;    // of the message box
    MessageIcon icon;
};

class ContactSource {
  public:
    virtual ~ContactSource() = default;
    virtual const char* Name() const = 0;        // for reports: "PST-Datei", "vCard", ...
    virtual const char* SettingsId() const = 0;  // "{...}" under "Contacts"
    virtual const char* Tag() const = 0;         // `srcid` of its contacts
    // Reads every contact and hands each to `callback`; true on success. On failure the reason
    // is in the thread's import error record.
    virtual bool Read(ContactCallback callback, ImportTarget& target, uint32_t flags) = 0;
    // The texts for the last failed Read.
    virtual SourceFailureTexts FailureTexts() const = 0;

    virtual bool Enabled() const;
    std::string Setting(const char* value) const;  // "Contacts\<id>\<value>"
};

// The sources in the order the rebuild reads them: a personal folders file, vCard files,
// Thunderbird address books.
std::vector<std::unique_ptr<ContactSource>> MakeDefaultSources();

// Settings of earlier versions that switch on a source this system does not have (see
// kSourceOwnFile and kRetiredAddressBookSettingsId): true when `options` of the personal folders
// source asks for the automation interface.
bool AsksForAutomation(uint32_t options);

// The readers behind them.
// The personal folders file named by the source's "Source" setting.
bool ReadPersonalFolders(ContactCallback callback, ImportTarget& target);
bool ReadPersonalFoldersFile(const std::string& path, ContactCallback callback,
                             ImportTarget& target);
// vCard files: one file, or every "*.vcf"/"*.vcard" file in a folder.
bool ReadVCardSource(const std::string& path, ContactCallback callback, ImportTarget& target);
// A Thunderbird address book file, or every "*.sqlite" address book of a profile folder.
bool ReadThunderbirdSource(const std::string& path, ContactCallback callback, ImportTarget& target);

}  // namespace kd::contacts
