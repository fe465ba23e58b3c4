// KXTP over HTTP against the simulator's HTTP and HTTPS listeners: the request mapping, the
// results, the logon the server asks for, certificates, and proxies from the environment.
#include <gtest/gtest.h>

#include <cstdlib>

#include "client/protocol/cert_trust.h"
#include "client/protocol/kxtp_request.h"
#include "client/protocol/protocol_state.h"
#include "client/protocol/status_texts.h"
#include "client/protocol/transmit.h"
#include "common/cpp/settings.h"
#include "common/cpp/textutil.h"
#include "net/net.h"
#include "net/tls.h"
#include "tests/harness/http_proxy.h"
#include "tests/protocol/http_fixture.h"

using namespace prototest;

TEST_F(HttpTest, EveryRequestKindMapsOntoXKXHeadersOverOneKeptConnection) {
    std::string users = sandbox.path("users");
    kd::test::WriteFile(users, "anna geheim\n");
    auto& s = StartServer({"--delay-ms", "0", "--users", users});
    PointAtHttp(s, 2, 3);
    ASSERT_TRUE(RegSetString(true, "FaxServerUser", "anna"));
    ASSERT_TRUE(RegSetPassword(true, "FaxServerPass", "geheim"));
    ASSERT_TRUE(RegSetString(true, "LocalNr", "+49 30 1111"));
    ASSERT_TRUE(RegSetString(true, "FaxCopyMail", "kopie@firma.example"));
    const std::vector<std::string> account = {"X-KX-User: anna", "X-KX-Pass: e8636ea013e682f"};
    auto tail = [](uint32_t options) {
        return std::vector<std::string>{"X-KX-Auth: 3", StrFormat("X-KX-Options: %u", options),
                                        "X-KX-Version: 32", "X-KX-User-Agent: " + UserAgent(),
                                        "X-KX-OS-User: " + OsUser()};
    };
    const std::string id = "X-KX-User-ID: " + ClientId();

    TransferRequest probe = Record(0);
    Transmit(probe);
    EXPECT_EQ(probe.status, 200u);
    nlohmann::json line = Journal(1);
    EXPECT_EQ(KxHeaders(line), Join(Join({"OPTIONS * HTTP/1.1"}, account),
                                    Join({id, "X-KX-E-Mail: kopie@firma.example"}, tail(0x20))));
    EXPECT_EQ(Header(line, "User-Agent"), "ZORV-Client/3.0.13");
    EXPECT_EQ(ServerProtocolVersion(), 0x20);

    TransferRequest call = Record(2, "T+49 (40) 9999-0");
    StrCopy(call.toName, sizeof call.toName, "Hamburg");
    StrCopy(call.clip, sizeof call.clip, "0301111");
    Transmit(call);
    EXPECT_STREQ(call.from, "+49 30 1111");
    EXPECT_EQ(call.code, 200u);
    EXPECT_EQ(call.status, FS_COMPLETED);
    EXPECT_EQ(call.provisionalCount, 0u) << "HTTP has no provisional answers";
    EXPECT_EQ(KxHeaders(Journal(2)),
              Join(Join({"PUT /tapi_callback.kdd HTTP/1.1"}, account),
                   Join({"X-KX-From: 1111", "X-KX-CLIP: 0301111", "X-KX-To: 04099990",
                         "X-KX-ToName: Hamburg", id, "X-KX-E-Mail: kopie@firma.example"},
                        tail(0x20))));
    EXPECT_TRUE(Logged("check job status : 200"));

    // A fax goes through the server's queue: 210 and the job's JSON.
    parts.loadDocument = PassThroughLoader;
    std::string tiff = TiffFile(2);
    TransferRequest fax = Record(1, "040 9999", "+49 30 1111");
    StrCopy(fax.file, sizeof fax.file, tiff);
    StrCopy(fax.jobGuid, sizeof fax.jobGuid, "job-1");
    StrCopy(fax.toName, sizeof fax.toName, "Hamburg");
    fax.options = 0x01;
    Transmit(fax);
    EXPECT_EQ(fax.code, 210u);
    EXPECT_EQ(fax.status, FS_COMPLETED);
    EXPECT_EQ(fax.options, 0x21u) << "the queue bit goes back into the record";
    EXPECT_EQ(lastLoadWasSff.load(), 0);
    ASSERT_NE(TransferBody(fax), nullptr);
    EXPECT_NE(std::string(TransferBody(fax)).find("\"RepeatMax\":5"), std::string::npos);
    FreeTransferBody(fax);
    line = Journal(3);
    EXPECT_EQ(KxHeaders(line),
              Join(Join({"PUT /fax_send.kdd HTTP/1.1"}, account),
                   Join(Join({"X-KX-From: +49 30 1111", "X-KX-To: 0409999", "X-KX-ToName: Hamburg",
                              id, "X-KX-Job-GUID: job-1", "X-KX-E-Mail: kopie@firma.example"},
                             tail(0x21)),
                        {"X-KX-Repeat-After: 15", "X-KX-Repeat-Max: 5",
                         "X-KX-TSID: ", "Content-Type: image/tiff"})));
    EXPECT_EQ(line["document"]["pages"].size(), 2u);
    const std::string size = std::to_string(kd::test::ReadFile(tiff).size());
    EXPECT_EQ(Header(line, "Content-Length"), size);
    EXPECT_TRUE(Logged(StrFormat("create fax job job-1 (to:Hamburg (0409999), size:%.1fkB): 210",
                                 std::stod(size) / 1024.0)));

    // The scheduler's status query: no body, the job's JSON back.
    TransferRequest query = Record(1);
    StrCopy(query.jobGuid, sizeof query.jobGuid, "job-1");
    query.options = 0xA1;
    Transmit(query);
    EXPECT_EQ(query.code, 200u);
    ASSERT_NE(TransferBody(query), nullptr);
    EXPECT_NE(std::string(TransferBody(query)).find("\"Status\""), std::string::npos);
    FreeTransferBody(query);
    EXPECT_EQ(Header(Journal(4), "Content-Length"), "0");
    EXPECT_TRUE(Logged("check job status job-1: 200"));

    // One connection carried all four: the transport keeps it for the next request.
    auto lines = server->JournalLines();
    ASSERT_EQ(lines.size(), 4u);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i]["connection"], lines[0]["connection"]) << i;
        EXPECT_EQ(lines[i]["exchange"], i + 1) << i;
    }
    EXPECT_EQ(ActiveConnections(), 0);
}

