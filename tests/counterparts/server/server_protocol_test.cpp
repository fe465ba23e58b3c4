// The request kinds, the options answer, TLS, authentication and the journal, each driven
// over raw sockets against the real keldora-server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

#include "tests/counterparts/server/sim_client.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace simtest {
namespace {

using kd::test::SandboxTest;

// Headers sent with every request in the options test. With() puts request-specific headers in
// front of them; the last one asks the server to close after answering.
const Headers kClientHeaders = {{"User-Agent", "ZORV-Client/3.0.13 Win-x86/10.0.19045"},
                                {"User-ID", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
                                {"OS-User", "HOST\\anna"},
                                {"Connection", "Close"}};

// Takes h by value and inserts more at its front, so the extra headers come first.
// With(kClientHeaders, {{"From", "0301111"}}) yields From followed by the four client headers.
// Duplicates are kept, not merged.
Headers With(Headers h, const Headers& more) {
    h.insert(h.begin(), more.begin(), more.end());
    return h;
}

// Each case starts its own server and compares the whole OPTIONS answer byte for byte. The status
// line takes its version from --protocol and x-options echoes --options. A JSON body appears only
// when an openlink URL or a body file is given.
TEST_F(SandboxTest, ServerSimOptionsAnswerFollowsVersionBitsAndBody) {
    // The body file is not JSON, yet the fourth case expects it sent verbatim as 15 bytes of
    // application/json, so the server passes the file through without parsing it.
    kd::test::WriteFile(sandbox.path("body.txt"), "not json at all");
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    // The JSON the server is expected to build from --openlink-url; its size feeds the expected
    // content-length, so the case stays right if the URL changes.
    const std::string link = R"({"OPENLINK":{"URL":"https://example.invalid/info"}})";
    const Case cases[] = {
        {{}, "KXTP/2.0 200 OK\r\nx-options: 0\r\ncontent-length: 0\r\n\r\n"},
        {{"--protocol", "1.0", "--options", "33"},
         "KXTP/1.0 200 OK\r\nx-options: 33\r\ncontent-length: 0\r\n\r\n"},
        {{"--openlink-url", "https://example.invalid/info", "--options", "4096"},
         "KXTP/2.0 200 OK\r\nx-options: 4096\r\ncontent-type: application/json\r\n"
         "content-length: " +
             std::to_string(link.size()) + "\r\n\r\n" + link},
        {{"--options-body", sandbox.path("body.txt")},
         "KXTP/2.0 200 OK\r\nx-options: 0\r\ncontent-type: application/json\r\n"
         "content-length: 15\r\n\r\nnot json at all"},
    };
    for (const Case& c : cases) {
        // Printing the argument list shows which case failed, since every case runs the same
        // assertions.
        SCOPED_TRACE(testing::PrintToString(c.args));
        // A new server per case, because the options answer is fixed by command-line arguments at
        // start.
        SimServer server(sandbox, c.args);
        ASSERT_TRUE(server.ok());
        // Exchange returns everything the server writes until it closes, so the comparison covers
        // the full transcript, not just the status line.
        EXPECT_EQ(Exchange(server.port(), Request("OPTIONS * KXTP/2.0", kClientHeaders)),
                  c.expected);
    }
}

// A callback gets three answers on one connection: Dialing, Answered and OK. Each echoes x-options
// 5, and only the last carries a content-length.
TEST_F(SandboxTest, ServerSimCallbackTranscriptIsExact) {
    SimServer server(sandbox, {"--options", "5"});
    ASSERT_TRUE(server.ok());
    std::string got = Exchange(
        server.port(), Request("PUT tapi_callback.kdd KXTP/2.0",
                               With(kClientHeaders, {{"From", "0301111"}, {"To", "0409999"}})));
    EXPECT_EQ(got,
              "KXTP/2.0 101 Dialing\r\nx-options: 5\r\n\r\n"
              "KXTP/2.0 102 Answered\r\nx-options: 5\r\n\r\n"
              "KXTP/2.0 200 OK\r\nx-options: 5\r\ncontent-length: 0\r\n\r\n");
}

// With --delay-ms 0 the callback answers come without pause. A From that is missing or empty gives
// 610, and a To that is missing or not a number gives 604, while a To with * and # passes. OPTIONS
// on a resource gives 400, an unknown resource 404 and an unknown method 501.
TEST_F(SandboxTest, ServerSimRequestsAreRoutedAndChecked) {
    SimServer server(sandbox, {"--delay-ms", "0"});
    ASSERT_TRUE(server.ok());
    struct Case {
        const char* name;
        std::string request;
        std::vector<int> codes;
    };
    const Case cases[] = {
        {"callback without From",
         Request("PUT tapi_callback.kdd KXTP/2.0", {{"To", "0409999"}}),
         {610}},
        {"callback with empty From",
         Request("PUT tapi_callback.kdd KXTP/2.0", {{"From", ""}, {"To", "0409999"}}),
         {610}},
        {"callback without To",
         Request("PUT tapi_callback.kdd KXTP/2.0", {{"From", "0301111"}}),
         {604}},
        {"callback to letters",
         Request("PUT tapi_callback.kdd KXTP/2.0", {{"From", "0301111"}, {"To", "abc"}}),
         {604}},
        {"callback to star code",
         Request("PUT tapi_callback.kdd KXTP/2.0", {{"From", "0301111"}, {"To", "*31#0409999"}}),
         {101, 102, 200}},
        {"options for a resource", Request("OPTIONS fax_send.kdd KXTP/2.0", {}), {400}},
        {"unknown resource", Request("PUT voice.kdd KXTP/2.0", {{"To", "1"}}), {404}},
        {"unknown method", Request("GET * KXTP/2.0", {}), {501}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Codes lists the status codes of the parsed answers in order, so a refused request must
        // produce exactly one answer and an accepted callback exactly three.
        EXPECT_EQ(Codes(ParseAnswers(Exchange(server.port(), c.request))), c.codes);
    }
}

// By default the simulator takes only what the client must send, so that a client mistake
// shows as a refusal; --lenient forgives line ends and versions as a tolerant server would.
TEST_F(SandboxTest, ServerSimIsStrictAboutClientLinesUnlessLenient) {
    SimServer strict(sandbox, {"--delay-ms", "0"});
    kd::test::Sandbox other;  // a journal of its own
    SimServer lenient(other, {"--delay-ms", "0", "--lenient"});
    ASSERT_TRUE(strict.ok());
    ASSERT_TRUE(lenient.ok());
    struct Case {
        const char* name;
        std::string request;
        std::string strictAnswer;  // status line of the strict server's only answer
        std::vector<int> lenientCodes;
    };
    // The version-9.9 case edits this line inside the built request. callback.size() - 3 is where
    // "2.0" begins, and since the request line opens the text, the same offset there turns
    // KXTP/2.0 into KXTP/9.9.
    const std::string callback = "PUT tapi_callback.kdd KXTP/2.0";
    const Case cases[] = {
        {"as the client writes it",
         Request(callback, {{"From", "0301111"}, {"To", "0409999"}}),
         "",
         {101, 102, 200}},
        {"bare LF line ends",
         "OPTIONS * KXTP/2.0\nConnection: Close\n\n",
         "KXTP/2.0 400 Bad Line End",
         {200}},
        {"one header with a bare LF",
         "OPTIONS * KXTP/2.0\r\nUser: anna\nConnection: Close\r\n\r\n",
         "KXTP/2.0 400 Bad Line End",
         {200}},
        {"bare LF after the request line",
         "OPTIONS * KXTP/2.0\n\r\n",
         "KXTP/2.0 400 Bad Line End",
         {200}},
        {"version 1.0",
         Request("OPTIONS * KXTP/1.0", {}),
         "KXTP/2.0 505 Version Not Supported",
         {200}},
        {"version 9.9",
         Request(callback, {{"From", "0301111"}, {"To", "0409999"}})
             .replace(callback.size() - 3, 3, "9.9"),
         "KXTP/2.0 505 Version Not Supported",
         {101, 102, 200}},
        {"lower-case protocol name",
         Request("OPTIONS * kxtp/2.0", {}),
         "KXTP/2.0 505 Version Not Supported",
         {200}},
        {"CR inside a header",
         Request(callback, {{"From", "0301111\rUser: x"}, {"To", "0409999"}}),
         "KXTP/2.0 400 Bad Request",
         {604}},  // lenient: the CR stays in the number
        {"escape character in a header",
         Request("OPTIONS * KXTP/2.0", {{"ToName", "a\x1b[2J"}}),
         "KXTP/2.0 400 Bad Request",
         {200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answers = ParseAnswers(Exchange(strict.port(), c.request));
        // An empty strict answer marks a request both servers accept, so the strict server's codes
        // must match the lenient ones.
        if (c.strictAnswer.empty()) {
            EXPECT_EQ(Codes(answers), c.lenientCodes);
        } else {
            // Each refusal by the strict server is a single answer, after which the connection
            // ends.
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0].statusLine, c.strictAnswer);
        }
        // The lenient server is checked in every case; with the CR case it still refuses the
        // number, with 604.
        EXPECT_EQ(Codes(ParseAnswers(Exchange(lenient.port(), c.request))), c.lenientCodes);
    }
    // The journal says what was wrong.
    auto lines = strict.WaitJournal(std::size(cases));
    ASSERT_EQ(lines.size(), std::size(cases));
    EXPECT_EQ(lines[1]["error"], "request line ends with LF alone");
    EXPECT_EQ(lines[2]["error"], "header line ends with LF alone");
    EXPECT_EQ(lines[4]["error"], "version KXTP/1.0, the client sends KXTP/2.0");
    EXPECT_EQ(lines[7]["error"], "control character in header line");
}

// Sends a callback that includes an empty X-KX-CLIP header and checks the one journal line it
// leaves. Times and peer vary per run, so they are checked by rule and removed; the rest is
// compared whole.
TEST_F(SandboxTest, ServerSimJournalLineIsExact) {
    SimServer server(sandbox, {});
    ASSERT_TRUE(server.ok());
    long long before = 0;
    {
        using namespace std::chrono;
        // Milliseconds since the epoch, read before the request, as the lower bound for the
        // journal's start value.
        before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }
    Exchange(server.port(), Request("PUT tapi_callback.kdd KXTP/2.0",
                                    {{"User-Agent", "ZORV-Client/3.0.13 Win-x86/10.0.19045"},
                                     {"From", "0301111"},
                                     {"To", "0409999"},
                                     {"X-KX-CLIP", ""},
                                     {"Connection", "Close"}}));
    auto lines = server.WaitJournal(1);
    ASSERT_EQ(lines.size(), 1u);
    nlohmann::json line = lines[0];
    ASSERT_TRUE(line["start"].is_number_integer());
    EXPECT_GE(line["start"].get<long long>(), before);
    EXPECT_GE(line["end"].get<long long>(), line["start"].get<long long>());
    // rfind with position 0 only matches at the start, so the peer must begin with the loopback
    // address and a colon, followed by the port.
    EXPECT_EQ(line["peer"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
    line.erase("start");
    line.erase("end");
    line.erase("peer");
    // dump() writes keys alphabetically, because nlohmann::json keeps objects in a sorted map, so
    // this compares content only. The empty header and a body of size 0 with a null type are part
    // of that content.
    EXPECT_EQ(line.dump(),
              R"({"answers":["KXTP/2.0 101 Dialing","KXTP/2.0 102 Answered","KXTP/2.0 200 OK"],)"
              R"("body":{"size":0,"type":null},)"
              R"("headers":[["User-Agent","ZORV-Client/3.0.13 Win-x86/10.0.19045"],)"
              R"(["From","0301111"],["To","0409999"],["X-KX-CLIP",""],["Connection","Close"]],)"
              R"("outcome":"answered","request":"PUT tapi_callback.kdd KXTP/2.0",)"
              R"("transport":"kxtp"})");
    // The order of the members is fixed as well, for people reading the file.
    std::string raw = kd::test::ReadFile(server.journal());
    // The raw file is read for the written order, which dump() cannot show: each line starts with
    // start and has transport directly before request.
    EXPECT_EQ(raw.rfind(R"({"start":)", 0), 0u) << raw;
    EXPECT_NE(raw.find(R"(,"transport":"kxtp","request":)"), std::string::npos) << raw;
}

// Without --cert the server makes its own certificate in the state directory. The pem file it
// writes holds no private key, and clients use it as their trusted CA.
TEST_F(SandboxTest, ServerSimTlsWithGeneratedCertificate) {
    SimServer server(sandbox, {"--protocol", "1.0"});
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(server.pem(), sandbox.path("state") + "/keldora-server-cert.pem");
    ASSERT_TRUE(kd::test::FileExists(server.pem()));
    EXPECT_EQ(kd::test::ReadFile(server.pem()).find("PRIVATE KEY"), std::string::npos);

    // Verifying against both a host name and an IP address checks that the certificate covers
    // both; protocol 1.0 shows in the first status line.
    for (const char* name : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(name);
        ClientOptions tls;
        tls.tls = true;
        tls.caFile = server.pem();
        tls.verifyName = name;
        std::string got = Exchange(
            server.tlsPort(),
            Request("PUT tapi_callback.kdd KXTP/2.0", {{"From", "0301111"}, {"To", "0409999"}}),
            tls);
        EXPECT_EQ(Codes(ParseAnswers(got)), (std::vector<int>{101, 102, 200}));
        EXPECT_EQ(got.rfind("KXTP/1.0 101 Dialing\r\n", 0), 0u);
    }
    // A client that trusts another certificate must fail the handshake.
    std::string otherPem = sandbox.path("other.pem");
    // A fresh self-signed certificate that the server does not use; a client trusting only this
    // one must reject the server's certificate.
    auto made = kd::test::Run(
        "/usr/bin/openssl",
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
         "/CN=localhost", "-days", "1", "-keyout", sandbox.path("other.key"), "-out", otherPem});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    Conn c;
    ClientOptions wrong;
    wrong.tls = true;
    wrong.caFile = otherPem;
    std::string error;
    EXPECT_FALSE(c.Open(server.tlsPort(), wrong, &error));
    // Three TLS lines are expected: the two good exchanges and the failed handshake, exactly one
    // of them marked tls failed.
    auto lines = server.WaitJournal(3);
    ASSERT_EQ(lines.size(), 3u);
    int failed = 0;
    for (auto& l : lines) {
        EXPECT_EQ(l["transport"], "tls");
        if (l["outcome"] == "tls failed") ++failed;
    }
    EXPECT_EQ(failed, 1);
}

// With --cert and --key the server uses the given pair: it reports no pem of its own and writes
// none to the state directory.
TEST_F(SandboxTest, ServerSimTlsWithGivenCertificate) {
    std::string cert = sandbox.path("given.pem"), key = sandbox.path("given.key");
    auto made = kd::test::Run(
        "/usr/bin/openssl",
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-addext",
         "subjectAltName=DNS:localhost", "-days", "1", "-keyout", key, "-out", cert});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    SimServer server(sandbox, {"--cert", cert, "--key", key});
    ASSERT_TRUE(server.ok());
    EXPECT_TRUE(server.pem().empty());
    EXPECT_FALSE(kd::test::FileExists(sandbox.path("state") + "/keldora-server-cert.pem"));
    ClientOptions tls;
    tls.tls = true;
    tls.caFile = cert;
    EXPECT_EQ(Exchange(server.tlsPort(), Request("OPTIONS * KXTP/2.0", {}), tls),
              "KXTP/2.0 200 OK\r\nx-options: 0\r\ncontent-length: 0\r\n\r\n");

    // Plain text on the TLS port is refused without harm.
    std::string garbage = Exchange(server.tlsPort(), Request("OPTIONS * KXTP/2.0", {}));
    // Whatever comes back from plain text on the TLS port is not an answer; the plain port is then
    // asked to show the server kept serving.
    EXPECT_EQ(garbage.find("KXTP/2.0 200"), std::string::npos);
    EXPECT_EQ(Codes(ParseAnswers(Exchange(server.port(), Request("OPTIONS * KXTP/2.0", {})))),
              std::vector<int>{200});

    // A key that does not belong to the certificate stops the start with a message.
    auto other = kd::test::Run(
        "/usr/bin/openssl", {"genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                             "-out", sandbox.path("other.key")});
    ASSERT_EQ(other.exitCode, 0);
    // The server binary is run directly with port 0 for both listeners, so no fixed port is
    // needed. The mismatched key must end the start with exit code 2 and a message on stderr.
    auto bad = kd::test::Run(kd::test::BuildPath("counterparts/server/keldora-server"),
                             {"--kxtp-port", "0", "--tls-port", "0", "--cert", cert, "--key",
                              sandbox.path("other.key")});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.err.find("cannot load key"), std::string::npos) << bad.err;
}

// The users file mixes a comment, two accounts with passwords, a blank line and an account without
// a password. Each case sends OPTIONS with its own User and Pass headers and expects exactly one
// status code.
TEST_F(SandboxTest, ServerSimAuthenticationChecksTheDigest) {
    kd::test::WriteFile(sandbox.path("users"), "# accounts\nanna geheim\nabc abc\n\nbob\n");
    SimServer server(sandbox, {"--users", sandbox.path("users"), "--delay-ms", "0"});
    ASSERT_TRUE(server.ok());
    // PassHeaderFor yields the Pass value for a password, 15 characters long. The server compares
    // it exactly, so the upper-cased copy below must be refused.
    std::string annaPass = PassHeaderFor("geheim");
    ASSERT_EQ(annaPass.size(), 15u);
    std::string upper = annaPass;
    // The unsigned char cast keeps toupper defined for every char value.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char* name;
        Headers auth;
        int code;
    };
    const Case cases[] = {
        {"right password", {{"User", "anna"}, {"Pass", annaPass}}, 200},
        // MD5("abc") = 900150983cd24fb0...: seven bytes and the high digit of the eighth.
        {"known digest", {{"User", "abc"}, {"Pass", "900150983cd24fb"}}, 200},
        {"wrong password", {{"User", "anna"}, {"Pass", PassHeaderFor("Geheim")}}, 401},
        {"upper-case digits", {{"User", "anna"}, {"Pass", upper}}, 401},
        {"sixteen digits", {{"User", "abc"}, {"Pass", "900150983cd24fb0"}}, 401},
        {"no password", {{"User", "anna"}}, 401},
        {"no user", {{"Pass", annaPass}}, 401},
        {"unknown user", {{"User", "carl"}, {"Pass", annaPass}}, 401},
        {"user names are exact", {{"User", "Anna"}, {"Pass", annaPass}}, 401},
        {"user without password", {{"User", "bob"}}, 200},
        {"user without password sends one", {{"User", "bob"}, {"Pass", PassHeaderFor("")}}, 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            Codes(ParseAnswers(Exchange(server.port(), Request("OPTIONS * KXTP/2.0", c.auth)))),
            std::vector<int>{c.code});
    }
    // Every request kind is checked, not only the probe.
    auto fax = ParseAnswers(Exchange(
        server.port(), Request("PUT tapi_callback.kdd KXTP/2.0",
                               {{"User", "anna"}, {"Pass", "0"}, {"From", "1"}, {"To", "2"}})));
    ASSERT_EQ(fax.size(), 1u);
    EXPECT_EQ(fax[0].statusLine, "KXTP/2.0 401 Unauthorized");
    auto ok = Codes(ParseAnswers(
        Exchange(server.port(),
                 Request("PUT tapi_callback.kdd KXTP/2.0",
                         {{"User", "anna"}, {"Pass", annaPass}, {"From", "1"}, {"To", "2"}}))));
    EXPECT_EQ(ok, (std::vector<int>{101, 102, 200}));
}

TEST_F(SandboxTest, ServerSimListensOnIpv6Loopback) {
    // Binds a throwaway socket to ::1 with port 0 to learn whether IPv6 loopback exists; without
    // it the test is skipped rather than failed.
    int probe = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool v6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (probe >= 0) close(probe);
    if (!v6) GTEST_SKIP() << "no IPv6 loopback here";
    // The third argument makes the server listen on ::1. Its stdout and the journal write IPv6
    // addresses in brackets, as [::1]:port.
    SimServer server(sandbox, {}, "::1");
    ASSERT_TRUE(server.ok());
    EXPECT_NE(server.process().Stdout().find("kxtp=[::1]:"), std::string::npos);
    ClientOptions o;
    o.host = "::1";
    EXPECT_EQ(Codes(ParseAnswers(Exchange(server.port(), Request("OPTIONS * KXTP/2.0", {}), o))),
              std::vector<int>{200});
    auto lines = server.WaitJournal(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["peer"].get<std::string>().rfind("[::1]:", 0), 0u);
}

}  // namespace
}  // namespace simtest
