// Bad input, silence, many clients at once, the connection limit and a bounded stop: the
// server answers or closes, and goes on serving.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/counterparts/server/fixtures.h"
#include "tests/counterparts/server/sim_client.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace simtest {
namespace {

using kd::test::SandboxTest;

TEST_F(SandboxTest, ServerSimBadInputIsAnsweredAndServingGoesOn) {
    // The limits are small so each case trips one: 256-byte lines, 20 header lines, 100000-byte
    // bodies, 300 ms idle and 1500 ms per request. Each case sends its bytes and may half-close.
    // The server must then close with one answer, or none, and log one journal line with the given
    // outcome.
    SimServer server(
        sandbox, {"--idle-timeout", "300", "--request-timeout", "1500", "--max-header-lines", "20",
                  "--max-line", "256", "--max-body", "100000", "--delay-ms", "0"});
    ASSERT_TRUE(server.ok());
    // A request line and 400 header lines, far past the limit of 20. The server answers before all
    // is sent, so this case does not half-close.
    std::string manyLines = "OPTIONS * KXTP/2.0\r\n";
    for (int i = 0; i < 400; ++i) manyLines += "X-Filler: " + std::to_string(i) + "\r\n";

    struct Case {
        const char* name;
        std::string data;
        bool halfClose;      // the client says it is done sending
        std::string answer;  // expected status line; empty: none at all
        std::string outcome;
    };
    // The NUL case passes length 30 explicitly: 20 bytes of request line, then "X: a", the NUL,
    // "b" and "\r\n\r\n". Built from the bare literal, the string would stop at the NUL. The same
    // cut body gives 400 when the client half-closes and 408 when it waits, and a document without
    // Content-Length is refused yet logged as answered.
    const Case cases[] = {
        {"malformed request line", "HELLO\r\n\r\n", true, "KXTP/2.0 400 Bad Request",
         "bad request"},
        {"four words", "PUT a b KXTP/2.0\r\n\r\n", true, "KXTP/2.0 400 Bad Request", "bad request"},
        {"double blank", "OPTIONS  * KXTP/2.0\r\n\r\n", true, "KXTP/2.0 400 Bad Request",
         "bad request"},
        {"another protocol", "OPTIONS * HTTP/1.1\r\n\r\n", true, "KXTP/2.0 400 Bad Request",
         "bad request"},
        {"lower-case method", "options * KXTP/2.0\r\n\r\n", true, "KXTP/2.0 400 Bad Request",
         "bad request"},
        {"header without colon", "OPTIONS * KXTP/2.0\r\nJunk\r\n\r\n", true,
         "KXTP/2.0 400 Bad Request", "bad request"},
        {"blank in a header name", "OPTIONS * KXTP/2.0\r\nX Y: 1\r\n\r\n", true,
         "KXTP/2.0 400 Bad Request", "bad request"},
        {"NUL in a header", std::string("OPTIONS * KXTP/2.0\r\nX: a\0b\r\n\r\n", 30), true,
         "KXTP/2.0 400 Bad Request", "bad request"},
        {"line too long", "OPTIONS * KXTP/2.0\r\nX: " + std::string(1000, 'a') + "\r\n\r\n", true,
         "KXTP/2.0 400 Line Too Long", "bad request"},
        {"endless header lines", manyLines, false, "KXTP/2.0 400 Too Many Header Lines",
         "bad request"},
        {"Content-Length not a number",
         "PUT fax_send.kdd KXTP/2.0\r\nContent-Length: 12abc\r\n\r\n", true,
         "KXTP/2.0 400 Bad Content-Length", "bad request"},
        {"negative Content-Length", "PUT fax_send.kdd KXTP/2.0\r\nContent-Length: -5\r\n\r\n", true,
         "KXTP/2.0 400 Bad Content-Length", "bad request"},
        {"two Content-Lengths",
         "PUT fax_send.kdd KXTP/2.0\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", true,
         "KXTP/2.0 400 Bad Content-Length", "bad request"},
        {"huge Content-Length",
         "PUT fax_send.kdd KXTP/2.0\r\nContent-Length: 99999999999999\r\n\r\n", true,
         "KXTP/2.0 400 Body Too Large", "bad request"},
        {"body cut short",
         "PUT fax_send.kdd KXTP/2.0\r\nTo: 1\r\nContent-Type: image/tiff\r\n"
         "Content-Length: 1000\r\n\r\nII*\x01\x02",
         true, "KXTP/2.0 400 Body Cut Short", "bad request"},
        {"lying Content-Length, client waits",
         "PUT fax_send.kdd KXTP/2.0\r\nTo: 1\r\nContent-Type: image/tiff\r\n"
         "Content-Length: 1000\r\n\r\nII*\x01\x02",
         false, "KXTP/2.0 408 Timeout", "timeout"},
        {"document without Content-Length",
         "PUT fax_send.kdd KXTP/2.0\r\nTo: 1\r\nContent-Type: image/tiff\r\n\r\nII*\x01\x02", true,
         "KXTP/2.0 400 Content-Length Required", "answered"},
        {"request line without end", "OPTIONS * KX", false, "KXTP/2.0 408 Timeout", "timeout"},
        {"request line cut by the client", "OPTIONS * KX", true, "KXTP/2.0 400 Incomplete Request",
         "bad request"},
        {"headers cut by the client", "OPTIONS * KXTP/2.0\r\nFrom: 1\r\n", true,
         "KXTP/2.0 400 Incomplete Request", "bad request"},
        {"silent client", "", false, "KXTP/2.0 408 Timeout", "timeout"},
        {"connect and leave", "", true, "", "closed"},
    };
    // Each case adds one journal line, so WaitJournal(++n) waits for this case's line and back()
    // is that line.
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Conn conn;
        std::string error;
        ASSERT_TRUE(conn.Open(server.port(), {}, &error)) << error;
        conn.Write(c.data);  // may fail half way for the endless headers: the server quit
        // Half-closing tells the server no more bytes will come, which turns a cut request into a
        // 400 instead of a timeout.
        if (c.halfClose) conn.HalfClose();
        bool eof = false;
        // Reads until the server closes or 5000 ms pass; eof tells which of the two ended the
        // read.
        std::string got = conn.ReadAll(5000, &eof);
        EXPECT_TRUE(eof) << "the server must close the connection";
        auto answers = ParseAnswers(got);
        if (c.answer.empty()) {
            // For connect-and-leave nothing at all may come back.
            EXPECT_EQ(got, "");
        } else {
            ASSERT_EQ(answers.size(), 1u) << got;
            EXPECT_EQ(answers[0].statusLine, c.answer);
        }
        auto lines = server.WaitJournal(++n);
        ASSERT_EQ(lines.size(), n);
        EXPECT_EQ(lines.back()["outcome"], c.outcome);
    }

