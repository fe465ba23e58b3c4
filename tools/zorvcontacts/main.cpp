// zorvcontacts: rebuilds, lists and searches the contacts database for administrators, scripts
// and tests.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text/control.h"
#include "contacts/core/contact_list.h"
#include "contacts/core/contact_record.h"
#include "contacts/core/database.h"
#include "contacts/core/rebuild.h"

namespace {

using namespace kd::contacts;

// kSourceFailed also covers a rebuilt database that could not replace the old one, as Update
// shows.
enum Exit { kOk = 0, kSourceFailed = 1, kUsage = 2 };

const char kUsageText[] =
    "Aufruf:\n"
    "  zorvcontacts update         Kontakte jetzt aus allen eingeschalteten Quellen neu aufbauen\n"
    "  zorvcontacts list [--json]  alle Kontakte mit ihren Nummern und Adressen\n"
    "  zorvcontacts search TEXT    Kontakte, deren Name, Firma oder Abteilung TEXT enthält\n"
    "\n"
    "Jede Zeile eines Eintrags nennt den Typcode (0x30001 Telefon geschäftlich, 0x30200 Fax,\n"
    "0x40000 E-Mail, ...) und den Wert.\n"
    "\n"
    "Exit-Codes: 0 Erfolg, 1 eine Quelle ist fehlgeschlagen (der Grund steht auf stderr) oder\n"
    "            die Datenbank konnte nicht ersetzt werden, 2 falscher Aufruf\n";

// A null problem prints only the usage text; either way the exit code is kUsage (2).
int Usage(const char* problem) {
    if (problem) std::fprintf(stderr, "zorvcontacts: %s\n", problem);
    std::fputs(kUsageText, stderr);
    return kUsage;
}

// Values may hold line breaks (notes): one output line per item, so they are shown escaped.
std::string OneLine(const std::string& value) {
    // A newline becomes the two characters backslash and n, so "Zeile1\nZeile2" prints as
    // Zeile1\nZeile2 on one line; other control bytes become one space each, and every other byte
    // passes unchanged.
    std::string out;
    for (char c : value) {
        if (c == '\n') {
            out += "\\n";
        } else if (kd::text::IsControlByte(c)) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

int Update() {
    RebuildReport report;
    // The report holds one outcome per source plus whether the rebuilt database was installed; the
    // loop below only prints it.
    RebuildContacts(nullptr, kRebuildReadFully, &report);
    int result = kOk;
    bool anyEnabled = false;
    // anyEnabled and result are gathered over all sources; a failed enabled source sets exit code
    // 1 but does not stop the report on the others.
    for (const SourceOutcome& s : report.sources) {
        anyEnabled = anyEnabled || s.enabled;
        if (!s.enabled) {
            std::printf("%s: ausgeschaltet\n", s.name.c_str());
        } else if (s.ok && report.installed) {
            std::printf("%s: %zu Kontakte gelesen, %zu übernommen\n", s.name.c_str(), s.offered,
                        s.stored);
        } else if (s.ok) {
            // Read, but the database that would have held them did not replace the old one.
            std::printf("%s: %zu Kontakte gelesen, nicht gespeichert\n", s.name.c_str(), s.offered);
        } else {
            std::printf("%s: fehlgeschlagen, bisherige Kontakte behalten\n", s.name.c_str());
            std::fprintf(stderr, "zorvcontacts: %s: %s\n", s.name.c_str(),
                         OneLine(s.error).c_str());
            result = kSourceFailed;
        }
    }
    // A database that was not installed fails the run even when every source read fine, and the
    // note about no enabled source is printed only after a successful install.
    if (!report.installed) {
        std::fprintf(stderr, "zorvcontacts: %s\n", OneLine(report.error).c_str());
        return kSourceFailed;
    }
    if (!anyEnabled) std::printf("Keine Quelle eingeschaltet: nichts zu lesen.\n");
    return result;
}

// A fresh record for each entry, so the items of one contact never carry over into the next.
std::vector<ContactItem> ItemsOf(int ref) {
    ContactRecord record;
    ReadContactItems(ref, record);
    return record.items();
}

void PrintEntry(const ContactListEntry& entry) {
    std::printf("%s\n", OneLine(entry.displayName).c_str());
    for (const ContactItem& item : ItemsOf(entry.ref)) {
        // The type is printed in hex padded to at least five digits, e.g. 0x30001, and the value
        // is kept to one line by OneLine.
        std::printf("  0x%05x %s\n", item.type, OneLine(item.value).c_str());
    }
}

int List(bool json) {
    std::vector<ContactListEntry> entries = LoadContactList();
    if (!json) {
        for (const ContactListEntry& e : entries) PrintEntry(e);
        return kOk;
    }
    nlohmann::json out = nlohmann::json::array();
    for (const ContactListEntry& e : entries) {
        nlohmann::json items = nlohmann::json::array();
        for (const ContactItem& item : ItemsOf(e.ref)) {
            char code[16];
            // Sixteen bytes hold "0x", eight hex digits and the terminator.
            std::snprintf(code, sizeof code, "0x%05x", item.type);
            items.push_back({{"type", code}, {"value", item.value}});
        }
        out.push_back({{"ref", e.ref}, {"name", e.displayName}, {"items", items}});
    }
    // Texts that are not UTF-8 (an old database) are shown with replacement characters.
    std::printf("%s\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return kOk;
}

int Search(const char* text) {
    std::vector<ContactListEntry> entries = LoadContactList();
    // FilterContactList yields indices into entries, so entries must stay unchanged while they are
    // used.
    for (size_t i : FilterContactList(entries, text)) PrintEntry(entries[i]);
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage(nullptr);
    std::string command = argv[1];
    // Each command is accepted only with its exact argument count; anything else, extra arguments
    // included, falls through to the usage error with exit 2.
    if (command == "update" && argc == 2) return Update();
    if (command == "list" && argc == 2) return List(false);
    if (command == "list" && argc == 3 && std::strcmp(argv[2], "--json") == 0) return List(true);
    if (command == "search" && argc == 3) return Search(argv[2]);
    // Help is recognised only as the first argument and goes to stdout with exit 0, while the
    // usage error goes to stderr.
    if (command == "-h" || command == "--help") {
        std::fputs(kUsageText, stdout);
        return kOk;
    }
    return Usage("unbekannter Befehl oder falsche Zahl von Argumenten");
}
