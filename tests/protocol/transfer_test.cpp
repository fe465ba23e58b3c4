// Requests against the simulator: what goes on the wire, what comes back into the record, what
// the user sees.
#include <gtest/gtest.h>

#include <thread>

#include "client/protocol/kxtp_request.h"
#include "client/protocol/protocol_state.h"
#include "client/protocol/status_texts.h"
#include "client/protocol/tls_servers.h"
#include "client/protocol/transmit.h"
#include "common/cpp/settings.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"
#include "tests/counterparts/server/fixtures.h"
#include "tests/protocol/transfer_fixture.h"

using namespace prototest;

namespace {

// The three identity headers that every request carries, in this order.
std::vector<std::string> Identity() {
    return {"User-Agent: " + UserAgent(), "User-ID: " + ClientId(), "OS-User: " + OsUser()};
}

// Takes a by value and appends b, so nested calls build one list in reading order.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// Six requests against one simulator: a probe, a callback, a fax, a queued fax, a status query and
// a cancel. Journal(n) reads the n-th line, so each request's head is compared in order.
TEST_F(TransferTest, EveryRequestKindSendsItsHeadInOrder) {
    std::string users = sandbox.path("users");
    kd::test::WriteFile(users, "anna geheim\n");
    auto& s = StartServer({"--delay-ms", "0", "--users", users});
    // Mode 2 is a plain connection, so the journal shows the head exactly as sent.
    PointAt(s, 2);
    ASSERT_TRUE(RegSetString(true, "FaxServerUser", "anna"));
    ASSERT_TRUE(RegSetPassword(true, "FaxServerPass", "geheim"));
    ASSERT_TRUE(RegSetString(true, "LocalNr", "+49 30 1111"));
    ASSERT_TRUE(RegSetString(true, "FaxCopyMail", "kopie@firma.example"));
    // The Pass value is what the client sends for the stored password "geheim", not the password
    // itself.
    const std::vector<std::string> auth = {"User: anna", "Pass: e8636ea013e682f"};

    // Options probe.
    TransferRequest probe = Record(0);
    Transmit(probe);
    // For a probe, the status field holds the server's code.
    EXPECT_EQ(probe.status, 200u);
    EXPECT_EQ(HeaderLines(Journal(1)),
              Join(Join({"OPTIONS * KXTP/2.0"}, auth),
                   Join(Identity(), {"E-Mail: kopie@firma.example", "Connection: Close"})));

    // Callback: own number from LocalNr (written back), both numbers in dialling form.
    TransferRequest call = Record(2, "T+49 (40) 9999-0");
    StrCopy(call.toName, sizeof call.toName, "Hamburg");
    StrCopy(call.clip, sizeof call.clip, "0301111");
    Transmit(call);
    EXPECT_STREQ(call.from, "+49 30 1111");
    EXPECT_STREQ(call.to, "+49 (40) 9999-0");
    EXPECT_EQ(call.status, FS_COMPLETED);
    EXPECT_EQ(call.code, 200u);
    // Only the provisional answers are counted; the final 200 is not.
    EXPECT_EQ(call.provisionalCount, 2u);  // 101, 102
    EXPECT_EQ(HeaderLines(Journal(2)),
              Join(Join({"PUT tapi_callback.kdd KXTP/2.0"}, auth),
                   Join({"From: 1111", "To: 04099990", "ToName: Hamburg"},
                        Join(Identity(), {"E-Mail: kopie@firma.example", "X-KX-CLIP: 0301111",
                                          "Connection: Close"}))));

    // Fax with a document; the "From" of a fax goes out as it is.
    parts.loadDocument = PassThroughLoader;
    std::string tiff = TiffFile(2);
    // "040 9999" goes out as "0409999" with the space removed.
    TransferRequest fax = Record(1, "040 9999", "+49 30 1111");
    StrCopy(fax.file, sizeof fax.file, tiff);
    StrCopy(fax.jobGuid, sizeof fax.jobGuid, "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
    StrCopy(fax.tsid, sizeof fax.tsid, "+49 30 1111");
    StrCopy(fax.email, sizeof fax.email, "anna@firma.example");
    // Options 0x01 go out as "X-Options: 1".
    fax.options = 0x01;
    Transmit(fax);
    EXPECT_EQ(fax.status, FS_COMPLETED);
    EXPECT_EQ(fax.provisionalCount, 2u);  // 101, 103
    nlohmann::json line = Journal(3);
    // With the pass-through loader, Content-Length is the size of the TIFF file.
    std::string size = std::to_string(kd::test::ReadFile(tiff).size());
    EXPECT_EQ(
        HeaderLines(line),
        Join(Join({"PUT fax_send.kdd KXTP/2.0"}, auth),
             Join({"From: +49 30 1111", "To: 0409999"},
                  Join(Identity(), {"Job-GUID: {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}",
                                    "E-Mail: anna@firma.example", "X-Options: 1",
                                    "X-KX-TSID: +49 30 1111", "Connection: Close",
                                    "Content-Type: image/tiff", "Content-Length: " + size}))));
    // The simulator parsed the two pages that TiffFile(2) wrote.
    EXPECT_EQ(line["document"]["pages"].size(), 2u);
    // The size in the log has one decimal place: bytes divided by 1024.
    EXPECT_TRUE(Logged("send fax to 0409999 (+49 30 1111) " +
                       StrFormat("%.1fkB", std::stod(size) / 1024.0)));

    // Queued (asynchronous) fax, then its status query and its cancellation.
    ASSERT_TRUE(RegSetNumber(true, "KXTPAsyncOperation", 1));
    // FaxRepeatTimeout 3 becomes "X-KX-Repeat-After: 3". No setting here gives Repeat-Max; the
    // client writes 5 on its own.
    ASSERT_TRUE(RegSetNumber(true, "FaxRepeatTimeout", 3));
    TransferRequest queued = Record(1, "0409999");
    StrCopy(queued.file, sizeof queued.file, tiff);
    StrCopy(queued.jobGuid, sizeof queued.jobGuid, "job-1");
    queued.options = 0x01;
    Transmit(queued);
    // 210 means the server took the job into its queue. The client has added 0x20 to the options,
    // so 0x01 became 0x21.
    EXPECT_EQ(queued.code, 210u);
    EXPECT_EQ(queued.options, 0x21u);
    // The answer body is attached to the record and must be freed with FreeTransferBody.
    EXPECT_NE(TransferBody(queued), nullptr);
    FreeTransferBody(queued);
    auto head = HeaderLines(Journal(4));
    ASSERT_GE(head.size(), 12u);
    // The four headers just before the last three (Connection, Content-Type, Content-Length). The
    // TSID is empty because the queued record never set one.
    EXPECT_EQ(std::vector<std::string>(head.end() - 7, head.end() - 3),
              (std::vector<std::string>{"X-Options: 33", "X-KX-Repeat-After: 3",
                                        "X-KX-Repeat-Max: 5", "X-KX-TSID: "}));

    // 0xA1 asks for the job's state and gets 200; 0x2A1 cancels it and gets 212. Both return a
    // JSON body, whose length bodyLength matches.
    for (uint32_t options : {0xA1u, 0x2A1u}) {
        TransferRequest query = Record(1);
        StrCopy(query.jobGuid, sizeof query.jobGuid, "job-1");
        query.options = options;
        Transmit(query);
        EXPECT_EQ(query.code, options == 0xA1u ? 200u : 212u) << options;
        ASSERT_NE(TransferBody(query), nullptr);
        EXPECT_NE(std::string(TransferBody(query)).find("\"RepeatMax\""), std::string::npos);
        EXPECT_EQ(std::strlen(TransferBody(query)), query.bodyLength);
        FreeTransferBody(query);
    }
    // The cancel is the sixth journal line. Its record has no numbers, so no From or To is sent.
    // Its email is empty, so FaxCopyMail goes out, and 673 is 0x2A1 written in decimal.
    auto cancel = HeaderLines(Journal(6));
    EXPECT_EQ(cancel,
              Join(Join({"PUT fax_send.kdd KXTP/2.0"}, auth),
                   Join(Identity(), {"Job-GUID: job-1", "E-Mail: kopie@firma.example",
                                     "X-Options: 673", "X-KX-Repeat-After: 3", "X-KX-Repeat-Max: 5",
                                     "X-KX-TSID: ", "Connection: Close"})));
}

// Each final code the simulator can give is checked for the state it sets and the balloon it
// shows. The codes 602 and 603 come out as info, not as errors.
TEST_F(TransferTest, EachServerStatusLandsInTheRecordAndOnTheScreen) {
    struct Row {
        int code;
        uint32_t state;
        const char* shown;  // balloon "title|text|kind"
    };
    const std::vector<Row> rows = {
        {200, FS_COMPLETED, "ZORV-Client|Verbindung hergestellt|info"},
        {201, FS_COMPLETED, "ZORV-Client|Vorgang abgebrochen|info"},
        {210, FS_COMPLETED, "ZORV-Client|Auftrag in Warteschlange übernommen|info"},
        {211, FS_COMPLETED, nullptr},
        {220, FS_COMPLETED, "ZORV-Client|Auftrag wurde weitergereicht|info"},
        {299, FS_COMPLETED, "ZORV-Client|Status 299 (Grund 299)|info"},
        {400, FS_FATAL_ERROR, "ZORV-Client Fehler|Fehlerhafte Anfrage|error"},
        {403, FS_FATAL_ERROR, "ZORV-Client Fehler|Zugriff nicht erlaubt|error"},
        {404, FS_FATAL_ERROR, "ZORV-Client Fehler|Funktion nicht verfügbar|error"},
        {408, FS_FATAL_ERROR, "ZORV-Client Fehler|Timeout|error"},
        {500, FS_FATAL_ERROR, "ZORV-Client Fehler|Server-Fehler|error"},
        {501, FS_FATAL_ERROR, "ZORV-Client Fehler|Anfrage wird nicht unterstützt|error"},
        {503, FS_FATAL_ERROR, "ZORV-Client Fehler|Service nicht verfügbar|error"},
        {505, FS_FATAL_ERROR, "ZORV-Client Fehler|Clientversion wird nicht unterstützt|error"},
        {600, FS_FATAL_ERROR, "ZORV-Client Fehler|Verbindungsfehler|error"},
        {601, FS_LINE_UNAVAILABLE, "ZORV-Client Fehler|Keine Leitung frei|error"},
        {602, FS_BUSY, "ZORV-Client|Gegenstelle besetzt|info"},
        {603, FS_NO_ANSWER, "ZORV-Client|Gegenstelle antwortet nicht|info"},
        {604, FS_BAD_ADDRESS, "ZORV-Client Fehler|Nummer falsch|error"},
        {605, FS_NO_DIAL_TONE, "ZORV-Client Fehler|Kein Freizeichen|error"},
        {606, FS_DISCONNECTED, "ZORV-Client Fehler|Gegenstelle hat aufgelegt|error"},
        {607, FS_NO_ANSWER, "ZORV-Client Fehler|Gegenstelle ist nicht kompatibel|error"},
        {608, FS_NO_ANSWER, "ZORV-Client Fehler|Gegenstelle ist nicht verbunden|error"},
        {609, FS_LINE_UNAVAILABLE, "ZORV-Client Fehler|Serververbindungfehler|error"},
        {650, FS_FATAL_ERROR, "ZORV-Client Fehler|Fehler 650 (Grund 650)|error"},
    };
    // One rule per row, keyed by the number 7000 + code. Each callback dials its own number, so
    // the simulator answers with that row's code. A comma goes before every rule but the first.
    std::string rules;
    for (const Row& row : rows)
        rules +=
            StrFormat("%s\"%d\": {\"provisional\": [], \"final\": %d, \"reason\": \"Grund %d\"}",
                      rules.empty() ? "" : ",", 7000 + row.code, row.code, row.code);
    auto& s =
        StartServer({"--delay-ms", "0", "--scenario", Scenario("{\"rules\": {" + rules + "}}")});
    PointAt(s, 2);
    // A callback needs an own number, or it is refused with 610 before connecting.
    ASSERT_TRUE(RegSetString(true, "LocalNr", "0301111"));
    size_t n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        shown.Clear();
        // Each row starts from a cleared surface and display state, so only its own balloon is
        // compared.
        ResetDisplayHash();
        std::string to = std::to_string(7000 + row.code);
        TransferRequest r = Record(2, to.c_str());
        Transmit(r);
        // Waits until this request's line is in the journal before the next round starts.
        Journal(++n);
        EXPECT_EQ(r.code, static_cast<uint32_t>(row.code));
        EXPECT_EQ(r.status, row.state);
        // The rules list no provisional answers, so nothing is counted.
        EXPECT_EQ(r.provisionalCount, 0u);
        std::vector<std::string> expected;
        if (row.shown != nullptr) expected.push_back(row.shown);
        EXPECT_EQ(shown.balloons, expected);
        // A single connection-icon call per request, with the value 1.
        EXPECT_EQ(shown.icons, std::vector<int>{1});
    }
}

TEST_F(TransferTest, ProvisionalAnswersAreCountedAndShownAsTheyCome) {
    // A long fax whose server reports progress every few seconds: hundreds of provisional lines.
    std::string progress = "101";
    // One 101 and 300 times 103: 301 provisional answers, all of them counted.
    for (int i = 0; i < 300; ++i) progress += ", 103";
    auto& s =
        StartServer({"--delay-ms", "0", "--scenario",
                     Scenario(R"({"rules": {"0409999": {"provisional": [101, 103], "final": 200},
                                "0405555": {"provisional": [101, 105, 102], "drop": true},
                                "0407777": {"provisional": [)" +
                              progress + R"(], "final": 200}}})")});
    PointAt(s, 2);
    TransferRequest fax = Record(2, "0409999", "0301111");
    Transmit(fax);
    EXPECT_EQ(fax.provisionalCount, 2u);
    EXPECT_EQ(fax.status, FS_COMPLETED);
    EXPECT_TRUE(Logged("Status: Nummer wird gewählt"));
    EXPECT_TRUE(Logged("Status: Daten werden übertragen"));
    EXPECT_TRUE(Logged("Status: Verbindung hergestellt"));

    // A server that goes away after its provisional answers ends the request with 609.
    TransferRequest dropped = Record(2, "0405555", "0301111");
    Transmit(dropped);
    EXPECT_EQ(dropped.provisionalCount, 3u);
    EXPECT_EQ(dropped.code, 609u);
    EXPECT_EQ(dropped.status, FS_LINE_UNAVAILABLE);
    EXPECT_TRUE(Logged("Error: Serververbindungfehler"));

    // However many provisional answers come, the final one decides.
    TransferRequest longFax = Record(2, "0407777", "0301111");
    Transmit(longFax);
    EXPECT_EQ(longFax.provisionalCount, 301u);
    EXPECT_EQ(longFax.code, 200u);
    EXPECT_EQ(longFax.status, FS_COMPLETED);
}

// The default limit is 4 hours. The setting lowers it to 1 s, and the trickle of 40 answers 250 ms
// apart would take 10 s. The transfer ends with 609 after at least one counted answer and before
// all 40, and no connection is left open.
TEST_F(TransferTest, AWholeTransferEndsAtItsTimeLimit) {
    EXPECT_EQ(TransferLimitSeconds(), 4u * 3600u);
    // A server that keeps the call alive with a valid line every quarter second for ten seconds,
    // against a limit of one second for the whole transfer.
    std::string trickle = "101";
    for (int i = 0; i < 39; ++i) trickle += ", 103";
    auto& s = StartServer({"--delay-ms", "0", "--scenario",
                           Scenario(R"({"rules": {"0409999": {"provisional": [)" + trickle +
                                    R"(], "delay_ms": 250, "final": 200}}})")});
    PointAt(s, 2);
    ASSERT_TRUE(RegSetNumber(true, kSettingTransferLimit, 1));
    TransferRequest r = Record(2, "0409999", "0301111");
    Transmit(r);
    EXPECT_EQ(r.code, 609u);
    EXPECT_EQ(r.status, FS_LINE_UNAVAILABLE);
    EXPECT_GE(r.provisionalCount, 1u);
    EXPECT_LT(r.provisionalCount, 40u);
    EXPECT_TRUE(Logged("answer of server 127.0.0.1: status line: transfer time limit passed"));
    EXPECT_TRUE(Logged("Error: Serververbindungfehler"));
    EXPECT_EQ(ActiveConnections(), 0);
}

// The users file holds "anna geheim", so the password "falsch" is refused.
TEST_F(TransferTest, WrongCredentialsGive401LoudOrQuiet) {
    std::string users = sandbox.path("users");
    kd::test::WriteFile(users, "anna geheim\n");
    auto& s = StartServer({"--delay-ms", "0", "--users", users});
    PointAt(s, 2);
    ASSERT_TRUE(RegSetString(true, "FaxServerUser", "anna"));
    ASSERT_TRUE(RegSetPassword(true, "FaxServerPass", "falsch"));
    TransferRequest r = Record(2, "0409999", "0301111");
    Transmit(r);
    EXPECT_EQ(r.code, 401u);
    EXPECT_EQ(r.status, FS_FATAL_ERROR);
    // The simulator's journal marks the request as refused.
    EXPECT_EQ(Journal(1)["outcome"], "refused");
    EXPECT_EQ(shown.balloons, std::vector<std::string>{
                                  "ZORV-Client Fehler|Benutzername oder Kennwort falsch|error"});

    // The quiet status query of the scheduler: the same result, shown as a plain status.
    shown.Clear();
    // Resets the display state so the quiet query's text is shown anew.
    ResetDisplayHash();
    TransferRequest q = Record(1);
    StrCopy(q.jobGuid, sizeof q.jobGuid, "job-x");
    // With options 0xA1 the same 401 sets the same state, but the text goes only to the status
    // field.
    q.options = 0xA1;
    Transmit(q);
    EXPECT_EQ(q.code, 401u);
    EXPECT_EQ(q.status, FS_FATAL_ERROR);
    EXPECT_TRUE(shown.balloons.empty());
    EXPECT_EQ(shown.status.back(), "Benutzername oder Kennwort falsch");
}

// SetUp names no server and the default discovery finds none, so the first request fails without a
// connection attempt and sets the icon to -1.
TEST_F(TransferTest, UnreachableServerTexts) {
    // Nothing configured: no connection is tried at all.
    TransferRequest r = Record(2, "0409999", "0301111");
    Transmit(r);
    EXPECT_EQ(r.code, 609u);
    EXPECT_EQ(r.status, FS_LINE_UNAVAILABLE);
    EXPECT_EQ(shown.balloons,
              std::vector<std::string>{"ZORV-Client Fehler|Server nicht konfiguriert|error"});
    EXPECT_EQ(shown.icons, std::vector<int>{-1});

    // A configured server that does not listen: a port of a simulator that has stopped.
    {
        auto& s = StartServer();
        PointAt(s, 2);
        // The simulator stops, but the settings still point at its ports, so the connection is
        // refused.
        server.reset();
    }
    struct Case {
        uint32_t kind, options;
        bool loud;
    };
    // A callback with options 0 is loud. A fax with options 0x80 and a probe are quiet, and they
    // keep code and status as they were.
    for (Case c : {Case{2, 0, true}, Case{1, 0x80, false}, Case{0, 0, false}}) {
        SCOPED_TRACE(c.kind);
        shown.Clear();
        ResetDisplayHash();
        TransferRequest u = Record(c.kind, c.kind == 0 ? "" : "0409999", "0301111");
        // A probe's status starts at 0 rather than FS_INITIALIZING, so the check can show it stays
        // 0.
        if (c.kind == 0) u.status = 0;
        u.options = c.options;
        time_t before = time(nullptr);
        Transmit(u);
        const std::string text = "Server 127.0.0.1 nicht erreichbar oder nicht aktiv";
        if (c.loud) {
            EXPECT_EQ(u.code, 609u);
            EXPECT_EQ(u.status, FS_LINE_UNAVAILABLE);
            EXPECT_EQ(shown.balloons,
                      std::vector<std::string>{"ZORV-Client Fehler|" + text + "|error"});
        } else {
            // Options probes and quiet requests keep their result fields.
            EXPECT_EQ(u.code, 0u);
            EXPECT_EQ(u.status, c.kind == 0 ? 0u : FS_INITIALIZING);
            EXPECT_TRUE(shown.balloons.empty());
            EXPECT_EQ(shown.status, std::vector<std::string>{text});
        }
        EXPECT_EQ(shown.icons, std::vector<int>{-1});
        // The time of the last contact attempt is recorded even when the attempt fails.
        EXPECT_GE(LastContact(), before);
    }
    EXPECT_EQ(ActiveConnections(), 0);
}

// LocalNr is not set in this test, so the callback has no own number. It ends with 610 and the
// journal stays empty.
TEST_F(TransferTest, CallbackWithoutOwnNumberIsRefusedBeforeAnyConnection) {
    auto& s = StartServer();
    PointAt(s, 2);
    TransferRequest r = Record(2, "0409999");
    Transmit(r);
    EXPECT_EQ(r.code, 610u);
    EXPECT_EQ(r.status, FS_LINE_UNAVAILABLE);
    EXPECT_EQ(shown.balloons, std::vector<std::string>{
                                  "ZORV-Client Fehler|Rückrufnummer nicht konfiguriert|error"});
    EXPECT_TRUE(server->JournalLines().empty());
}

TEST_F(TransferTest, ControlCharactersInAFieldNeverReachTheServer) {
    auto& s = StartServer();
    PointAt(s, 2);
    ASSERT_TRUE(RegSetString(true, "LocalNr", "0301111"));
    struct Case {
        uint32_t kind, options;
        const char* toName;    // into the record, as a provider writes it into the shared block
        const char* copyMail;  // into the user's settings
        const char* field;
        bool loud;
    };
    // Each value holds CR or LF, which in a request head end a header line. The first value comes
    // in through the record, the other two through FaxCopyMail.
    const std::vector<Case> cases = {
        {2, 0, "Bob\r\nUser: mallory\r\nX-Options: 512", nullptr, "ToName", true},
        {1, 0xA1, "", "kopie@firma.example\nX-Options: 512", "E-Mail", false},
        {0, 0, "", "kopie@firma.example\r", "E-Mail", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        shown.Clear();
        ResetDisplayHash();
        ASSERT_TRUE(RegSetString(true, "FaxCopyMail", c.copyMail));
        TransferRequest r = Record(c.kind, c.kind == 0 ? "" : "0409999");
        StrCopy(r.toName, sizeof r.toName, c.toName);
        // Only the fax case, which is a status query, needs a job GUID.
        StrCopy(r.jobGuid, sizeof r.jobGuid, c.kind == 1 ? "job-1" : "");
        r.options = c.options;
        Transmit(r);
        EXPECT_TRUE(Logged(
            StrFormat("request refused: the value for \"%s\" holds a control character", c.field)));
        const std::string text =
            StrFormat("Eingangsdaten fehlerhaft: Steuerzeichen in \"%s\"", c.field);
        // The probe keeps its starting fields; the other kinds get 611 and FS_FATAL_ERROR.
        if (c.kind == 0) {
            EXPECT_EQ(r.status, FS_INITIALIZING);
            EXPECT_EQ(r.code, 0u);
        } else {
            EXPECT_EQ(r.code, 611u);
            EXPECT_EQ(r.status, FS_FATAL_ERROR);
        }
        if (c.loud) {
            EXPECT_EQ(shown.balloons,
                      std::vector<std::string>{"ZORV-Client Fehler|" + text + "|error"});
        } else {
            EXPECT_TRUE(shown.balloons.empty());
            EXPECT_EQ(shown.status, std::vector<std::string>{text});
        }
        EXPECT_TRUE(shown.icons.empty());  // no connection was tried
    }
    // None of the three requests opened a connection.
    EXPECT_TRUE(server->JournalLines().empty());
}

// The program hands a transfer its parts when it starts: one that is missing (or a null
// function) is refused there and named, where before every fax went out as unreadable and
// discovery found nothing, without a word at start.
TEST_F(TransferTest, APartMissingAtStartIsRefusedAndNamed) {
    // A std::function built from a null function pointer is empty, so "a null loader" counts as
    // missing.
    const FaxDocumentLoader load = PassThroughLoader;
    const DiscoveredServerSource none = [] { return std::string(); };
    using LoaderFunction = int (*)(const char*, bool, std::string*);
    struct Row {
        const char* name;
        TransmitParts parts;
        const char* error;
    };
    // Make reports the first part missing. With both missing, the loader is named, so it is
    // checked first.
    const Row rows[] = {
        {"no loader",
         {.loadDocument = {}, .discoveredServer = none},
         "the transmit path has no document loader"},
        {"a null loader",
         {.loadDocument = LoaderFunction{nullptr}, .discoveredServer = none},
         "the transmit path has no document loader"},
        {"no discovery",
         {.loadDocument = load, .discoveredServer = {}},
         "the transmit path has no discovered-server source"},
        {"nothing", {}, "the transmit path has no document loader"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string error;
        EXPECT_FALSE(Transmitter::Make(row.parts, &error).has_value());
        EXPECT_EQ(error, row.error);
    }
    std::string error;
    // The optional converts to true, and error stays empty when every part is there.
    EXPECT_TRUE(Transmitter::Make({.loadDocument = load, .discoveredServer = none}, &error))
        << error;
    EXPECT_EQ(error, "");
}

// The fixture's default loader returns -1. The fax ends with 611 and "Faxdatei-Lesefehler", and
// nothing reaches the server.
TEST_F(TransferTest, DocumentsTheIntakeCannotReadAreUnreadable) {
    auto& s = StartServer();
    PointAt(s, 2);
    std::string tiff = TiffFile(1);
    TransferRequest r = Record(1, "0409999", "0301111");
    StrCopy(r.file, sizeof r.file, tiff);
    Transmit(r);
    EXPECT_EQ(r.code, 611u);
    EXPECT_EQ(r.status, FS_FATAL_ERROR);
    EXPECT_EQ(shown.balloons,
              std::vector<std::string>{"ZORV-Client Fehler|Faxdatei-Lesefehler|error"});
    EXPECT_TRUE(server->JournalLines().empty());
}

TEST_F(TransferTest, TlsModes) {
    auto& s = StartServer();
    const std::string secure = "Status: Gesicherte Verbindung mit Server 127.0.0.1";

    // Pinned self-signed certificate: TLS under modes 0 and 1.
    Pin(s);
    // With the certificate pinned, both mode 0 and mode 1 connect over TLS. Journal(crypt + 1)
    // reads this mode's line.
    for (uint32_t crypt : {0u, 1u}) {
        PointAt(s, crypt);
        TransferRequest r = Record(0);
        Transmit(r);
        EXPECT_EQ(r.status, 200u) << crypt;
        EXPECT_EQ(Journal(crypt + 1)["transport"], "tls") << crypt;
    }
    EXPECT_TRUE(Logged(secure));

    // Mode 2 is plain.
    PointAt(s, 2);
    TransferRequest plain = Record(0);
    Transmit(plain);
    // The third journal line, in plain mode, has the transport "kxtp".
    EXPECT_EQ(Journal(3)["transport"], "kxtp");

    // Unpinned: the certificate is rejected and neither mode falls back to plain TCP. A callback
    // shows it as an error; the background probe and a quiet query as a status, leaving their
    // results as they were, like any other unreachable server.
    ASSERT_TRUE(RegSetString(true, "KXTPServerCertSHA256", nullptr));
    // Journal lines from before this point are skipped by the check below.
    const size_t before = server->JournalLines().size();
    const std::string fingerprint = Fingerprint(s);
    struct Case {
        uint32_t crypt, kind, options;
    };
    for (Case c : {Case{0, 2, 0}, Case{1, 2, 0}, Case{0, 0, 0}, Case{1, 1, 0xA1}}) {
        SCOPED_TRACE(StrFormat("crypt %u kind %u", c.crypt, c.kind));
        shown.Clear();
        ResetDisplayHash();
        PointAt(s, c.crypt);
        TransferRequest r = Record(c.kind, c.kind == 2 ? "0409999" : "", "0301111");
        if (c.kind == 1) StrCopy(r.jobGuid, sizeof r.jobGuid, "job-1");
        r.options = c.options;
        Transmit(r);
        // The log names the rejected certificate's fingerprint, in the same form Fingerprint
        // returns.
        EXPECT_NE(LogText().find("server certificate SHA-256 " + fingerprint), std::string::npos);
        const std::string text = "Das Zertifikat des Servers <127.0.0.1>";
        if (c.kind == 2) {
            EXPECT_EQ(r.code, 609u);
            EXPECT_EQ(r.status, FS_LINE_UNAVAILABLE);
            ASSERT_EQ(shown.balloons.size(), 1u);
            // Checked with find because the balloon text goes on past the server name.
            EXPECT_NE(shown.balloons[0].find("ZORV-Client Fehler|" + text), std::string::npos)
                << shown.balloons[0];
        } else {
            EXPECT_EQ(r.code, 0u);
            EXPECT_EQ(r.status, FS_INITIALIZING);
            EXPECT_TRUE(shown.balloons.empty()) << shown.balloons[0];
            ASSERT_EQ(shown.status.size(), 1u);
            // rfind from position 0 matches only at the start, so this is a prefix check.
            EXPECT_EQ(shown.status[0].rfind(text, 0), 0u) << shown.status[0];
        }
        EXPECT_EQ(shown.icons, std::vector<int>{-1});
        auto lines = server->JournalLines();
        // No new connection used plain "kxtp", in any mode.
        for (size_t i = before; i < lines.size(); ++i)
            EXPECT_NE(lines[i]["transport"], "kxtp") << lines[i];
    }
}

TEST_F(TransferTest, NoTlsServerFallsBackOnlyUnderMode0) {
    // The TLS port leads to the plain port: a server that speaks no TLS.
    auto& s = StartServer();
    ASSERT_TRUE(RegSetString(true, "FaxServerName", "127.0.0.1"));
    ASSERT_TRUE(RegSetNumber(true, "KXTPServerPort", static_cast<uint32_t>(s.port())));
    // The TLS port is set to the plain port, so the TLS handshake reaches a server that speaks no
    // TLS.
    ASSERT_TRUE(RegSetNumber(true, "KXTPServerSSLPort", static_cast<uint32_t>(s.port())));
    ASSERT_TRUE(RegSetString(true, "LocalNr", "0301111"));

    ASSERT_TRUE(RegSetNumber(true, "CryptConnection", 1));
    TransferRequest strict = Record(2, "0409999");
    Transmit(strict);
    // Mode 1 does not fall back, so the callback fails with 609.
    EXPECT_EQ(strict.code, 609u);
    EXPECT_EQ(strict.status, FS_LINE_UNAVAILABLE);
    EXPECT_TRUE(Logged("Error: Server 127.0.0.1 nicht erreichbar oder nicht aktiv"));

    ASSERT_TRUE(RegSetNumber(true, "CryptConnection", 0));
    TransferRequest lenient = Record(2, "0409999");
    Transmit(lenient);
    // Mode 0 falls back to plain and completes.
    EXPECT_EQ(lenient.code, 200u);
    EXPECT_TRUE(Logged("Status: Verbindung mit Server 127.0.0.1"));
    // The simulator journals a connection as it closes it, which may be after the client read.
    EXPECT_TRUE(kd::test::WaitFor(
        [&] {
            for (const auto& line : server->JournalLines())
                if (line["outcome"] == "answered" && line["transport"] == "kxtp") return true;
            return false;
        },
        std::chrono::seconds(5)));
    // A plain success does not mark the server as known for TLS.
    EXPECT_FALSE(ServerKnownForTls("127.0.0.1"));

    // Once the server has been reached over verified TLS, a TLS port that fails (here: one that
    // answers in plain text, as a meddler in between could) never again leads to plain TCP.
    const time_t before = time(nullptr);
    Pin(s);
    ASSERT_TRUE(RegSetNumber(true, "KXTPServerSSLPort", static_cast<uint32_t>(s.tlsPort())));
    TransferRequest secure = Record(2, "0409999");
    Transmit(secure);
    EXPECT_EQ(secure.code, 200u);
    EXPECT_TRUE(Logged(
        "server 127.0.0.1 reached over verified TLS: no plain connection to it from now on"));
    // The server is stored under the user's KXTPTlsServers key, named by host.
    kd::reg::Value stored;
    EXPECT_TRUE(kd::reg::GetValue(kd::reg::Root::CurrentUser,
                                  std::string(kProductKey) + "\\KXTPTlsServers", "127.0.0.1",
                                  stored));
    // The stored number is a time at or after the start of this step.
    EXPECT_GE(RegGetNumber("KXTPTlsServers\\127.0.0.1"), static_cast<uint32_t>(before));

    ASSERT_TRUE(RegSetNumber(true, "KXTPServerSSLPort", static_cast<uint32_t>(s.port())));
    // Waits until at least three connections have been journaled, so seen counts only connections
    // made before the downgraded attempt.
    ASSERT_TRUE(kd::test::WaitFor([&] { return server->JournalLines().size() >= 3; },
                                  std::chrono::seconds(5)));
    const size_t seen = server->JournalLines().size();
    shown.Clear();
    ResetDisplayHash();
    TransferRequest downgraded = Record(2, "0409999");
    Transmit(downgraded);
    EXPECT_EQ(downgraded.code, 609u);
    EXPECT_EQ(downgraded.status, FS_LINE_UNAVAILABLE);
    EXPECT_TRUE(
        Logged("no plain connection to 127.0.0.1: it was reached over verified TLS before "
               "(value KXTPTlsServers\\127.0.0.1 of the user's settings)"));
    EXPECT_EQ(shown.balloons,
              std::vector<std::string>{
                  "ZORV-Client Fehler|Server 127.0.0.1 nicht erreichbar oder nicht aktiv|error"});
    // The failed TLS attempt is the only new connection the server sees.
    ASSERT_TRUE(kd::test::WaitFor([&] { return server->JournalLines().size() > seen; },
                                  std::chrono::seconds(5)));
    auto lines = server->JournalLines();
    // Only failed TLS attempts follow; no new line says "answered".
    for (size_t i = seen; i < lines.size(); ++i)
        EXPECT_NE(lines[i]["outcome"], "answered") << lines[i];

    // Another server name, never reached over TLS, keeps the fallback.
    EXPECT_FALSE(ServerKnownForTls("keldora.example"));
    EXPECT_TRUE(ServerKnownForTls("127.0.0.1"));
}

// A 1.0 server gets the SFF form and a 2.0 server the TIFF form. The probe sets
// ServerProtocolVersion to 0x10 or 0x20. The third round, 1.0 again, shows the form switching back
// after 2.0.
TEST_F(TransferTest, ProtocolVersionChoosesTheDocumentForm) {
    parts.loadDocument = PassThroughLoader;
    std::string tiff = TiffFile(1);
    simtest::Page page(8, simtest::WhiteRow());
    // The SFF file sits next to the TIFF under the name the loader builds, path plus ".sff".
    kd::test::WriteFile(tiff + ".sff", simtest::MakeSff(sandbox.root(), {page}));

    for (const char* version : {"1.0", "2.0", "1.0"}) {
        SCOPED_TRACE(version);
        auto& s = StartServer({"--delay-ms", "0", "--protocol", version});
        PointAt(s, 2);
        TransferRequest probe = Record(0);
        Transmit(probe);
        EXPECT_EQ(ServerProtocolVersion(), std::string(version) == "1.0" ? 0x10 : 0x20);
        TransferRequest fax = Record(1, "0409999", "0301111");
        StrCopy(fax.file, sizeof fax.file, tiff);
        Transmit(fax);
        EXPECT_EQ(fax.code, 200u);
        EXPECT_EQ(lastLoadWasSff.load(), std::string(version) == "1.0" ? 1 : 0);
        // The probe's line may be written after the fax's: the server ends each connection on
        // its own time.
        nlohmann::json sent;
        // Whichever order the two lines came in, the fax line is picked by its request.
        for (const auto& line : server->WaitJournal(2))
            if (line.contains("request") && line["request"].is_string() &&
                line["request"].get<std::string>().find("fax_send") != std::string::npos)
                sent = line;
        ASSERT_TRUE(sent.contains("body")) << server->WaitJournal(2).size() << " lines";
        EXPECT_EQ(sent["body"]["type"], std::string(version) == "1.0" ? "image/sff" : "image/tiff");
        server.reset();
        // Each round starts a new simulator on the same journal file; removing the file keeps
        // WaitJournal(2) to this round's lines.
        std::remove(sandbox.path("journal.jsonl").c_str());
    }
}

// A destination that names a file is written locally and never sent. ".TIF" and ".tiff" get the
// TIFF bytes whatever their case. A leading T is stripped, as for numbers. A missing folder gives
// "Kopierfehler" for TIFF and "Schreibfehler" for SFF.
TEST_F(TransferTest, LocalDestinationsNeverReachTheServer) {
    auto& s = StartServer();
    PointAt(s, 2);
    parts.loadDocument = PassThroughLoader;
    std::string tiff = TiffFile(1);
    kd::test::WriteFile(tiff + ".sff", "sff bytes");

    struct Case {
        std::string to;
        bool ok;
        std::string expectedBytes;
        const char* text;
    };
    const std::string tiffBytes = kd::test::ReadFile(tiff);
    const std::vector<Case> cases = {
        {sandbox.path("out.TIF"), true, tiffBytes, "Lokale Faxoperation erfolgreich"},
        {sandbox.path("out.tiff"), true, tiffBytes, "Lokale Faxoperation erfolgreich"},
        {"T" + sandbox.path("tone.tif"), true, tiffBytes, "Lokale Faxoperation erfolgreich"},
        {sandbox.path("out.sff"), true, "", "Lokale Faxoperation erfolgreich"},
        {sandbox.path("missing/out.tif"), false, "", "Lokale Faxoperation: Kopierfehler"},
        {sandbox.path("missing/out.sff"), false, "", "Lokale Faxoperation: Schreibfehler"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        ResetDisplayHash();
        // Overwrites what is there.
        if (c.ok) kd::test::WriteFile(c.to[0] == 'T' ? c.to.substr(1) : c.to, "old");
        TransferRequest r = Record(1, c.to.c_str(), "0301111");
        StrCopy(r.file, sizeof r.file, tiff);
        Transmit(r);
        std::string path = c.to[0] == 'T' ? c.to.substr(1) : c.to;
        // The record's to is rewritten to the path without the T.
        EXPECT_STREQ(r.to, path.c_str());
        if (c.ok) {
            EXPECT_EQ(r.status, FS_COMPLETED);
            std::string want = c.expectedBytes;
            // For ".sff" the bytes depend on which form the loader was asked for: "sff bytes" or
            // the TIFF bytes.
            if (want.empty()) want = lastLoadWasSff ? "sff bytes" : tiffBytes;
            EXPECT_EQ(kd::test::ReadFile(path), want);
            EXPECT_TRUE(Logged(std::string("Status: ") + c.text));
        } else {
            EXPECT_EQ(r.status, FS_FATAL_ERROR);
            EXPECT_TRUE(Logged(std::string("Error: ") + c.text));
            EXPECT_TRUE(Logged("file=<" + path + ">"));
        }
    }
    // No local destination opened a connection.
    EXPECT_TRUE(server->JournalLines().empty());
}

TEST_F(TransferTest, ActiveConnectionsCountWhileTheServerWorks) {
    // A 400 ms server delay keeps the connection open long enough for the polling at 5 ms steps to
    // see the count at 1.
    auto& s = StartServer({"--delay-ms", "400"});
    PointAt(s, 2);
    ASSERT_EQ(ActiveConnections(), 0);
    TransferRequest r = Record(2, "0409999", "0301111");
    r.thread = 1;
    ThreadHandle* t = MakeTransmitter().Start(&r);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(kd::test::WaitFor([] { return ActiveConnections() == 1; }, std::chrono::seconds(5),
                                  std::chrono::milliseconds(5)));
    EXPECT_TRUE(WaitThread(t, 30000));
    CloseThread(t);
    // Read right after the thread ended, so done is already set.
    EXPECT_EQ(r.done, 1u);
    EXPECT_EQ(ActiveConnections(), 0);
    RemoveActiveConnection();  // never below 0
    EXPECT_EQ(ActiveConnections(), 0);
}