    // A client that trickles its head one byte at a time runs into the overall limit.
    Conn slow;
    std::string error;
    ASSERT_TRUE(slow.Open(server.port(), {}, &error));
    // 228 bytes: 20 for the request line, 8 for "X-Slow: " and 200 more, so the header line stays
    // under 256 and only time can end it. A byte every 20 ms keeps the 300 ms idle limit from
    // firing, while the whole head would take over 4 s, far past the 1500 ms request limit. The
    // loop also stops after 4 s or on a failed write.
    std::string head = "OPTIONS * KXTP/2.0\r\nX-Slow: " + std::string(200, 's');
    auto started = std::chrono::steady_clock::now();
    for (char ch : head) {
        if (!slow.Write(std::string(1, ch))) break;
        if (std::chrono::steady_clock::now() - started > std::chrono::seconds(4)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    bool eof = false;
    std::string got = slow.ReadAll(3000, &eof);
    EXPECT_TRUE(eof);
    EXPECT_EQ(got.rfind("KXTP/2.0 408 Timeout\r\n", 0), 0u) << got;

    // Still serving, still the same process.
    EXPECT_EQ(Codes(ParseAnswers(Exchange(server.port(), Request("OPTIONS * KXTP/2.0", {})))),
              std::vector<int>{200});
    // Wait with zero time returns false while the process still runs, so the server did not exit
    // during the bad input.
    EXPECT_FALSE(server.process().Wait(std::chrono::milliseconds(0)));
}

TEST_F(SandboxTest, ServerSimServesFiftyClientsAtOnce) {
    // Fifty threads each place one callback, every fifth one (i = 0, 5, ..., 45, ten in all) over
    // TLS with the generated certificate. At 100 ms per answer each callback lasts about 300 ms.
    // The To numbers 0409910 to 0409959 differ per client.
    SimServer server(sandbox, {"--delay-ms", "100"});
    ASSERT_TRUE(server.ok());
    constexpr int kClients = 50;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            ClientOptions o;
            o.tls = i % 5 == 0;
            o.caFile = server.pem();
            int port = o.tls ? server.tlsPort() : server.port();
            std::string got =
                Exchange(port,
                         Request("PUT tapi_callback.kdd KXTP/2.0",
                                 {{"From", "0301111"}, {"To", "04099" + std::to_string(10 + i)}}),
                         o, 20000);
            // good is atomic because all threads increment it.
            if (Codes(ParseAnswers(got)) == std::vector<int>{101, 102, 200}) ++good;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), kClients);
    // Served side by side: 50 answers of 300 ms each took far less than 50 x 300 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(12));
    auto lines = server.WaitJournal(kClients);
    EXPECT_EQ(lines.size(), static_cast<size_t>(kClients));
}

