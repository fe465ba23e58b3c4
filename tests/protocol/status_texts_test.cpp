// Status codes: their texts, how a status lands in a request and on the screen, retry classes.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/protocol/status_texts.h"
#include "common/cpp/display.h"
#include "tests/sysutil/log_capture.h"

namespace {

// Stands in for the screen: each override appends what it was given, in call order, so a check can
// see every call a single status caused and in which order.
struct Recorder : DisplaySurface {
    // ShowBalloon stores one string per balloon, "title|text|error" or "title|text|info", so a
    // whole balloon compares as one value.
    std::vector<std::string> fields, tooltips, balloons;
    std::vector<int> icons;
    void SetStatusField(const std::string& t) override { fields.push_back(t); }
    void SetTooltip(const std::string& t) override { tooltips.push_back(t); }
    void ShowBalloon(const std::string& title, const std::string& t, bool error) override {
        balloons.push_back(title + "|" + t + (error ? "|error" : "|info"));
    }
    void SetIcon(int s) override { icons.push_back(s); }
};

// How an outcome reached the user.
enum class Shown { Nothing, Status, Success, Error };

// Each test gets rec as the installed display surface; status tests call ApplyStatus, which
// reports through that surface and the log.
class StatusTest : public kd::test::LoggedTest {
  protected:
    void SetUp() override {
        LoggedTest::SetUp();
        // Installed after the base SetUp, so from here on anything ApplyStatus shows lands in rec.
        InstallDisplay(&rec);
    }
    // Detaches rec before the fixture, and with it rec, is destroyed.
    void TearDown() override { InstallDisplay(nullptr); }

    // Applies one status to a fresh record and checks what the user got to see.
    void Expect(uint32_t kind, uint32_t options, int code, const char* reason, uint32_t state,
                Shown shown, const std::string& text) {
        // Describes the call in every failure message, so a failing row in a loop can be found
        // again.
        std::string row = "kind " + std::to_string(kind) + " options " + std::to_string(options) +
                          " code " + std::to_string(code) + " reason <" +
                          (reason ? reason : "null") + ">";
        // A fresh Recorder per call, so each check sees only what this one status showed.
        rec = Recorder();
        // Every call starts from the same display state, whatever earlier calls showed.
        ResetDisplayHash();
        // Only the log text added after this point belongs to this status; the substr further down
        // cuts off the rest.
        std::string logBefore = LogText();
        // The braces fill kind, options, status and code, in that order: the options-probe test
        // passes its code 7 as the fourth value and reads it back from f.code.
        StatusFields f{kind, options, 0, 0};
        ApplyStatus(f, code, reason);
        // The failure message names the state that was set, not just its number.
        EXPECT_EQ(f.status, state) << row << ": " << FaxStateName(f.status);
        // The code is stored as received, even when it has no text: 99999 is stored as 99999.
        EXPECT_EQ(f.code, static_cast<uint32_t>(code)) << row;
        EXPECT_EQ(f.kind, kind) << row;
        EXPECT_EQ(f.options, options) << row;
        std::string logged = LogText().substr(logBefore.size());
        EXPECT_TRUE(rec.icons.empty()) << row;  // the icon belongs to the connection
        switch (shown) {
            // Shown::Nothing means no status field, no balloon and no log line; returning here
            // skips the field, tooltip and line-count checks that follow.
            case Shown::Nothing:
                EXPECT_TRUE(rec.fields.empty()) << row;
                EXPECT_TRUE(rec.balloons.empty()) << row;
                EXPECT_EQ(logged, "") << row;
                return;
            case Shown::Status:
                EXPECT_TRUE(rec.balloons.empty()) << row;
                // A status line ends with "] Status: <text>" and CR LF.
                EXPECT_TRUE(logged.ends_with("] Status: " + text + "\r\n")) << row << logged;
                break;
            case Shown::Success:
                // A success balloon carries the plain title and the info flag.
                EXPECT_EQ(rec.balloons, std::vector<std::string>{"ZORV-Client|" + text + "|info"})
                    << row;
                EXPECT_TRUE(logged.ends_with("] Status: " + text + "\r\n")) << row << logged;
                break;
            case Shown::Error:
                // An error balloon carries the title with " Fehler" and the error flag, and the
                // log line says "Error:" rather than "Status:".
                EXPECT_EQ(rec.balloons,
                          std::vector<std::string>{"ZORV-Client Fehler|" + text + "|error"})
                    << row;
                EXPECT_TRUE(logged.ends_with("] Error: " + text + "\r\n")) << row << logged;
                break;
        }
        // Every shown outcome puts exactly the text into the status field once, and into the
        // tooltip once after the "ZORV-Client 3.0" line.
        EXPECT_EQ(rec.fields, std::vector<std::string>{text}) << row;
        EXPECT_EQ(rec.tooltips, std::vector<std::string>{"ZORV-Client 3.0\n" + text}) << row;
        // Exactly one log line per status, counted by its newline.
        EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << row << logged;
    }

