// Scenarios per destination number, and fax jobs that the server takes over (210), queried and
// cancelled by their job identifier.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "tests/counterparts/server/fixtures.h"
#include "tests/counterparts/server/sim_client.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace simtest {
namespace {

using kd::test::SandboxTest;

// A tapi_callback request, answered according to the scenario rule for `to`.
std::string Callback(const std::string& to) {
    return Request("PUT tapi_callback.kdd KXTP/2.0",
                   {{"From", "0301111"}, {"To", to}, {"Connection", "Close"}});
}

TEST_F(SandboxTest, ServerSimScenarioAnswersPerNumber) {
    // A full number as a key matches exactly. A key starting with * matches any number ending in
    // the rest of the key. The "options" entry answers the OPTIONS probe.
    kd::test::WriteFile(sandbox.path("scenario.json"), R"({
      "rules": {
        "0301234": {"provisional": [101], "final": 602},
        "0301235": {"final": 603, "delay_ms": 0},
        "*601":    {"final": 601},
        "*503":    {"final": 503},
        "*9503":   {"final": 606},
        "77503":   {"final": 200, "provisional": []},
        "*404":    {"final": 404},
        "*500":    {"final": 500, "reason": "Kaputt"},
        "*299":    {"provisional": [105, 106, 107], "final": 299}
      },
      "options": {"final": 503, "provisional": []}
    })");
    SimServer server(sandbox, {"--scenario", sandbox.path("scenario.json"), "--delay-ms", "5"});
    ASSERT_TRUE(server.ok());
    std::string tiff = MakeTiff(sandbox.root(), 1);
    struct Case {
        const char* name;
        std::string request;
        std::vector<int> codes;
        std::string finalLine;
    };
    // Where a rule gives no provisional list, 101 and 102 come before the final code, just as for
    // numbers with no rule. 0309503 ends in both 503 and 9503 and gets 606 from the longer suffix.
    // 77503 matches exactly, ahead of *503.
    const Case cases[] = {
        {"busy", Callback("0301234"), {101, 602}, "KXTP/2.0 602 Busy"},
        {"no answer", Callback("0301235"), {101, 102, 603}, "KXTP/2.0 603 No Answer"},
        {"no line", Callback("030601"), {101, 102, 601}, "KXTP/2.0 601 No Line Available"},
        {"congestion", Callback("0800503"), {101, 102, 503}, "KXTP/2.0 503 Service Unavailable"},
        {"longer suffix wins", Callback("0309503"), {101, 102, 606}, "KXTP/2.0 606 Hung Up"},
        {"exact number wins", Callback("77503"), {200}, "KXTP/2.0 200 OK"},
        {"not found", Callback("040404"), {101, 102, 404}, "KXTP/2.0 404 Not Found"},
        {"own reason", Callback("1500"), {101, 102, 500}, "KXTP/2.0 500 Kaputt"},
        {"code without a name", Callback("1299"), {105, 106, 107, 299}, "KXTP/2.0 299 Status"},
        {"suffix only at the end", Callback("5030"), {101, 102, 200}, "KXTP/2.0 200 OK"},
        {"no rule", Callback("0409999"), {101, 102, 200}, "KXTP/2.0 200 OK"},
        {"fax to a busy number",
         Request("PUT fax_send.kdd KXTP/2.0",
                 {{"To", "0301234"},
                  {"Content-Type", "image/tiff"},
                  {"Content-Length", std::to_string(tiff.size())}},
                 tiff),
         {101, 602},
         "KXTP/2.0 602 Busy"},
        {"options probe",
         Request("OPTIONS * KXTP/2.0", {}),
         {503},
         "KXTP/2.0 503 Service Unavailable"},
    };
    // Each request uses its own connection. The codes of all answers are compared first, then the
    // final status line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answers = ParseAnswers(Exchange(server.port(), c.request));
        EXPECT_EQ(Codes(answers), c.codes);
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.back().statusLine, c.finalLine);
    }
}