TEST_F(SandboxTest, ServerSimConnectionsBeyondTheLimitGet503) {
    // The scenario makes a call to 0000 hang after 102 Answered, so each such connection stays
    // open and counts against the limit of two.
    kd::test::WriteFile(sandbox.path("scenario.json"), R"({"rules": {"*0000": {"hang": true}}})");
    SimServer server(sandbox, {"--max-connections", "2", "--scenario",
                               sandbox.path("scenario.json"), "--delay-ms", "0"});
    ASSERT_TRUE(server.ok());
    std::string hang = Request("PUT tapi_callback.kdd KXTP/2.0", {{"From", "1"}, {"To", "0000"}});
    Conn a, b;
    std::string error;
    ASSERT_TRUE(a.Open(server.port(), {}, &error));
    ASSERT_TRUE(b.Open(server.port(), {}, &error));
    a.Write(hang);
    b.Write(hang);
    // Waiting for Answered on both makes sure both places are taken before the third client
    // connects.
    ASSERT_TRUE(a.ReadUntil("102 Answered", 5000));
    ASSERT_TRUE(b.ReadUntil("102 Answered", 5000));

    Conn third;
    // The third client sends nothing; the server refuses it at once with 503 and closes.
    ASSERT_TRUE(third.Open(server.port(), {}, &error));
    bool eof = false;
    EXPECT_EQ(third.ReadAll(5000, &eof),
              "KXTP/2.0 503 Service Unavailable\r\nx-options: 0\r\ncontent-length: 0\r\n\r\n");
    EXPECT_TRUE(eof);

    // Once a place is free, the next client is served. The place frees just after the hanging
    // connection's journal line, so allow a few tries.
    a.Close();
    EXPECT_TRUE(kd::test::WaitFor(
        [&] {
            return Codes(ParseAnswers(Exchange(
                       server.port(), Request("OPTIONS * KXTP/2.0", {})))) == std::vector<int>{200};
        },
        std::chrono::seconds(5), std::chrono::milliseconds(50)));
    // The refused connection ended first, so its line leads the journal; the hanging one is logged
    // only once a closes.
    auto lines = server.JournalLines();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0]["outcome"], "rejected") << kd::test::ReadFile(server.journal());
    EXPECT_EQ(lines[0]["answers"][0], "KXTP/2.0 503 Service Unavailable");
}