    Recorder rec;
};

constexpr uint32_t kFax = kStatusKindFax;
constexpr uint32_t kCallback = kStatusKindCallback;

}  // namespace

// Every listed code has its fixed text. Every other code from -1 to 1000, and the smallest int,
// gets "Unbekannt".
TEST(StatusText, EveryCodeAndTheUnknown) {
    const std::pair<int, const char*> texts[] = {
        {101, "Nummer wird gewählt"},
        {102, "Gegenstelle antwortet"},
        {103, "Daten werden übertragen"},
        {104, "Daten werden empfangen"},
        {105, "Anruf wird signalisiert"},
        {106, "Anruf wird vorbereitet"},
        {107, "Anruf wird durchgeführt"},
        {108, "Verbindung wird aufgebaut"},
        {120, "Wird versandt"},
        {200, "Vorgang erfolgreich"},
        {201, "Vorgang abgebrochen"},
        {202, "Inaktiv"},
        {210, "Auftrag in Warteschlange übernommen"},
        {211, "Warteschlangenabfrage"},
        {212, "Auftrag abgebrochen"},
        {220, "Der Auftrag wurde weitergereicht"},
        {400, "Fehlerhafte Anfrage"},
        {401, "Benutzername oder Kennwort falsch"},
        {403, "Zugriff nicht erlaubt"},
        {404, "Funktion nicht verfügbar"},
        {408, "Timeout"},
        {500, "Server-Fehler"},
        {501, "Anfrage wird nicht unterstützt"},
        {503, "Service nicht verfügbar"},
        {505, "Clientversion wird nicht unterstützt"},
        {600, "Verbindungsfehler"},
        {601, "Keine Leitung frei"},
        {602, "Gegenstelle besetzt"},
        {603, "Gegenstelle antwortet nicht"},
        {604, "Nummer falsch"},
        {605, "Kein Freizeichen"},
        {606, "Gegenstelle hat aufgelegt"},
        {607, "Gegenstelle ist nicht kompatibel"},
        {608, "Gegenstelle ist nicht verbunden"},
        {609, "Serververbindungfehler"},
        {610, "Rückrufnummer nicht konfiguriert"},
        {611, "Eingangsdaten fehlerhaft"},
        {612, "Abbruch während der Übertragung"},
        {613, "Fehler bei der Auftragsweitergabe"},
    };
    std::set<int> known;
    for (const auto& [code, text] : texts) {
        EXPECT_STREQ(StatusText(code), text) << code;
        known.insert(code);
    }
    // The sweep includes 0, -1 and the gaps between listed codes, such as 109 to 119 and 402.
    for (int code = -1; code <= 1000; ++code) {
        if (known.count(code)) continue;
        EXPECT_STREQ(StatusText(code), "Unbekannt") << code;
    }
    // Written as -2147483647 - 1 because the literal 2147483648 does not fit in an int, so
    // -2147483648 would not have type int.
    EXPECT_STREQ(StatusText(-2147483647 - 1), "Unbekannt");
}

// IsRetryable and IsCongestion are checked against the full range from -1 to 1000. Every
// congestion code (503, 601) is also retryable, and nothing outside the two sets passes either
// test.
TEST(StatusText, RetryClasses) {
    const std::set<int> retryable = {503, 600, 601, 602, 603, 606, 609};
    const std::set<int> congestion = {503, 601};
    for (int code = -1; code <= 1000; ++code) {
        EXPECT_EQ(IsRetryable(code), retryable.count(code) == 1) << code;
        EXPECT_EQ(IsCongestion(code), congestion.count(code) == 1) << code;
    }
}