TEST_F(SandboxTest, ServerSimScenarioDropAndHang) {
    kd::test::WriteFile(sandbox.path("scenario.json"), R"({"rules": {
        "5550": {"drop": 0},
        "5551": {"drop": 1},
        "5552": {"drop": true},
        "*0000": {"hang": true},
        "10000": {"hang": true, "provisional": []}
    }})");
    SimServer server(sandbox, {"--scenario", sandbox.path("scenario.json"), "--delay-ms", "0"});
    ASSERT_TRUE(server.ok());
    struct Case {
        const char* number;
        std::vector<int> codes;
    };
    // drop stops after that many answers: 0 gives none, 1 gives only 101, and true gives both
    // provisional answers. No bytes may be left over after the whole answers.
    for (const Case& c : {Case{"5550", {}}, Case{"5551", {101}}, Case{"5552", {101, 102}}}) {
        SCOPED_TRACE(c.number);
        std::string rest;
        auto answers = ParseAnswers(Exchange(server.port(), Callback(c.number)), &rest);
        EXPECT_EQ(Codes(answers), c.codes);
        EXPECT_EQ(rest, "");
    }

    // A hanging server: the provisional lines come, the final one never does; the client gives
    // up after its own time limit. Others are served meanwhile.
    Conn hung, silent;
    std::string error;
    // Both connections stay open while a third request is served.
    ASSERT_TRUE(hung.Open(server.port(), {}, &error)) << error;
    ASSERT_TRUE(silent.Open(server.port(), {}, &error)) << error;
    // 0300000 ends in 0000 and hangs after its provisional answers. 10000 matches exactly and,
    // with no provisional list, sends nothing at all.
    hung.Write(Callback("0300000"));
    silent.Write(Callback("10000"));
    // Waits up to 5000 ms for the second provisional answer, so the hang has begun before the
    // third request.
    EXPECT_TRUE(hung.ReadUntil("102 Answered\r\nx-options: 0\r\n\r\n", 5000));
    EXPECT_EQ(Codes(ParseAnswers(Exchange(server.port(), Callback("0409999")))),
              (std::vector<int>{101, 102, 200}));
    bool eof = true;
    // eof false means the server had not closed the connection after 700 ms.
    hung.ReadAll(700, &eof);
    EXPECT_FALSE(eof);
    EXPECT_EQ(Codes(ParseAnswers(hung.received())), (std::vector<int>{101, 102}));
    // silent receives nothing in 300 ms and also stays open.
    silent.ReadAll(300, &eof);
    EXPECT_FALSE(eof);
    EXPECT_EQ(silent.received(), "");
    hung.Close();
    silent.Close();
    // Awaited after both hanging connections are closed. The six lines are three dropped, two hung
    // and the one answered call.
    auto lines = server.WaitJournal(6);
    ASSERT_EQ(lines.size(), 6u);
    std::map<std::string, int> outcomes;
    for (auto& l : lines) ++outcomes[l["outcome"].get<std::string>()];
    EXPECT_EQ(outcomes, (std::map<std::string, int>{{"answered", 1}, {"dropped", 3}, {"hung", 2}}));
}

