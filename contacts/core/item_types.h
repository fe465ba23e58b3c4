// The vocabulary every part of the contacts library shares: item type codes, the database tags
// of the sources and the names of their settings.
//
// An item type code has three byte-wide parts: category (bits 16-23), kind within the category
// (bits 8-15) and variant (bits 0-7). Compare with the masks below.
#pragma once

#include <cstdint>
#include <string>

namespace kd::contacts {

constexpr uint32_t kCategoryMask = 0xFF0000;
constexpr uint32_t kKindMask = 0xFFFF00;

inline constexpr uint32_t CategoryOf(uint32_t type) {
    return type & kCategoryMask;
}
inline constexpr uint32_t KindOf(uint32_t type) {
    return type & kKindMask;
}

inline constexpr uint32_t kDisplayName =
    0x10000;  // formed by AddContact, never taken from a source
inline constexpr uint32_t kGender = 0x10100;
inline constexpr uint32_t kTitle = 0x10200;
inline constexpr uint32_t kGivenName = 0x10300;
inline constexpr uint32_t kMiddleName = 0x10400;
inline constexpr uint32_t kSurname = 0x10500;
inline constexpr uint32_t kSuffix = 0x10600;
inline constexpr uint32_t kCompany = 0x20100;
inline constexpr uint32_t kDepartment = 0x20200;
inline constexpr uint32_t kJobTitle = 0x20300;
inline constexpr uint32_t kPhone = 0x30000;
inline constexpr uint32_t kMobile = 0x30100;
inline constexpr uint32_t kFax = 0x30200;
inline constexpr uint32_t kPager = 0x30300;
inline constexpr uint32_t kTelex = 0x30400;
inline constexpr uint32_t kVoip = 0x30500;
inline constexpr uint32_t kVideo = 0x30600;
inline constexpr uint32_t kEmail = 0x40000;
inline constexpr uint32_t kAddress = 0x50000;
inline constexpr uint32_t kCountry = 0x50100;
inline constexpr uint32_t kRegion = 0x50200;
inline constexpr uint32_t kCity = 0x50300;
inline constexpr uint32_t kPostalCode = 0x50400;
inline constexpr uint32_t kStreet = 0x50500;
inline constexpr uint32_t kPostBox = 0x50600;
inline constexpr uint32_t kExtendedAddress = 0x50700;
inline constexpr uint32_t kNotes = 0x60000;
inline constexpr uint32_t kCreated = 0x70100;
inline constexpr uint32_t kModified = 0x70200;
inline constexpr uint32_t kBirthday = 0x70300;
inline constexpr uint32_t kWebPage = 0x80000;
inline constexpr uint32_t kBusinessHomePage = 0x80001;
inline constexpr uint32_t kPersonalHomePage = 0x80002;
inline constexpr uint32_t kUniqueKey = 0x90000;

// Variants of telephone, e-mail and address codes.
inline constexpr uint32_t kUnspecified = 0x00;
inline constexpr uint32_t kBusiness = 0x01;
inline constexpr uint32_t kHome = 0x02;
inline constexpr uint32_t kOther = 0x03;
inline constexpr uint32_t kMailing = 0x04;  // addresses only

constexpr uint32_t kPhoneCategory = 0x30000;
inline constexpr bool IsTelephone(uint32_t type) {
    return CategoryOf(type) == kPhoneCategory;
}

// Database tags (`srcid`) and settings identifiers. The personal folders file keeps the tag and
// settings of the first source, which read the same files; stored databases and settings rely on
// them as they are (tag and settings identifier differ).
inline constexpr const char kPersonalFoldersTag[] = "{F70E4642-6326-11E1-B098-94654824019B}";
inline constexpr const char kPersonalFoldersSettingsId[] = "{D526B820-6326-11E1-B4EF-19654824019B}";
// The settings of the system address book of earlier versions, a source this system does not
// have: read only to say in the log that they are ignored.
inline constexpr const char kRetiredAddressBookSettingsId[] =
    "{F70E4642-6326-11E1-B098-94654824019B}";
inline constexpr const char kTestDataTag[] = "{15CC1FF2-9BA0-46FD-B022-8694770F8AF1}";
// The other sources. Tag and settings identifier are the same.
inline constexpr const char kVCardSourceId[] = "{6E0C27D4-3B51-4F0A-9C7E-52A41D8B9E13}";
inline constexpr const char kThunderbirdSourceId[] = "{A83F5B21-0D6C-4E97-B1A2-7C9E3D40F5B8}";

// "Type" values of the sources' settings keys.
enum SourceType : uint32_t {
    kTypePersonalFolders = 1,
    // 2 was the system address book.
    kTypeVCard = 3,
    kTypeThunderbird = 4,
};

// Settings of the library, relative to the product key.
inline constexpr const char kSettingLibVersion[] = "Contacts\\LibVersion";
inline constexpr const char kSettingOptions[] = "Contacts\\Options";
inline constexpr const char kSettingUpdatePeriod[] = "Contacts\\UpdatePeriod";
inline constexpr const char kSettingLastUpdate[] = "Contacts\\LastUpdate";
inline constexpr const char kSettingWindowData[] = "Contacts\\WindowData";

// Bits of "Contacts\Options".
enum OptionBits : uint32_t {
    kOptionSurnameFirst = 0x2,
    kOptionUpdateAtStart = 0x8,
    kOptionUpdatePeriodically = 0x10,
    kOptionUpdateOnOpen = 0x20,
};
// Bits of a source's "Options".
enum SourceOptionBits : uint32_t {
    kSourceEnabled = 0x1,
    // Personal folders: read the file named by "Source". Earlier versions read a mail program's
    // automation interface without it, which this system does not have: such a setting is
    // ignored.
    kSourceOwnFile = 0x2,
};

// "Contacts\<id>\<value>".
inline std::string SourceSetting(const char* id, const char* value) {
    return std::string("Contacts\\") + id + "\\" + value;
}

}  // namespace kd::contacts
