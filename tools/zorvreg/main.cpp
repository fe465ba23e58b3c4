// zorvreg: reads and writes the product's registry values for administrators and scripts.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "common/cpp/textutil.h"
#include "common/secrets/keyring.h"
#include "platform/registry/registry.h"

namespace {

using kd::reg::Root;
using kd::reg::Value;

// kMissing comes only from get and delete when the value is absent; kFailed covers unreadable or
// unwritable hives, keyring failures, undecodable passwords and a failed write to stdout.
enum Exit { kOk = 0, kMissing = 1, kUsage = 2, kFailed = 3 };

const char kUsageText[] =
    "Aufruf:\n"
    "  zorvreg get [--password] NAME\n"
    "  zorvreg --user|--machine get [--password] NAME\n"
    "  zorvreg --user|--machine set NAME TYP WERT...\n"
    "  zorvreg --user|--machine delete NAME\n"
    "  zorvreg --user|--machine export\n"
    "\n"
    "NAME ist relativ zum Schlüssel SOFTWARE\\HALVORIN\\ZORVKX; ein NAME mit Backslashes\n"
    "(Contacts\\Options) nennt einen Wert in einem Unterschlüssel, ein leerer NAME den\n"
    "Standardwert. Ohne --user oder --machine liest get wie der Client zuerst den\n"
    "Benutzerbereich, dann den Maschinenbereich.\n"
    "\n"
    "TYP:\n"
    "  sz        Text (ein WERT)\n"
    "  dword     32-Bit-Zahl, dezimal oder hexadezimal mit 0x (ein WERT)\n"
    "  multi     Textliste, ein WERT je Text (keine leeren Texte)\n"
    "  binary    Bytes als Hexadezimalziffern, mit oder ohne Trennzeichen\n"
    "  password  Kennwort (ein WERT, höchstens 63 Bytes; \"-\" liest es aus der ersten\n"
    "            Zeile der Standardeingabe). Wie beim Client liegt ein Kennwort des\n"
    "            Benutzerbereichs im Schlüsselbund der Sitzung, wenn einer läuft, sonst\n"
    "            verschleiert im Hive; ein Kennwort im Hive zieht dabei dorthin um.\n"
    "\n"
    "get gibt Texte unverändert aus, Zahlen dezimal, Textlisten einen Text je Zeile und\n"
    "alles andere hexadezimal. Ein Kennwort erscheint nur mit --password im Klartext;\n"
    "nur get --password liest auch den Schlüsselbund. delete löscht im Benutzerbereich\n"
    "auch das Kennwort gleichen Namens im Schlüsselbund.\n"
    "export gibt den ganzen Hive im REGEDIT4-Format aus.\n"
    "\n"
    "Exit-Codes: 0 Erfolg, 1 Wert nicht vorhanden, 2 falscher Aufruf,\n"
    "            3 anderer Fehler (Hive nicht lesbar oder nicht schreibbar, z. B. fehlende\n"
    "              Rechte; Kennwort nicht lesbar)\n";

// An empty problem prints the usage text alone, as when no command is given.
int Usage(const std::string& problem) {
    if (!problem.empty()) std::fprintf(stderr, "zorvreg: %s\n", problem.c_str());
    std::fputs(kUsageText, stderr);
    return kUsage;
}

std::string ErrorText(int e) {
    char buf[256];
    return strerror_r(e, buf, sizeof buf);  // the GNU form returns the text
}

const char* ScopeName(Root root) {
    return root == Root::CurrentUser ? "Benutzer-Hive" : "Maschinen-Hive";
}

// The message names the scope and its hive path, e.g. with what "gelesen" it ends as "... kann
// nicht gelesen werden: <errno text>".
int Failure(Root root, const char* what, int e) {
    std::fprintf(stderr, "zorvreg: %s %s kann nicht %s werden: %s\n", ScopeName(root),
                 kd::reg::HivePathOf(root).c_str(), what, ErrorText(e).c_str());
    return kFailed;
}

// Decimal, or hexadecimal after 0x; the whole text, at most 32 bits.
std::optional<uint32_t> ParseNumber(const std::string& text) {
    // "0x1F" switches to base 16 and yields 1*16+15 = 31; "0x" alone is not longer than two bytes,
    // so it is parsed as decimal and fails at 'x'; an empty text fails at the check below; a sign
    // fails as a non-digit.
    uint64_t v = 0;
    size_t i = 0;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i >= text.size()) return std::nullopt;
    for (; i < text.size(); ++i) {
        char c = text[i];
        int d = c >= '0' && c <= '9'                 ? c - '0'
                : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
        if (d < 0) return std::nullopt;
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        // Tested after every digit, so v is at most 0xffffffff before the next step and v*16+15
        // still fits in 64 bits; "4294967296" passes the limit on its last digit and is rejected.
        if (v > 0xffffffffull) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

// Hex digit pairs; blanks, ':', ',', '-' may separate bytes.
std::optional<std::string> ParseHexBytes(const std::vector<std::string>& parts) {
    // Digits of all parts go into one string, but each part must hold whole bytes: "a b" fails at
    // the blank, and the two arguments "a" "b" fail at the end of the first; "de:ad" "BE EF" gives
    // the four bytes DE AD BE EF.
    std::string digits;
    for (const std::string& p : parts) {
        for (char c : p) {
            if (std::strchr(" \t:,-", c)) {
                if (digits.size() % 2) return std::nullopt;  // a separator splits a byte
                continue;
            }
            if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
            digits.push_back(c);
        }
        if (digits.size() % 2) return std::nullopt;
    }
    auto nibble = [](char c) {
        // c | 0x20 lower-cases 'A'..'F', so 'B' yields 11 just as 'b' does.
        return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;  // checked by isxdigit above
    };
    std::string bytes;
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<char>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
    return bytes;
}

// Two lowercase digits per byte, high nibble first, with no separator: bytes 0x0A 0xFF give
// "0aff", and empty data gives an empty line.
std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

bool IsTextType(uint32_t type) {
    return type == kd::reg::kTypeString || type == kd::reg::kTypeExpandString;
}

void PrintValue(const Value& v) {
    uint32_t number = 0;
    if (IsTextType(v.type)) {
        // Text is cut at its first NUL, so a terminated string prints without the terminator; data
        // without any NUL prints whole.
        std::string text = v.data.substr(0, v.data.find('\0'));
        std::printf("%s\n", text.c_str());
    } else if (kd::reg::DwordOf(v, number)) {
        std::printf("%u\n", number);
    } else if (v.type == kd::reg::kTypeMultiString) {
        // Each NUL-terminated string goes on its own line; the loop stops at an empty string (the
        // list's final terminator) or at the end of the data, so a last string without a NUL still
        // prints.
        size_t pos = 0;
        while (pos < v.data.size() && v.data[pos] != '\0') {
            size_t end = v.data.find('\0', pos);
            if (end == std::string::npos) end = v.data.size();
            std::printf("%s\n", v.data.substr(pos, end - pos).c_str());
            pos = end + 1;
        }
    } else {
        std::printf("%s\n", Hex(v.data).c_str());
    }
}

// The store of the user's passwords outside the hive, when the session has a keyring. What the
// keyring does is told in the user's log.
PasswordStore* UserKeyring() {
    // Sets the user log mode and selects the desktop keyring before asking for the store; callers
    // treat a null store as no keyring.
    SetLogMode(LogUser);
    kd::secrets::UseDesktopKeyring();
    return RegPasswordStore();
}

int Get(std::optional<Root> scope, const std::string& name, bool password) {
    std::string key, valueName;
    RegSplitName(name.c_str(), key, valueName);
    // Without a scope both hives are tried, user first, and the first hive holding the value wins.
    std::vector<Root> roots = scope ? std::vector<Root>{*scope}
                                    : std::vector<Root>{Root::CurrentUser, Root::LocalMachine};
    // Looking for the keyring first moves the user hive's passwords into it.
    PasswordStore* keyring = password && scope != Root::LocalMachine ? UserKeyring() : nullptr;
    std::optional<Root> unreadable;
    int unreadableErr = 0;
    for (Root root : roots) {
        Value v;
        if (!kd::reg::GetValue(root, key, valueName, v)) {
            // ENOENT only means the value is absent in this hive; any other errno marks the hive
            // unreadable, and the last such hive is reported if nothing yields a value.
            if (errno != ENOENT) {
                // The client goes on with the machine scope too; say why the user's is skipped.
                unreadable = root;
                unreadableErr = errno;
                std::fprintf(stderr, "zorvreg: %s %s ist nicht lesbar: %s\n", ScopeName(root),
                             kd::reg::HivePathOf(root).c_str(), ErrorText(errno).c_str());
            }
            // The keyring comes after the user hive (a value there is one the keyring did not
            // take) and before the machine hive, as the client reads it.
            std::string kept;
            // The keyring is looked up by the full NAME as given, not by the split key and value
            // name.
            if (keyring && root == Root::CurrentUser &&
                keyring->Find(name.c_str(), kept) == PasswordStore::Found::kYes) {
                std::printf("%s\n", kept.c_str());
                // Overwritten before the string goes out of scope so the clear password does not
                // stay in its buffer.
                std::fill(kept.begin(), kept.end(), '\0');
                return kOk;
            }
            continue;
        }
        // Without --password the value is printed by its type, so a stored password appears in its
        // stored form.
        if (!password) {
            PrintValue(v);
            return kOk;
        }
        std::string clear;
        // A value that does not decode ends the lookup with kFailed instead of trying the next
        // hive.
        if (!PasswordOfValue(v, clear)) {
            std::fprintf(stderr,
                         "zorvreg: %s: kein lesbares Kennwort (weder Text noch ein gültiger "
                         "verschleierter Datensatz)\n",
                         name.c_str());
            return kFailed;
        }
        std::printf("%s\n", clear.c_str());
        std::fill(clear.begin(), clear.end(), '\0');
        return kOk;
    }
    // Reached only when no hive and no keyring gave the value; an unreadable hive wins over "not
    // present", so an unreadable user hive plus a machine hive without the value yields exit 3.
    if (unreadable) return Failure(*unreadable, "gelesen", unreadableErr);
    std::fprintf(stderr, "zorvreg: %s: Wert nicht vorhanden\n", name.c_str());
    return kMissing;
}

bool ReadPasswordLine(std::string& out) {
    out.clear();
    char buf[256];
    for (;;) {
        // Raw bytes are read until a newline, end of input or more than 4096 bytes; EINTR retries,
        // any other read error returns false.
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.find('\n') != std::string::npos || out.size() > 4096) break;
    }
    // Only the first line is kept and a trailing CR from CRLF input is dropped; empty input yields
    // an empty password and still returns true.
    out = out.substr(0, out.find('\n'));
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return true;
}

int Set(Root root, const std::string& name, const std::string& type,
        std::vector<std::string> values) {
    // The Reg* setters take a user flag rather than the root.
    bool user = root == Root::CurrentUser;
    bool ok = false;
    if (type == "sz") {
        if (values.size() != 1) return Usage("sz braucht genau einen WERT");
        ok = RegSetString(user, name.c_str(), values[0].c_str());
    } else if (type == "dword") {
        if (values.size() != 1) return Usage("dword braucht genau einen WERT");
        auto n = ParseNumber(values[0]);
        if (!n) return Usage("keine 32-Bit-Zahl: " + values[0]);
        ok = RegSetNumber(user, name.c_str(), *n);
    } else if (type == "multi") {
        for (const std::string& s : values)
            if (s.empty()) return Usage("multi nimmt keine leeren Texte");
        ok = RegSetList(user, name.c_str(), values);
    } else if (type == "binary") {
        auto bytes = ParseHexBytes(values);
        if (!bytes) return Usage("keine Hexadezimal-Bytes");
        ok = RegSetBinary(user, name.c_str(), bytes->data(), bytes->size());
    } else if (type == "password") {
        if (values.size() != 1) return Usage("password braucht genau einen WERT");
        std::string clear = values[0];
        // "-" reads the password from stdin, and the length check below applies to the line read,
        // not to the "-".
        if (clear == "-" && !ReadPasswordLine(clear))
            return Failure(root, "geschrieben", errno);  // unreachable in practice
        if (clear.size() > kPasswordMaxBytes) return Usage("ein Kennwort hat höchstens 63 Bytes");
        // Called only for its effects, so the user log mode and keyring are set up before
        // RegSetPassword stores the password.
        if (user) UserKeyring();
        ok = RegSetPassword(user, name.c_str(), clear.c_str());
        std::fill(clear.begin(), clear.end(), '\0');
    } else {
        return Usage("unbekannter TYP: " + type);
    }
    if (ok) return kOk;
    // A failed setter reports through errno: EINVAL is read as a bad NAME and shown as a usage
    // error, anything else as a write failure.
    if (errno == EINVAL) return Usage("ungültiger NAME: " + name);
    return Failure(root, "geschrieben", errno);
}

int Delete(Root root, const std::string& name) {
    std::string key, valueName;
    RegSplitName(name.c_str(), key, valueName);
    // A user's password may be in the keyring instead of (or as well as) the hive.
    bool inKeyring = false;
    // Only the user scope has a keyring; its password is forgotten before the hive is touched, and
    // a failure to forget ends with kFailed and leaves the hive value in place.
    if (PasswordStore* keyring = root == Root::CurrentUser ? UserKeyring() : nullptr) {
        std::string kept;
        inKeyring = keyring->Find(name.c_str(), kept) == PasswordStore::Found::kYes;
        std::fill(kept.begin(), kept.end(), '\0');
        if (inKeyring && !keyring->Forget(name.c_str())) {
            std::fprintf(stderr,
                         "zorvreg: %s: das Kennwort im Schlüsselbund lässt sich nicht "
                         "löschen\n",
                         name.c_str());
            return kFailed;
        }
    }
    if (kd::reg::DeleteValue(root, key, valueName)) return kOk;
    // A value that lived only in the keyring counts as deleted even though the hive had none.
    if (errno == ENOENT && inKeyring) return kOk;
    if (errno == ENOENT) {
        std::fprintf(stderr, "zorvreg: %s: Wert nicht vorhanden\n", name.c_str());
        return kMissing;
    }
    return Failure(root, "geschrieben", errno);
}

int Export(Root root) {
    std::string text;
    if (!kd::reg::ExportHive(root, text)) return Failure(root, "gelesen", errno);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return kOk;
}

int Main(const std::vector<std::string>& args) {
    size_t i = 0;
    std::optional<Root> scope;
    // Help is recognised only as the very first argument.
    if (i < args.size() && (args[i] == "--help" || args[i] == "-h")) {
        std::fputs(kUsageText, stdout);
        return kOk;
    }
    // The scope flag must precede the command; placed after it, it is taken as an ordinary
    // argument.
    if (i < args.size() && (args[i] == "--user" || args[i] == "--machine")) {
        scope = args[i] == "--user" ? Root::CurrentUser : Root::LocalMachine;
        ++i;
    }
    if (i >= args.size()) return Usage("");
    const std::string cmd = args[i++];
    std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());
    if (cmd == "get") {
        // --password is recognised only directly after get.
        bool password = !rest.empty() && rest[0] == "--password";
        if (password) rest.erase(rest.begin());
        if (rest.size() != 1) return Usage("get braucht genau einen NAME");
        return Get(scope, rest[0], password);
    }
    if (cmd != "set" && cmd != "delete" && cmd != "export")
        return Usage("unbekannter Befehl: " + cmd);
    // Only get may run without a scope, reading user then machine; set, delete and export need an
    // explicit hive.
    if (!scope) return Usage(cmd + " braucht --user oder --machine");
    if (cmd == "set") {
        if (rest.size() < 2) return Usage("set braucht NAME, TYP und WERT");
        return Set(*scope, rest[0], rest[1],
                   std::vector<std::string>(rest.begin() + 2, rest.end()));
    }
    if (cmd == "delete") {
        if (rest.size() != 1) return Usage("delete braucht genau einen NAME");
        return Delete(*scope, rest[0]);
    }
    if (!rest.empty()) return Usage("export nimmt keine weiteren Angaben");
    return Export(*scope);
}

}  // namespace

int main(int argc, char** argv) {
    // Damage found in a hive goes to the log (and with it to this terminal).
    RegInstallLogSink();
    std::vector<std::string> args(argv + 1, argv + argc);
    int rc = Main(args);
    // Flushing and then testing ferror turns a failed write of the output, such as to a full disk,
    // into exit 3 even when the command itself succeeded.
    std::fflush(stdout);
    return ferror(stdout) ? kFailed : rc;
}