// Each row says which state a fax status sets and how it is shown. Some texts differ from
// StatusText: 200 becomes "Faxübertragung erfolgreich" and 220 drops the leading "Der". The codes
// 602 and 603 show as successes, and 211 shows nothing.
TEST_F(StatusTest, EveryRowOfTheResultTable) {
    struct Row {
        int code;
        uint32_t state;
        Shown shown;
        const char* text;  // on a fax
    } rows[] = {
        {101, FS_DIALING, Shown::Success, "Nummer wird gewählt"},
        {105, FS_DIALING, Shown::Success, "Anruf wird signalisiert"},
        {102, FS_ANSWERED, Shown::Success, "Gegenstelle antwortet"},
        {103, FS_TRANSMITTING, Shown::Success, "Daten werden übertragen"},
        {104, FS_RECEIVING, Shown::Success, "Daten werden empfangen"},
        {200, FS_COMPLETED, Shown::Success, "Faxübertragung erfolgreich"},
        {201, FS_COMPLETED, Shown::Success, "Vorgang abgebrochen"},
        {210, FS_COMPLETED, Shown::Success, "Auftrag in Warteschlange übernommen"},
        {211, FS_COMPLETED, Shown::Nothing, ""},
        {220, FS_COMPLETED, Shown::Success, "Auftrag wurde weitergereicht"},
        {602, FS_BUSY, Shown::Success, "Gegenstelle besetzt"},
        {603, FS_NO_ANSWER, Shown::Success, "Gegenstelle antwortet nicht"},
        {600, FS_FATAL_ERROR, Shown::Error, "Verbindungsfehler"},
        {400, FS_FATAL_ERROR, Shown::Error, "Fehlerhafte Anfrage"},
        {401, FS_FATAL_ERROR, Shown::Error, "Benutzername oder Kennwort falsch"},
        {403, FS_FATAL_ERROR, Shown::Error, "Zugriff nicht erlaubt"},
        {404, FS_FATAL_ERROR, Shown::Error, "Funktion nicht verfügbar"},
        {408, FS_FATAL_ERROR, Shown::Error, "Timeout"},
        {500, FS_FATAL_ERROR, Shown::Error, "Server-Fehler"},
        {501, FS_FATAL_ERROR, Shown::Error, "Anfrage wird nicht unterstützt"},
        {503, FS_FATAL_ERROR, Shown::Error, "Service nicht verfügbar"},
        {505, FS_FATAL_ERROR, Shown::Error, "Clientversion wird nicht unterstützt"},
        {601, FS_LINE_UNAVAILABLE, Shown::Error, "Keine Leitung frei"},
        {609, FS_LINE_UNAVAILABLE, Shown::Error, "Serververbindungfehler"},
        {604, FS_BAD_ADDRESS, Shown::Error, "Nummer falsch"},
        {605, FS_NO_DIAL_TONE, Shown::Error, "Kein Freizeichen"},
        {606, FS_DISCONNECTED, Shown::Error, "Gegenstelle hat aufgelegt"},
        {607, FS_NO_ANSWER, Shown::Error, "Gegenstelle ist nicht kompatibel"},
        {608, FS_NO_ANSWER, Shown::Error, "Gegenstelle ist nicht verbunden"},
    };
    for (const Row& r : rows) {
        // Every row is run twice: loud with options 0, then with options 0xA1, which turns error
        // balloons into plain status lines.
        Expect(kFax, 0, r.code, "Grund", r.state, r.shown, r.text);
        // Quiet requests see their failures as plain status texts; successes stay as they are.
        Shown quiet = r.shown == Shown::Error ? Shown::Status : r.shown;
        // State, code and text stay the same as in the loud run; only the way an error is shown
        // changes.
        Expect(kFax, 0xA1, r.code, "Grund", r.state, quiet, r.text);
    }
}

// The text for 200 depends on the kind: a callback shows "Verbindung hergestellt", a fax
// "Faxübertragung erfolgreich", and kind 3 falls back to "Vorgang erfolgreich".
TEST_F(StatusTest, TextsThatDependOnTheRequest) {
    Expect(kCallback, 0, 200, "OK", FS_COMPLETED, Shown::Success, "Verbindung hergestellt");
    Expect(kFax, 0, 200, "OK", FS_COMPLETED, Shown::Success, "Faxübertragung erfolgreich");
    Expect(3, 0, 200, "OK", FS_COMPLETED, Shown::Success, "Vorgang erfolgreich");
    Expect(kCallback, 0, 220, "", FS_COMPLETED, Shown::Success, "Auftrag wurde weitergereicht");
    // 211 shows nothing for a callback either, but still sets FS_COMPLETED.
    Expect(kCallback, 0, 211, "", FS_COMPLETED, Shown::Nothing, "");
    // A quiet status query refused by the server.
    Expect(kFax, 0xA1, 401, "Unauthorized", FS_FATAL_ERROR, Shown::Status,
           "Benutzername oder Kennwort falsch");
    // A null reason is accepted and leaves the table text unchanged.
    Expect(kCallback, 0, 609, nullptr, FS_LINE_UNAVAILABLE, Shown::Error, "Serververbindungfehler");
}

