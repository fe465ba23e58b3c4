// The body's time limit against a peer that takes its time, the server test's decisions with an
// injected clock, the background probe against the simulator, and the options answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "client/protocol/protocol_state.h"
#include "client/protocol/server_test.h"
#include "client/protocol/transmit.h"
#include "common/cpp/settings.h"
#include "common/cpp/sysutil.h"
#include "tests/protocol/transfer_fixture.h"

using namespace prototest;

namespace {

// A peer on loopback that reads one request head and answers with `head`, then, after
// `pauseMs`, with `body`.
class SlowPeer {
  public:
    // Binding a zeroed address with port 0 lets the system pick a free loopback port; getsockname
    // then reads which one it chose.
    SlowPeer(std::string head, std::string body, int pauseMs) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listen_, 1) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            // On failure the port stays 0 and no thread starts. The socket is still closed by the
            // destructor.
            ADD_FAILURE() << "no listening socket";
            return;
        }
        port_ = ntohs(a.sin_port);
        // The thread keeps its own copies of head, body and pause, so the peer needs nothing from
        // the caller after construction.
        thread_ = std::thread([this, head, body, pauseMs] {
            // A 5-second receive timeout on both sockets keeps accept and recv from waiting
            // forever if the client never connects or never finishes its head.
            timeval tv{5, 0};
            setsockopt(listen_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            int c = accept(listen_, nullptr, nullptr);
            if (c < 0) return;
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string got;
            char buf[512];
            // Only the request head is read, up to its blank line; any body the client sends is
            // left unread.
            while (got.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
            // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
            // a signal that would end the test process.
            send(c, head.data(), head.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            send(c, body.data(), body.size(), MSG_NOSIGNAL);
            // The short wait before close gives the client time to read the body before the
            // connection ends.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            close(c);
        });
    }
    // Joining first ensures the thread has finished with listen_ before it is closed.
    ~SlowPeer() {
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) close(listen_);
    }
    int port() const { return port_; }

  private:
    int listen_ = -1;
    int port_ = 0;
    std::thread thread_;
};

using ProbeTest = TransferTest;

}  // namespace

TEST_F(ProbeTest, BodyMustArriveWithinItsTimeLimit) {
    // The content-length of 11 is the exact size of {"a":"bcd"}.
    const std::string head = "KXTP/2.0 200 OK\r\ncontent-length: 11\r\n\r\n";
    // With no pause the body arrives at once. A 400 ms pause runs past the body's time limit here,
    // so the status stays 200 but no body is kept, and the log names the limit.
    for (int pause : {0, 400}) {
        SCOPED_TRACE(pause);
        SlowPeer peer(head, "{\"a\":\"bcd\"}", pause);
        ASSERT_TRUE(RegSetString(true, "FaxServerName", "127.0.0.1"));
        ASSERT_TRUE(RegSetNumber(true, "KXTPServerPort", static_cast<uint32_t>(peer.port())));
        ASSERT_TRUE(RegSetNumber(true, "CryptConnection", 2));
        TransferRequest r = Record(0);
        Transmit(r);
        EXPECT_EQ(r.status, 200u);
        if (pause == 0) {
            ASSERT_NE(TransferBody(r), nullptr);
            EXPECT_STREQ(TransferBody(r), "{\"a\":\"bcd\"}");
            EXPECT_EQ(r.bodyLength, 11u);
        } else {
            EXPECT_EQ(TransferBody(r), nullptr);
            EXPECT_EQ(r.bodyLength, 0u);
            EXPECT_NE(LogText().find("body: time limit passed"), std::string::npos);
        }
        FreeTransferBody(r);
    }
}

TEST(ProbePeriod, ClampedToItsRange) {
    // Zero becomes 600 seconds. Other values below 60 rise to 60 and values above 1680 fall to
    // 1680: 30 gives 60, 61 stays 61, and 1681 gives 1680.
    const std::pair<uint32_t, uint32_t> rows[] = {
        {0, 600}, {1, 60}, {30, 60}, {60, 60}, {61, 61}, {1680, 1680}, {1681, 1680}, {5000, 1680}};
    for (auto [in, out] : rows) EXPECT_EQ(ProbePeriodSeconds(in), out) << in;
}

