// The address book the window tests show: a vCard file with five contacts, enabled as the only
// source (the sources that are missing on Linux are off, so no box about them pops up).
#pragma once

#include <string>

#include "common/cpp/settings.h"
#include "contacts/core/item_types.h"
#include "tests/harness/sandbox.h"

namespace kd::test {

inline constexpr char kSampleCards[] =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Schmidt;Anna;;;\r\nFN:Anna Schmidt\r\n"
    "ORG:Nordlicht GmbH;Vertrieb\r\nTEL;TYPE=work,voice:+49 30 1111\r\n"
    "TEL;TYPE=work,fax:+49 30 1112\r\nTEL;TYPE=home,fax:+49 30 1113\r\n"
    "EMAIL;TYPE=internet:anna@nordlicht.example\r\nURL:https://nordlicht.example\r\n"
    "ADR;TYPE=work:;;Hafenstr. 1;Kiel;;24103;Deutschland\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Müller;Bernd;;;\r\nFN:Bernd Müller\r\n"
    "TEL;TYPE=cell:0171 2222\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Zeppelin Werke\r\nORG:Zeppelin Werke\r\n"
    "TEL:0711 3333\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Zander;Clara;;;\r\nFN:Clara Zander\r\n"
    "ORG:Nordlicht GmbH;Einkauf\r\nTEL;TYPE=work:+49 30 4444\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Öztürk;Dieter;;;\r\nFN:Dieter Öztürk\r\n"
    "TEL;TYPE=home:040 5555\r\nEND:VCARD\r\n";
inline constexpr size_t kSampleCount = 5;

// Writes the cards to <sandbox>/cards.vcf and makes the vCard file the only enabled source, with
// display names given name first. Returns the file's path.
inline std::string UseSampleCards(const Sandbox& sandbox) {
    using namespace kd::contacts;
    std::string path = sandbox.path("cards.vcf");
    WriteFile(path, kSampleCards);
    RegSetNumber(true, kSettingLibVersion, 5);
    RegSetNumber(true, kSettingOptions, 0);
    RegSetNumber(true, SourceSetting(kPersonalFoldersSettingsId, "Options").c_str(), 0);
    RegSetNumber(true, SourceSetting(kVCardSourceId, "Options").c_str(), kSourceEnabled);
    RegSetString(true, SourceSetting(kVCardSourceId, "Source").c_str(), path.c_str());
    return path;
}

}  // namespace kd::test