// Codes without a table row get a built text. 106, 299 and other success codes give FS_COMPLETED
// and "Status N"; 300, 650 and 99999 give FS_FATAL_ERROR and "Fehler N". A non-empty reason is
// added in parentheses.
TEST_F(StatusTest, CodesWithoutARow) {
    Expect(kFax, 0, 299, "Sonderfall", FS_COMPLETED, Shown::Success, "Status 299 (Sonderfall)");
    Expect(kFax, 0, 299, "", FS_COMPLETED, Shown::Success, "Status 299");
    // 106 has a StatusText, but because it has no row here it still gets the built "Status 106".
    Expect(kCallback, 0, 101 + 5, nullptr, FS_COMPLETED, Shown::Success, "Status 106");
    Expect(kFax, 0, 650, "Leitung gestört", FS_FATAL_ERROR, Shown::Error,
           "Fehler 650 (Leitung gestört)");
    Expect(kFax, 0, 300, nullptr, FS_FATAL_ERROR, Shown::Error, "Fehler 300");
    Expect(kFax, 0, 99999, "x", FS_FATAL_ERROR, Shown::Error, "Fehler 99999 (x)");
    // Built texts are cut to 63 bytes, never inside a character.
    std::string reason = "ä" + std::string(100, 'r');
    // 12 bytes of "Fehler 650 (" plus 2 bytes of "ä" make 14, and 63 - 14 = 49 bytes of 'r' fill
    // the cut. The closing parenthesis is cut off as well.
    Expect(kFax, 0, 650, reason.c_str(), FS_FATAL_ERROR, Shown::Error,
           "Fehler 650 (ä" + std::string(63 - 14, 'r'));
    std::string late = std::string(49, 'r') + "ä";  // "Fehler 650 (" is 12 bytes: 61, then 2
    Expect(kFax, 0, 650, late.c_str(), FS_FATAL_ERROR, Shown::Error,
           "Fehler 650 (" + std::string(49, 'r') + "ä");
    std::string over = std::string(50, 'r') + "ä";  // the "ä" would end at byte 64
    Expect(kFax, 0, 650, over.c_str(), FS_FATAL_ERROR, Shown::Error,
           "Fehler 650 (" + std::string(50, 'r'));
}

// The first loop shows that a probe's status field takes the raw code. The second shows that codes
// of 100 and below change nothing for any kind.
TEST_F(StatusTest, OptionsProbesAndLowCodes) {
    // An options probe keeps the code itself as its status and shows nothing.
    for (int code : {101, 200, 401, 650}) {
        rec = Recorder();
        // The code field starts at 7 so the check can show a probe never writes it.
        StatusFields f{kStatusKindOptions, 0, 0, 7};
        ApplyStatus(f, code, "x");
        EXPECT_EQ(f.status, static_cast<uint32_t>(code));
        EXPECT_EQ(f.code, 7u) << code;
        EXPECT_TRUE(rec.fields.empty()) << code;
    }
    // Codes of 100 and below change nothing at all.
    for (int code : {100, 50, 0, -1, -609}) {
        for (uint32_t kind : {kStatusKindOptions, kFax, kCallback}) {
            rec = Recorder();
            // The record starts in a non-zero state, so "unchanged" is told apart from "reset to
            // zero".
            StatusFields f{kind, 0, FS_DIALING, 101};
            ApplyStatus(f, code, "x");
            EXPECT_EQ(f.status, FS_DIALING) << code;
            EXPECT_EQ(f.code, 101u) << code;
            EXPECT_TRUE(rec.fields.empty()) << code;
        }
    }
    // Neither loop logged anything, for probes or for low codes.
    EXPECT_EQ(LogText(), "");
}

// Four statuses in a row on the same record: each one replaces state and code. The display is not
// reset between steps.
TEST_F(StatusTest, ProgressOfOneRequestOnTheTransferRecord) {
    // Any record with the four fields takes a status directly; other fields stay untouched.
    struct Record {
        // The record holds its fields in another order and has members of its own, so ApplyStatus
        // reaches the four fields by name.
        char to[8] = "0301";
        uint32_t status = 0;
        uint32_t code = 0;
        int32_t provisionalCount = 0;
        uint32_t kind = kCallback;
        uint32_t options = 0;
    } r;
    const std::pair<int, uint32_t> steps[] = {
        {101, FS_DIALING}, {102, FS_ANSWERED}, {103, FS_TRANSMITTING}, {200, FS_COMPLETED}};
    for (const auto& [code, state] : steps) {
        ApplyStatus(r, code, "");
        EXPECT_EQ(r.status, state) << code;
        EXPECT_EQ(r.code, static_cast<uint32_t>(code));
    }
    EXPECT_STREQ(r.to, "0301");
    EXPECT_EQ(r.provisionalCount, 0);
    // The final 200 on a callback kind shows "Verbindung hergestellt" as an info balloon.
    EXPECT_EQ(rec.balloons.back(), "ZORV-Client|Verbindung hergestellt|info");
    for (const char* line : {"Status: Nummer wird gewählt", "Status: Gegenstelle antwortet",
                             "Status: Daten werden übertragen", "Status: Verbindung hergestellt"})
        EXPECT_TRUE(Logged(line)) << line;
}