TEST_F(ProbeTest, ProbesAfterThePeriodOfSilenceOrAtTheForcedTime) {
    time_t now = 1'000'000;
    int probes = 0;
    // The first lambda is the clock and the second is the probe itself. The probe counts its calls
    // and reports status 200 without touching the network.
    ServerProbe probe([&] { return now; },
                      [&] {
                          ++probes;
                          return 200u;
                      });
    ASSERT_TRUE(RegSetNumber(true, "KXTPTimeout", 30));
    probe.Start();
    // The timeout of 30 seconds lies below the floor, so the period becomes 60.
    EXPECT_EQ(probe.period(), 60u);

    SetLastContact(now);
    EXPECT_FALSE(probe.Tick());
    now += 59;
    // 59 seconds after the contact no probe is due; at 60 seconds one is.
    EXPECT_FALSE(probe.Tick());
    now += 1;
    EXPECT_TRUE(probe.Tick());
    EXPECT_EQ(probes, 1);
    // A successful probe counts as contact, so the last contact moves to the probe's time.
    EXPECT_EQ(LastContact(), now);
    // Any traffic counts as contact and postpones the probe.
    now += 50;
    SetLastContact(now);
    now += 20;
    // This is 20 seconds after the latest contact and 70 after the probe. Only the latest contact
    // counts, so no probe is due.
    EXPECT_FALSE(probe.Tick());

    // A network change with no server configured forces a probe after the delay.
    probe.NetworkUpdate(3);
    // The forced time is the current time plus the delay passed in.
    EXPECT_EQ(probe.forcedTime(), now + 3);
    now += 3;
    EXPECT_FALSE(probe.Tick());  // later than the forced time, not at it
    now += 1;
    // Only 24 seconds have passed since the last contact, so this probe comes from the forced time
    // alone.
    EXPECT_TRUE(probe.Tick());
    EXPECT_EQ(probes, 2);
    // A forced probe clears the forced time, so each network update forces at most one probe.
    EXPECT_EQ(probe.forcedTime(), kNoForcedProbe);
    EXPECT_TRUE(Logged("SSDP network update"));

    // With a server configured a network change forces nothing.
    ASSERT_TRUE(RegSetString(true, "FaxServerName", "127.0.0.1"));
    probe.NetworkUpdate(0);
    EXPECT_EQ(probe.forcedTime(), kNoForcedProbe);
}

TEST_F(ProbeTest, BackgroundProbeAsksTheServerAndOpensItsLink) {
    // The desktop's opener, as the user's session would find it in PATH.
    std::string bin = sandbox.path("bin");
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    std::string opened = sandbox.path("opened.txt");
    // The script named xdg-open, placed first in PATH, appends the argument count and each
    // argument, separated by "|", then ends the record with a newline.
    kd::test::WriteFile(bin + "/xdg-open", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" >> '" + opened +
                                               "'\nprintf '\\n' >> '" + opened + "'\n");
    ASSERT_EQ(chmod((bin + "/xdg-open").c_str(), 0755), 0);
    std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    std::string oldCwd(4096, '\0');
    ASSERT_NE(getcwd(oldCwd.data(), oldCwd.size()), nullptr);
    // The options answer is written to the working directory. Moving into the sandbox keeps the
    // file there and lets the check below find it.
    ASSERT_EQ(chdir(sandbox.root().c_str()), 0);

    // The address carries shell characters. Had any step passed it through a shell, "touch x"
    // would create x in the sandbox, which is checked below.
    const std::string url = "https://portal.example/news?a=1&b=$(touch x)";
    auto& s = StartServer({"--delay-ms", "0", "--openlink-url", url});
    PointAt(s, 2);
    // A last contact at time 0 makes the probe due at once.
    SetLastContact(0);
    ThreadHandle* t = StartServerTest(MakeTransmitter());
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(
        kd::test::WaitForLine(logPath, "connect to server, status 200", std::chrono::seconds(20)));
    EXPECT_TRUE(ServerTestRunning());
    // StopServerTest asks the thread to end; WaitThread then allows up to 3 seconds before the
    // handle is closed.
    StopServerTest();
    EXPECT_TRUE(WaitThread(t, 3000));
    CloseThread(t);
    EXPECT_FALSE(ServerTestRunning());

    // The first journaled request is the probe's OPTIONS head.
    EXPECT_EQ(HeaderLines(Journal(1))[0], "OPTIONS * KXTP/2.0");
    EXPECT_EQ(kd::test::ReadFile(sandbox.path("options-response.txt")),
              "{\"OPENLINK\":{\"URL\":\"" + url + "\"}}");
    EXPECT_TRUE(
        kd::test::WaitFor([&] { return kd::test::FileExists(opened); }, std::chrono::seconds(5)));
    // The script writes its record in two printf steps, so the test waits first for the file and
    // then for the newline that ends it.
    EXPECT_TRUE(kd::test::WaitFor(
        [&] { return kd::test::ReadFile(opened).find('\n') != std::string::npos; },
        std::chrono::seconds(5)));
    // One argument, exactly the address; nothing ran it through a shell.
    EXPECT_EQ(kd::test::ReadFile(opened), "1|" + url + "|\n");
    EXPECT_FALSE(kd::test::FileExists(sandbox.path("x")));

    ASSERT_EQ(chdir(oldCwd.c_str()), 0);
    setenv("PATH", oldPath.c_str(), 1);
}