TEST_F(HttpTest, ServerStatusesLandInTheRecordWithoutAccountUnderType2) {
    struct Row {
        int code;
        uint32_t state;
        const char* shown;
    };
    const std::vector<Row> rows = {
        {200, FS_COMPLETED, "ZORV-Client|Verbindung hergestellt|info"},
        {602, FS_BUSY, "ZORV-Client|Gegenstelle besetzt|info"},
        {604, FS_BAD_ADDRESS, "ZORV-Client Fehler|Nummer falsch|error"},
        {503, FS_FATAL_ERROR, "ZORV-Client Fehler|Service nicht verfügbar|error"},
        {650, FS_FATAL_ERROR, "ZORV-Client Fehler|Fehler 650|error"},
    };
    std::string rules;
    for (const Row& row : rows)
        rules += StrFormat("%s\"%d\": {\"final\": %d}", rules.empty() ? "" : ",", 7000 + row.code,
                           row.code);
    auto& s =
        StartServer({"--delay-ms", "0", "--scenario", Scenario("{\"rules\": {" + rules + "}}")});
    PointAtHttp(s, 2, 2);
    ASSERT_TRUE(RegSetString(true, "FaxServerUser", "anna"));
    ASSERT_TRUE(RegSetPassword(true, "FaxServerPass", "geheim"));
    ASSERT_TRUE(RegSetString(true, "LocalNr", "0301111"));
    size_t n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        shown.Clear();
        ResetDisplayHash();
        TransferRequest r = Record(2, std::to_string(7000 + row.code).c_str());
        Transmit(r);
        nlohmann::json line = Journal(++n);
        EXPECT_EQ(r.code, static_cast<uint32_t>(row.code));
        EXPECT_EQ(r.status, row.state);
        EXPECT_EQ(shown.balloons, std::vector<std::string>{row.shown});
        EXPECT_EQ(Header(line, "X-KX-Auth"), "2");
        EXPECT_EQ(Header(line, "X-KX-User"), "<none>") << "type 2 sends no account";
        EXPECT_EQ(Header(line, "X-KX-Pass"), "<none>");
    }
}