// Each bad file must make the server exit with code 2 and name the problem on stderr.
TEST_F(SandboxTest, ServerSimBadScenarioFilesStopTheStart) {
    struct Case {
        const char* name;
        const char* text;
        const char* message;
    };
    // Each text breaks exactly one rule: JSON object form, known keys, the final code's range, the
    // provisional range of 100 to 199, rising after_ms, a non-empty suffix, or a one-line reason.
    const Case cases[] = {
        {"not JSON", "rules: none", "is not a JSON object"},
        {"typo in a key", R"({"rules": {"1": {"finale": 200}}})", "unknown key \"finale\""},
        {"final out of range", R"({"rules": {"1": {"final": 99}}})", "\"final\" must be"},
        {"provisional not provisional", R"({"rules": {"1": {"provisional": [200]}}})",
         "provisional codes are 100 to 199"},
        {"states out of order",
         R"({"rules": {"1": {"queue": {"states": [{"after_ms": 9, "status": 120},
                                                   {"after_ms": 1, "status": 200}]}}}})",
         "rising time order"},
        {"empty suffix", R"({"rules": {"*": {"final": 200}}})", "empty number"},
        {"reason with a line break", R"({"rules": {"1": {"final": 500, "reason": "a\r\nb: c"}}})",
         "one line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kd::test::WriteFile(sandbox.path("bad.json"), c.text);
        // Port 0 and TLS off, so only the scenario file decides whether the start fails.
        auto r = kd::test::Run(
            kd::test::BuildPath("counterparts/server/keldora-server"),
            {"--kxtp-port", "0", "--tls-port", "off", "--scenario", sandbox.path("bad.json")});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

class JobClient {
  public:
    // The one-page TIFF is made once and sent with every Send.
    JobClient(int port, const std::string& dir) : port_(port), tiff_(MakeTiff(dir, 1)) {}
    // The default options are 0xA1 | 0x02, that is 163.
    std::vector<Answer> Send(const std::string& to, const std::string& guid,
                             unsigned options = 0xA1 | 0x02) {
        // X-KX-Repeat-Max 4 is the RepeatMax a job reports when no rule sets repeat_max.
        Headers h = {{"From", "+49 30 1111"}, {"To", to}, {"User-ID", "u1"}};
        // An empty guid leaves out the Job-GUID header, which the server answers with 400 Job-GUID
        // Missing.
        if (!guid.empty()) h.push_back({"Job-GUID", guid});
        h.push_back({"X-Options", std::to_string(options)});
        h.push_back({"X-KX-Repeat-After", "15"});
        h.push_back({"X-KX-Repeat-Max", "4"});
        h.push_back({"X-KX-TSID", ""});
        h.push_back({"Content-Type", "image/tiff"});
        h.push_back({"Content-Length", std::to_string(tiff_.size())});
        return ParseAnswers(Exchange(port_, Request("PUT fax_send.kdd KXTP/2.0", h, tiff_)));
    }
    // A query sends only Job-GUID and X-Options, with no To and no document. 0xA1 is 161, and
    // adding 0x200 gives the 673 that cancels.
    std::vector<Answer> Poll(const std::string& guid, unsigned options = 0xA1 | 0x02) {
        return ParseAnswers(
            Exchange(port_, Request("PUT fax_send.kdd KXTP/2.0",
                                    {{"Job-GUID", guid}, {"X-Options", std::to_string(options)}})));
    }

  private:
    int port_;
    std::string tiff_;
};

// Checks the content type, then parses with exceptions off, so bad JSON gives a discarded value
// instead of a parse exception.
nlohmann::json Body(const Answer& a) {
    EXPECT_EQ(a.Header("content-type") ? *a.Header("content-type") : "", "application/json");
    return nlohmann::json::parse(a.body, nullptr, false);
}

TEST_F(SandboxTest, ServerSimQueuedJobProgressesOnItsOwn) {
    // Three timed states for 7777: queued at 0 ms, a failed attempt at 400 ms and success at 900
    // ms, with repeat_max 3.
    kd::test::WriteFile(sandbox.path("scenario.json"), R"({"rules": {
        "7777": {"queue": {"repeat_max": 3, "states": [
            {"after_ms": 0, "status": 120, "repeat_count": 0},
            {"after_ms": 400, "status": 603, "repeat_count": 1},
            {"after_ms": 900, "status": 200, "repeat_count": 2}]}},
        "7779": {"final": 503}
    }})");
    SimServer server(sandbox, {"--scenario", sandbox.path("scenario.json"), "--delay-ms", "0"});
    ASSERT_TRUE(server.ok());
    JobClient client(server.port(), sandbox.root());

    // These options make the server take the job over. There is a single answer, 210, carrying the
    // first state.
    auto taken = client.Send("7777", "{JOB-1}", 0x21 | 0x02 | 0x40 | 0x80);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].statusLine, "KXTP/2.0 210 Queued");
    nlohmann::json first = Body(taken[0]);
    EXPECT_EQ(first["Status"], 120);
    EXPECT_EQ(first["RepeatCount"], 0);
    EXPECT_EQ(first["RepeatMax"], 3);  // the rule's, over the client's 4
    // DateChanged is compared with the local clock in seconds, allowing a difference of 5.
    EXPECT_LE(std::llabs(first["DateChanged"].get<long long>() - LocalNowSeconds()), 5);
    // The body holds Status, RepeatCount, RepeatMax and DateChanged, and nothing else.
    EXPECT_EQ(first.size(), 4u);

    // Poll until the job is final; it must pass through the failed attempt on the way.
    std::vector<std::pair<int, int>> seen;  // status, repeat count, as they changed
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polling every 40 ms, well below the 400 and 500 ms between states, records each change once.
    // The 10 s deadline ends the loop if 200 never comes.
    while (std::chrono::steady_clock::now() < deadline) {
        auto answers = client.Poll("{JOB-1}");
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].statusLine, "KXTP/2.0 200 OK");
        nlohmann::json j = Body(answers[0]);
        std::pair<int, int> now{j["Status"].get<int>(), j["RepeatCount"].get<int>()};
        if (seen.empty() || seen.back() != now) seen.push_back(now);
        if (now.first == 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{120, 0}, {603, 1}, {200, 2}}));

    // A job without a rule is sent a second later with one attempt; RepeatMax is the client's.
    auto plain = client.Send("0409999", "{JOB-2}", 0x21);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].code, 210);
    // With no rule, the client's X-KX-Repeat-Max of 4 is what the job reports.
    EXPECT_EQ(Body(plain[0])["RepeatMax"], 4);
    // Polls every 100 ms for up to 10 s, until the job has ended with 200 after one attempt.
    ASSERT_TRUE(kd::test::WaitFor(
        [&] {
            auto a = client.Poll("{JOB-2}");
            return a.size() == 1 && Body(a[0])["Status"] == 200 && Body(a[0])["RepeatCount"] == 1;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(100)));

    // A number the server refuses: 503 instead of 210, and nothing was queued.
    auto busy = client.Send("7779", "{JOB-3}", 0x21);
    EXPECT_EQ(Codes(busy), std::vector<int>{503});
    // The refused job's GUID answers Unknown Job, so the 503 left no job behind.
    EXPECT_EQ(client.Poll("{JOB-3}")[0].statusLine, "KXTP/2.0 400 Unknown Job");
}