TEST_F(ProbeTest, OptionsAnswerHandling) {
    std::string bin = sandbox.path("bin");
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    std::string opened = sandbox.path("opened.txt");
    // This script appends only its first argument, one per line.
    kd::test::WriteFile(bin + "/xdg-open", "#!/bin/sh\necho \"$1\" >> '" + opened + "'\n");
    ASSERT_EQ(chmod((bin + "/xdg-open").c_str(), 0755), 0);
    std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    std::string oldCwd(4096, '\0');
    ASSERT_NE(getcwd(oldCwd.data(), oldCwd.size()), nullptr);
    ASSERT_EQ(chdir(sandbox.root().c_str()), 0);

    struct Case {
        const char* body;
        uint32_t status;
        int result;
        bool written;
        const char* opens;  // null: nothing
    };
    // Only the row with a string http address under OPENLINK.URL opens anything. The file:
    // address, the option-like value, the number, the non-object OPENLINK and the array are stored
    // but not opened. Text that is not JSON is still stored but returns 0, and a 503 answer stores
    // nothing.
    const Case cases[] = {
        {"{\"OPENLINK\":{\"URL\":\"http://a.example/\"}}", 200, 1, true, "http://a.example/"},
        {"{\"OPENLINK\":{\"URL\":\"file:///etc/passwd\"}}", 200, 1, true, nullptr},
        {"{\"OPENLINK\":{\"URL\":\"--help\"}}", 200, 1, true, nullptr},
        {"{\"OPENLINK\":{\"URL\":42}}", 200, 1, true, nullptr},
        {"{\"OPENLINK\":\"http://a.example/\"}", 200, 1, true, nullptr},
        {"[1,2]", 200, 1, true, nullptr},
        {"not json", 200, 0, true, nullptr},
        {"{\"OPENLINK\":{\"URL\":\"http://a.example/\"}}", 503, 0, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Both files are removed first, so each row's checks see only that row's output.
        std::remove("options-response.txt");
        std::remove(opened.c_str());
        TransferRequest r{};
        r.status = c.status;
        size_t n = std::strlen(c.body);
        // The copy includes the terminating NUL, like the bodies Transmit delivers, which are read
        // as C strings.
        char* body = new char[n + 1];
        std::memcpy(body, c.body, n + 1);
        SetTransferBody(r, body, static_cast<uint32_t>(n));
        EXPECT_EQ(HandleOptionsResponse(r), c.result);
        EXPECT_EQ(kd::test::FileExists("options-response.txt"), c.written);
        if (c.written) {
            EXPECT_EQ(kd::test::ReadFile("options-response.txt"), c.body);
        }
        if (c.opens != nullptr) {
            // The opener's shell creates the file a moment before it writes the line.
            std::string want = std::string(c.opens) + "\n";
            EXPECT_TRUE(kd::test::WaitFor(
                [&] { return kd::test::FileExists(opened) && kd::test::ReadFile(opened) == want; },
                std::chrono::seconds(5)));
            EXPECT_EQ(kd::test::ReadFile(opened), want);
        } else {
            // A short pause gives a wrongly started opener time to create its file before its
            // absence is checked.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(kd::test::FileExists(opened));
        }
        FreeTransferBody(r);
    }
    // The "not json" row produces this line, which carries the JSON parser's own message.
    EXPECT_TRUE(
        Logged("error parsing json options response: " +
               std::string("[json.exception.parse_error.101] parse error at line 1, column 2: "
                           "syntax error while parsing value - invalid literal; last read: 'no'")));
    ASSERT_EQ(chdir(oldCwd.c_str()), 0);
    setenv("PATH", oldPath.c_str(), 1);
}