TEST_F(HttpTest, AChallengeNobodyCanAnswerEndsWith401) {
    // A server that asks for Basic gets no password, whatever is configured; one that asks for
    // Negotiate gets nothing from a user without tickets (the sandbox has none).
    std::string users = sandbox.path("users");
    kd::test::WriteFile(users, "anna geheim\n");
    struct Case {
        const char* auth;
        const char* offered;
        const char* iwaUser;
    };
    for (Case c : {Case{"basic", "Basic", ""}, Case{"basic", "Basic", "anna"},
                   Case{"negotiate,ntlm", "Negotiate, NTLM", ""}}) {
        SCOPED_TRACE(std::string(c.auth) + " " + c.iwaUser);
        auto& s = StartServer({"--delay-ms", "0", "--users", users, "--http-auth", c.auth});
        PointAtHttp(s, 2, 2);
        ASSERT_TRUE(RegSetString(true, "KXTP2IWAUser", c.iwaUser));
        ASSERT_TRUE(RegSetPassword(true, "KXTP2IWAPass", "geheim"));
        shown.Clear();
        ResetDisplayHash();
        TransferRequest r = Record(2, "0409999", "0301111");
        Transmit(r);
        EXPECT_EQ(r.code, 401u);
        EXPECT_EQ(r.status, FS_FATAL_ERROR);
        EXPECT_EQ(
            shown.balloons,
            std::vector<std::string>{"ZORV-Client Fehler|Benutzername oder Kennwort falsch|error"});
        auto lines = server->WaitJournal(1);
        ASSERT_FALSE(lines.empty());
        for (const auto& line : lines) {
            EXPECT_EQ(line["outcome"], "refused") << line;
            EXPECT_NE(Header(line, "Authorization"), "Basic ...") << "a password went out";
        }
        EXPECT_NE(LogText().find(std::string("(server offered ") + c.offered + ")"),
                  std::string::npos)
            << LogText();

        // The scheduler's quiet query: the same result as a plain status.
        shown.Clear();
        ResetDisplayHash();
        TransferRequest q = Record(1);
        StrCopy(q.jobGuid, sizeof q.jobGuid, "job-x");
        q.options = 0xA1;
        Transmit(q);
        EXPECT_EQ(q.code, 401u);
        EXPECT_TRUE(shown.balloons.empty());
        EXPECT_EQ(shown.status.back(), "Benutzername oder Kennwort falsch");
        server.reset();
        std::remove(sandbox.path("journal.jsonl").c_str());  // the next server's lines alone
    }
    EXPECT_TRUE(LogText().find("HTTP logon failed: ") != std::string::npos) << LogText();
}