TEST_F(SandboxTest, ServerSimCancelStopsAnOpenJob) {
    // A single state, 120, with nothing after it, so the job stays open until it is cancelled.
    kd::test::WriteFile(sandbox.path("scenario.json"), R"({"rules": {
        "7778": {"queue": {"states": [{"after_ms": 0, "status": 120}]}}
    }})");
    SimServer server(sandbox, {"--scenario", sandbox.path("scenario.json"), "--delay-ms", "0"});
    ASSERT_TRUE(server.ok());
    JobClient client(server.port(), sandbox.root());
    ASSERT_EQ(Codes(client.Send("7778", "{C-1}", 0x21)), std::vector<int>{210});
    EXPECT_EQ(Body(client.Poll("{C-1}")[0])["Status"], 120);

    // Adding 0x200 to the query options turns the query into a cancel.
    auto cancelled = client.Poll("{C-1}", 0xA1 | 0x200);
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0].statusLine, "KXTP/2.0 212 Job Cancelled");
    // 201 is a cancelled job's state, both in the cancel answer and in later queries.
    EXPECT_EQ(Body(cancelled[0])["Status"], 201);
    auto after = client.Poll("{C-1}");
    EXPECT_EQ(Body(after[0])["Status"], 201);
    // Cancelling a finished job changes nothing and says how it ended.
    auto again = client.Poll("{C-1}", 0xA1 | 0x200);
    // A second cancel answers 200, not 212.
    EXPECT_EQ(again[0].statusLine, "KXTP/2.0 200 OK");
    EXPECT_EQ(Body(again[0])["Status"], 201);

    struct Case {
        const char* name;
        std::string request;
        std::string finalLine;
    };
    // 161 and 673 are the values Poll sends for a query and a cancel. 33 is 0x21, which lacks
    // 0x80, and without a document it gets 400 No Document rather than a query answer.
    const Case cases[] = {
        {"query of an unknown job",
         Request("PUT fax_send.kdd KXTP/2.0", {{"Job-GUID", "{NONE}"}, {"X-Options", "161"}}),
         "KXTP/2.0 400 Unknown Job"},
        {"cancel of an unknown job",
         Request("PUT fax_send.kdd KXTP/2.0", {{"Job-GUID", "{NONE}"}, {"X-Options", "673"}}),
         "KXTP/2.0 400 Unknown Job"},
        {"query without Job-GUID", Request("PUT fax_send.kdd KXTP/2.0", {{"X-Options", "161"}}),
         "KXTP/2.0 400 Job-GUID Missing"},
        {"query bits incomplete",
         Request("PUT fax_send.kdd KXTP/2.0", {{"Job-GUID", "{C-1}"}, {"X-Options", "33"}}),
         "KXTP/2.0 400 No Document"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answers = ParseAnswers(Exchange(server.port(), c.request));
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].statusLine, c.finalLine);
    }
    // A document without a Job-GUID cannot be taken over, and the whole request is refused.
    auto noGuid = client.Send("7778", "", 0x21);
    ASSERT_EQ(noGuid.size(), 1u);
    EXPECT_EQ(noGuid[0].statusLine, "KXTP/2.0 400 Job-GUID Missing");
}