// All bodies together have a memory cap: a body that does not fit beside those held now is
// refused with 503 before a byte of it is read, and fits again once they are gone.
TEST_F(SandboxTest, ServerSimBodiesBeyondTheMemoryCapGet503) {
    std::string tiff = MakeTiff(sandbox.root(), 2);
    ASSERT_FALSE(tiff.empty());
    // The cap is one and a half times the fax size: a 1000-byte fax gives 1500, room for one body
    // but not two (2000). The same value caps a single body, so one fax alone is allowed.
    const std::string cap = std::to_string(tiff.size() + tiff.size() / 2);  // one body, not two
    kd::test::WriteFile(sandbox.path("scenario.json"), R"({"rules": {"*0000": {"hang": true}}})");
    SimServer server(sandbox, {"--max-body", cap, "--max-body-memory", cap, "--scenario",
                               sandbox.path("scenario.json"), "--delay-ms", "0"});
    ASSERT_TRUE(server.ok());
    auto fax = [&](const std::string& to) {
        return Request("PUT fax_send.kdd KXTP/2.0",
                       {{"To", to},
                        {"Connection", "Close"},
                        {"Content-Type", "image/tiff"},
                        {"Content-Length", std::to_string(tiff.size())}},
                       tiff);
    };
    // The first fax is read and decoded, then its call hangs: its body stays held.
    Conn held;
    std::string error;
    ASSERT_TRUE(held.Open(server.port(), {}, &error)) << error;
    ASSERT_TRUE(held.Write(fax("0000")));
    // The held fax reaches 103 Transmitting and then hangs on 0000, so its body stays counted
    // against the cap.
    ASSERT_TRUE(held.ReadUntil("103 Transmitting", 5000)) << held.received();

    Conn second;
    ASSERT_TRUE(second.Open(server.port(), {}, &error)) << error;
    second.Write(fax("0409999"));  // may fail half way: the server answers without reading it
    bool eof = false;
    auto answers = ParseAnswers(second.ReadAll(5000, &eof));
    EXPECT_TRUE(eof);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].statusLine, "KXTP/2.0 503 Service Unavailable");
    auto lines = server.WaitJournal(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["outcome"], "busy");
    // A body size of 0 in the journal shows the server refused the request before reading the
    // body.
    EXPECT_EQ(lines[0]["body"]["size"], 0) << "the refused body must not have been read";

    // A request without a body still gets through while the memory is taken.
    EXPECT_EQ(Codes(ParseAnswers(Exchange(server.port(), Request("OPTIONS * KXTP/2.0", {})))),
              std::vector<int>{200});
    // Once the held fax ends, its memory is free for the next one.
    held.Close();
    // The memory is freed just after the held connection ends, so WaitFor retries a full fax every
    // 50 ms for up to 5 s. A fax is answered with 101, 103 and 200.
    EXPECT_TRUE(kd::test::WaitFor(
        [&] {
            return Codes(ParseAnswers(Exchange(server.port(), fax("0409999")))) ==
                   std::vector<int>{101, 103, 200};
        },
        std::chrono::seconds(5), std::chrono::milliseconds(50)));
}

TEST_F(SandboxTest, ServerSimStopsWithinBoundsOnSigterm) {
    // SIGTERM and SIGINT each get a fresh sandbox and server, so the journal holds only this run's
    // line. A call is hanging when the signal arrives; the server must end it, exit 0 within 4 s,
    // print stopped and log why the call ended.
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        kd::test::Sandbox own;
        kd::test::WriteFile(own.path("scenario.json"), R"({"rules": {"*0000": {"hang": true}}})");
        SimServer server(own, {"--scenario", own.path("scenario.json"), "--delay-ms", "0"});
        ASSERT_TRUE(server.ok());
        Conn hanging;
        std::string error;
        ASSERT_TRUE(hanging.Open(server.port(), {}, &error));
        hanging.Write(Request("PUT tapi_callback.kdd KXTP/2.0", {{"From", "1"}, {"To", "0000"}}));
        ASSERT_TRUE(hanging.ReadUntil("102 Answered", 5000));

        auto started = std::chrono::steady_clock::now();
        // Timing starts just before the signal, so the bound covers only the shutdown.
        kill(server.process().pid(), sig);
        ASSERT_TRUE(server.process().Wait(std::chrono::seconds(5)));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
        EXPECT_EQ(server.process().exitCode(), 0);
        EXPECT_NE(server.process().Stdout().find("\nstopped\n"), std::string::npos);
        bool eof = false;
        // The hanging client must see its connection closed by the stopping server.
        hanging.ReadAll(2000, &eof);
        EXPECT_TRUE(eof);
        auto lines = server.JournalLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["error"], "hanging ended: server stopping");
    }
}

}  // namespace
}  // namespace simtest