TEST_F(HttpTest, CertificatesAreCheckedAsOnTheTlsTransport) {
    auto& s = StartServer();
    ASSERT_TRUE(RegSetString(true, "LocalNr", "0301111"));
    // Modes 0 and 2 are plain HTTP on KXTP2ServerPort.
    size_t n = 0;
    for (uint32_t crypt : {0u, 2u}) {
        PointAtHttp(s, crypt);
        TransferRequest r = Record(0);
        Transmit(r);
        EXPECT_EQ(r.status, 200u) << crypt;
        EXPECT_EQ(Journal(++n)["transport"], "http") << crypt;
    }
    EXPECT_TRUE(Logged("Status: Verbindung mit Server 127.0.0.1"));

    // Mode 1: HTTPS. The self-signed certificate is trusted when pinned or when its file is
    // named as an authority, and refused otherwise.
    PointAtHttp(s, 1);
    const std::string fingerprint = Fingerprint(s);
    struct Row {
        const char* name;
        std::function<void()> trust;
        bool accepted;
    };
    const std::vector<Row> rows = {
        {"pinned", [&] { Pin(s); }, true},
        {"authority file",
         [&] { ASSERT_TRUE(RegSetString(true, kSettingTlsCAFile, s.pem().c_str())); }, true},
        {"untrusted", [] {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(RegSetString(true, kSettingTlsServerCertSHA256, nullptr));
        ASSERT_TRUE(RegSetString(true, kSettingTlsCAFile, nullptr));
        row.trust();
        shown.Clear();
        ResetDisplayHash();
        const size_t before = server->JournalLines().size();
        TransferRequest r = Record(2, "0409999");
        Transmit(r);
        if (row.accepted) {
            EXPECT_EQ(r.code, 200u);
            EXPECT_EQ(server->WaitJournal(before + 1).back()["transport"], "https");
            EXPECT_TRUE(Logged("Status: Gesicherte Verbindung mit Server 127.0.0.1"));
            continue;
        }
        EXPECT_EQ(r.code, 609u);
        EXPECT_EQ(r.status, FS_LINE_UNAVAILABLE);
        ASSERT_EQ(shown.balloons.size(), 1u);
        EXPECT_EQ(
            shown.balloons[0],
            "ZORV-Client Fehler|Das Zertifikat des Servers <127.0.0.1> ist nicht "
            "vertrauenswürdig: selbst signiert und nicht als vertrauenswürdig hinterlegt|error");
        EXPECT_TRUE(Logged("server certificate SHA-256 " + fingerprint));
        const RejectedCertificate cert = LastRejectedCertificate();
        EXPECT_EQ(cert.host, "127.0.0.1");
        EXPECT_EQ(cert.port, s.httpsPort());
        EXPECT_EQ(cert.sha256, fingerprint);
        EXPECT_EQ(shown.icons, std::vector<int>{-1});
        auto lines = server->JournalLines();
        for (size_t i = before; i < lines.size(); ++i) EXPECT_NE(lines[i]["outcome"], "answered");
    }
    EXPECT_TRUE(Logged("TLS: certificate of 127.0.0.1 accepted by its pinned fingerprint"));

    // The certificate must name the server as the user gave it: a name from the private hosts
    // file that the certificate does not carry is refused despite a trusted authority, and taken
    // when the certificate itself is pinned.
    const std::string hosts = HostsFilePath();
    ASSERT_EQ(hosts.rfind(sandbox.root(), 0), 0u) << hosts;
    kd::test::WriteFile(hosts, "127.0.0.1 keldora-test.example\n");
    ASSERT_TRUE(RegSetString(true, "FaxServerName", "keldora-test.example"));
    ASSERT_TRUE(RegSetString(true, kSettingTlsCAFile, s.pem().c_str()));
    shown.Clear();
    ResetDisplayHash();
    TransferRequest other = Record(2, "0409999");
    Transmit(other);
    EXPECT_EQ(other.code, 609u);
    ASSERT_EQ(shown.balloons.size(), 1u);
    EXPECT_NE(shown.balloons[0].find("ausgestellt für einen anderen Servernamen"),
              std::string::npos)
        << shown.balloons[0];
    Pin(s);
    TransferRequest pinned = Record(2, "0409999");
    Transmit(pinned);
    EXPECT_EQ(pinned.code, 200u);
}

TEST_F(HttpTest, ProxiesFromTheEnvironment) {
    // Kept connections end soon, and with them the proxy's tunnels.
    auto& s = StartServer({"--delay-ms", "0", "--idle-timeout", "1000"});
    kd::test::HttpProxy proxy, second;
    ASSERT_GT(proxy.port(), 0);
    ASSERT_GT(second.port(), 0);
    ASSERT_TRUE(RegSetString(true, "LocalNr", "0301111"));
    Pin(s);
    const std::string http = StrFormat("127.0.0.1:%d", s.httpPort());
    const std::string https = StrFormat("127.0.0.1:%d", s.httpsPort());
    struct Row {
        const char* name;
        std::map<std::string, std::string> env;
        uint32_t crypt, kind;
        const char* viaProxy;  // the proxy's request line, or null: straight to the server
        kd::test::HttpProxy* through = nullptr;  // the proxy asked; null: the first
    };
    const std::string withUser = "http://kim:proxy-pw@127.0.0.1:" + std::to_string(proxy.port());
    const std::vector<Row> rows = {
        {"http", {{"http_proxy", proxy.url()}}, 2, 2, "PUT http://$H/tapi_callback.kdd HTTP/1.1"},
        {"options", {{"http_proxy", proxy.url()}}, 2, 0, "OPTIONS http://$H/ HTTP/1.1"},
        {"https", {{"https_proxy", proxy.url()}}, 1, 2, "CONNECT $S HTTP/1.1"},
        // Another proxy: the first one's tunnel would be kept for this request.
        {"HTTPS", {{"HTTPS_PROXY", second.url()}}, 1, 2, "CONNECT $S HTTP/1.1", &second},
        {"https_proxy is not for http", {{"https_proxy", proxy.url()}}, 2, 2, nullptr},
        {"no_proxy",
         {{"http_proxy", proxy.url()}, {"no_proxy", "example.org, .0.0.1"}},
         2,
         2,
         nullptr},
        {"NO_PROXY *", {{"https_proxy", proxy.url()}, {"NO_PROXY", "*"}}, 1, 2, nullptr},
        {"proxy account",
         {{"http_proxy", withUser}},
         2,
         2,
         "PUT http://$H/tapi_callback.kdd HTTP/1.1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const auto& [name, value] : row.env) setenv(name.c_str(), value.c_str(), 1);
        PointAtHttp(s, row.crypt);
        kd::test::HttpProxy& via = row.through != nullptr ? *row.through : proxy;
        const size_t seen = via.Requests().size();
        const size_t before = server->JournalLines().size();
        TransferRequest r = Record(row.kind, row.kind == 2 ? "0409999" : "");
        Transmit(r);
        EXPECT_EQ(row.kind == 0 ? r.status : r.code, 200u);
        EXPECT_EQ(server->WaitJournal(before + 1).size(), before + 1);
        auto asked = via.Requests();
        if (row.viaProxy == nullptr) {
            EXPECT_EQ(asked.size(), seen);
        } else {
            std::string expected = row.viaProxy;
            if (auto at = expected.find("$H"); at != std::string::npos)
                expected.replace(at, 2, http);
            if (auto at = expected.find("$S"); at != std::string::npos)
                expected.replace(at, 2, https);
            ASSERT_EQ(asked.size(), seen + 1);
            EXPECT_EQ(asked.back(), expected);
            const std::string shownProxy = "http://127.0.0.1:" + std::to_string(proxy.port());
            EXPECT_TRUE(Logged("HTTP request to 127.0.0.1 through proxy " + shownProxy))
                << LogText();
        }
        for (const auto& [name, value] : row.env) unsetenv(name.c_str());
    }
    EXPECT_EQ(LogText().find("proxy-pw"), std::string::npos) << "the proxy's password was logged";

    // A proxy setting that would carry a line break is not used, and nothing goes out.
    setenv("http_proxy", "http://127.0.0.1:1/\r\nX: y", 1);
    PointAtHttp(s, 2);
    shown.Clear();
    ResetDisplayHash();
    TransferRequest r = Record(2, "0409999");
    Transmit(r);
    EXPECT_EQ(r.code, 609u);
    EXPECT_TRUE(Logged("HTTP request to 127.0.0.1 port " + std::to_string(s.httpPort()) +
                       ": the proxy setting http_proxy of the environment is unusable"));
}

TEST_F(HttpTest, ControlCharactersAndUnreachableServers) {
    auto& s = StartServer();
    PointAtHttp(s, 2);
    ASSERT_TRUE(RegSetString(true, "LocalNr", "0301111"));
    TransferRequest r = Record(2, "0409999");
    StrCopy(r.toName, sizeof r.toName, "Hamburg\r\nX-KX-User: chef");
    Transmit(r);
    EXPECT_EQ(r.code, static_cast<uint32_t>(kCodeInputRefused));
    EXPECT_EQ(r.status, FS_FATAL_ERROR);
    EXPECT_TRUE(Logged("request refused: the value for \"X-KX-ToName\" holds a control character"));
    EXPECT_TRUE(server->JournalLines().empty());

    // A stopped server: the transport's own text, loud for a callback, a status for a probe.
    server.reset();
    for (uint32_t kind : {2u, 0u}) {
        SCOPED_TRACE(kind);
        shown.Clear();
        ResetDisplayHash();
        TransferRequest gone = Record(kind, kind == 2 ? "0409999" : "");
        Transmit(gone);
        const std::string text =
            "Server 127.0.0.1 nicht erreichbar, nicht aktiv oder\nAnmeldung über "
            "Kerberos wird nicht unterstützt";
        if (kind == 2) {
            EXPECT_EQ(gone.code, 609u);
            EXPECT_EQ(gone.status, FS_LINE_UNAVAILABLE);
            EXPECT_EQ(shown.balloons,
                      std::vector<std::string>{"ZORV-Client Fehler|" + text + "|error"});
        } else {
            EXPECT_EQ(gone.status, FS_INITIALIZING);
            EXPECT_EQ(shown.status, std::vector<std::string>{text});
        }
        EXPECT_EQ(shown.icons, std::vector<int>{-1});
    }
}