// A fax sent while its sender waits is known by its Job-GUID as well, with what the server has
// really done with it: at work while its document arrives and while it is sent, then how its
// transmission ended, also when the sender went away before the answer. A document that never
// arrived whole leaves the job unknown, or as it was before.
TEST_F(SandboxTest, ServerSimAnswersForAFaxSentWhileItsSenderWaited) {
    // 0301234 ends busy. 0407777 waits 400 ms before its answers, which is long enough to see the
    // job at work.
    kd::test::WriteFile(sandbox.path("scenario.json"), R"({"rules": {
        "0301234": {"final": 602},
        "0407777": {"delay_ms": 400}
    }})");
    SimServer server(sandbox, {"--scenario", sandbox.path("scenario.json"), "--delay-ms", "0"});
    ASSERT_TRUE(server.ok());
    JobClient client(server.port(), sandbox.root());
    const std::string tiff = MakeTiff(sandbox.root(), 1);
    // The header part of a fax_send with X-Options 9. The caller writes the body, whole or in
    // parts.
    auto head = [&](const std::string& to, const std::string& guid) {
        return Request("PUT fax_send.kdd KXTP/2.0",
                       {{"To", to},
                        {"Job-GUID", guid},
                        {"X-Options", "9"},
                        {"X-KX-TSID", ""},
                        {"Content-Type", "image/tiff"},
                        {"Content-Length", std::to_string(tiff.size())}});
    };
    // Turns a query into one number: the job's Status, 0 for 400 Unknown Job, minus the code for
    // any other answer, and -1 when there is not exactly one answer.
    auto status = [&](const std::string& guid) {
        auto a = client.Poll(guid);
        if (a.size() != 1) return -1;
        if (a[0].code != 200) return a[0].code == 400 ? 0 : -a[0].code;
        return Body(a[0])["Status"].get<int>();
    };

    // Heard to its end: the query tells how it ended, one transmission.
    EXPECT_EQ(Codes(client.Send("0409999", "{D-1}", 0x09)), (std::vector<int>{101, 103, 200}));
    EXPECT_EQ(Codes(client.Send("0301234", "{D-2}", 0x09)), (std::vector<int>{101, 103, 602}));
    auto d1 = client.Poll("{D-1}");
    ASSERT_EQ(d1.size(), 1u);
    EXPECT_EQ(d1[0].statusLine, "KXTP/2.0 200 OK");
    EXPECT_EQ(Body(d1[0])["Status"], 200);
    // A single transmission.
    EXPECT_EQ(Body(d1[0])["RepeatCount"], 1);
    EXPECT_EQ(status("{D-2}"), 602);

    // The document arrives slowly: at work meanwhile; a sender that leaves right after the last
    // byte does not stop the fax.
    Conn slow;
    std::string error;
    // After the header and half the TIFF, the job is already known with state 120, before the rest
    // arrives.
    ASSERT_TRUE(slow.Open(server.port(), {}, &error)) << error;
    ASSERT_TRUE(slow.Write(head("0407777", "{D-3}") + tiff.substr(0, tiff.size() / 2)));
    ASSERT_TRUE(kd::test::WaitFor([&] { return status("{D-3}") == 120; }, std::chrono::seconds(5),
                                  std::chrono::milliseconds(20)));
    // The rest is written and the connection closed at once, without reading any answer.
    ASSERT_TRUE(slow.Write(tiff.substr(tiff.size() / 2)));
    slow.Close();
    // The rule's 400 ms delay keeps the job at 120 right after the close.
    EXPECT_EQ(status("{D-3}"), 120) << "the transmission takes its time";
    EXPECT_TRUE(kd::test::WaitFor([&] { return status("{D-3}") == 200; }, std::chrono::seconds(5),
                                  std::chrono::milliseconds(20)));

    // A document cut short: the server does not know the job; nor does it forget what it knew.
    for (const char* guid : {"{D-4}", "{D-1}"}) {
        // D-4 was never known, and D-1 ended with 200 earlier. Both show 120 while a third of
        // their document is in. After the close, D-4 is unknown again (0) and D-1 is back at 200.
        SCOPED_TRACE(guid);
        Conn cut;
        ASSERT_TRUE(cut.Open(server.port(), {}, &error)) << error;
        ASSERT_TRUE(cut.Write(head("0409999", guid) + tiff.substr(0, tiff.size() / 3)));
        ASSERT_TRUE(kd::test::WaitFor([&] { return status(guid) == 120; }, std::chrono::seconds(5),
                                      std::chrono::milliseconds(20)));
        cut.Close();
        EXPECT_TRUE(kd::test::WaitFor(
            [&] { return status(guid) == (std::string(guid) == "{D-4}" ? 0 : 200); },
            std::chrono::seconds(5), std::chrono::milliseconds(20)));
    }

    // The journal counts a delivery for each fax whose transmission ended well, heard or not.
    // (The line of the slow fax is written once its last answer would be out.)
    const std::map<std::string, int> expected = {{"{D-1}", 1}, {"{D-3}", 1}};
    // Rebuilt on every try, this counts journal lines marked delivered by the Job-GUID found among
    // their name-value header pairs. D-2 ended with 602 and the cut documents were never sent, so
    // only D-1 and D-3 count, once each, even though D-1 was started twice.
    std::map<std::string, int> delivered;
    EXPECT_TRUE(kd::test::WaitFor(
        [&] {
            delivered.clear();
            for (const nlohmann::json& line : server.JournalLines()) {
                if (!line.value("delivered", false)) continue;
                for (const auto& h : line["headers"])
                    if (h[0] == "Job-GUID") ++delivered[h[1].get<std::string>()];
            }
            return delivered == expected;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(50)))
        << delivered.size() << " faxes delivered";
}

}  // namespace
}  // namespace simtest
