// Reading lines and exact counts, and writing, over real sockets: a socket pair for the tables,
// loopback TCP where the kernel's TCP behaviour matters.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/net_fixture.h"

namespace kd::test {
namespace {

using Clock = std::chrono::steady_clock;

// Two connected non-blocking stream sockets; `reader` is the side under test.
struct Pair {
    Fd reader, writer;
    Pair() {
        int fds[2];
        // EXPECT rather than ASSERT here, so a failed socketpair is reported without leaving the
        // constructor early.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        reader.reset(fds[0]);
        writer.reset(fds[1]);
    }
    void Send(const std::string& bytes) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. Both ends
        // are non-blocking, so a short write fails the test rather than waiting.
        ASSERT_EQ(send(writer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  ssize_t(bytes.size()));
    }
};

// One call's outcome as text: "3:OK\n" for a line, or the negative code.
std::string Line(int sock, size_t size, uint32_t timeoutMs) {
    // The buffer gets at least one byte, so data() stays usable when the case asks for size 0.
    // ReadLine still receives the requested size unchanged.
    std::vector<char> buf(size ? size : 1);
    int r = ReadLine(sock, nullptr, buf.data(), size, timeoutMs);
    if (r < 0) return std::to_string(r);
    // A returned length must also be where the NUL terminator sits, so "3:OK\n" proves ReadLine
    // wrote exactly three bytes and then the terminator.
    EXPECT_EQ(std::strlen(buf.data()), size_t(r));
    return std::to_string(r) + ":" + std::string(buf.data(), size_t(r));
}

using StreamTest = NetTest;

TEST_F(StreamTest, ReadLineOutcomes) {
    struct Case {
        std::string name;
        std::vector<std::string> pieces;  // written one after the other
        bool closeAfter;
        size_t size;
        std::vector<std::string> results;  // one ReadLine each
    };
    // With size 512 the case names state the rule that 508 characters fit and 509 return -3. By
    // the same rule, size 4 leaves room for 0 characters, which is why the tiny-buffer case
    // accepts only the empty line.
    const std::string max508(508, 'x'), over509(509, 'y');
    const Case cases[] = {
        {"plain line", {"OK\r\n"}, false, 512, {"2:OK"}},
        {"a bare LF belongs to the line", {"OK\n\r\n"}, false, 512, {"3:OK\n"}},
        {"a bare CR belongs to the line", {"A\rB\r\n"}, false, 512, {"3:A\rB"}},
        {"CR CR LF", {"a\r\r\n"}, false, 512, {"2:a\r"}},
        {"empty line", {"\r\n"}, false, 512, {"0:"}},
        {"lines one by one", {"one\r\ntwo\r\n\r\n"}, true, 512, {"3:one", "3:two", "0:", "-1"}},
        {"CR LF split over two writes", {"OK\r", "\n"}, false, 512, {"2:OK"}},
        {"line split over many writes",
         {"K", "XT", "P/2.0 ", "200 OK\r", "\nnext\r\n"},
         false,
         512,
         {"15:KXTP/2.0 200 OK", "4:next"}},
        {"closed in the middle of a line", {"KXTP/2.0"}, true, 512, {"-1"}},
        {"closed before anything came", {}, true, 512, {"-1"}},
        {"closed after CR", {"OK\r"}, true, 512, {"-1"}},
        {"silence is a timeout", {"KXTP"}, false, 512, {"-4"}},
        {"LF alone never ends a line", {"OK\n"}, false, 512, {"-4"}},
        {"size - 4 characters fit", {max508 + "\r\n"}, false, 512, {"508:" + max508}},
        {"size - 3 characters do not", {over509 + "\r\n"}, false, 512, {"-3"}},
        {"a CR past the limit counts", {max508 + "\rz\r\n"}, false, 512, {"-3"}},
        {"endless line stops at the limit", {std::string(4000, 'e')}, false, 512, {"-3"}},
        {"tiny buffer takes only empty lines", {"\r\nx\r\n"}, false, 4, {"0:", "-3"}},
        {"NUL byte", {std::string("A\0B\r\n", 5)}, false, 512, {"-2"}},
    };
    // Each case gets a fresh socket pair, so nothing unread from one case leaks into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        std::thread writer([&] {
            for (const auto& piece : c.pieces) {
                p.Send(piece);
                // Let the reader see each piece on its own.
                pollfd none{-1, 0, 0};
                // poll on zero descriptors is used as a 5 ms sleep, giving ReadLine the chance to
                // return or wait between pieces.
                poll(&none, 0, 5);
            }
            // SHUT_WR gives the reader end-of-stream while the writer descriptor stays open until
            // the Pair is destroyed.
            if (c.closeAfter) shutdown(p.writer.get(), SHUT_WR);
        });
        std::vector<std::string> got;
        // Exactly one ReadLine runs per expected result, each with a 300 ms limit, so every "-4"
        // case costs about 300 ms.
        for (size_t i = 0; i < c.results.size(); ++i)
            got.push_back(Line(p.reader.get(), c.size, 300));
        // The writer is joined before comparing, so no thread still touches p when it goes out of
        // scope.
        writer.join();
        EXPECT_EQ(got, c.results);
    }
}

TEST_F(StreamTest, ReadLineTimeLimitCoversTheWholeLine) {
    Pair p;
    // A byte every 40 ms keeps the line alive but never finishes it within 250 ms.
    std::thread trickle([&] {
        for (int i = 0; i < 10; ++i) {
            // The trickle stops early if a send fails. Otherwise ten bytes 40 ms apart last about
            // 400 ms, well past the 250 ms limit, and no CR LF is ever sent.
            if (send(p.writer.get(), "a", 1, MSG_NOSIGNAL) != 1) break;
            pollfd none{-1, 0, 0};
            poll(&none, 0, 40);
        }
    });
    auto start = Clock::now();
    EXPECT_EQ(Line(p.reader.get(), 512, 250), "-4");
    auto took = Clock::now() - start;
    trickle.join();
    // 240 rather than 250 leaves 10 ms of slack for clock and scheduling granularity.
    EXPECT_GE(took, std::chrono::milliseconds(240));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
}

TEST_F(StreamTest, ReadLineLeavesWhatFollowsTheLineForTheNextRead) {
    Pair p;
    p.Send("HEAD\r\nContent-Length: 9\r\n\r\nBODYBYTESnext\r\n");
    char line[512];
    EXPECT_EQ(ReadLine(p.reader.get(), nullptr, line, sizeof line, 1000), 4);
    // "Content-Length: 9" is 17 characters. Its CR LF is consumed but not counted.
    EXPECT_EQ(ReadLine(p.reader.get(), nullptr, line, sizeof line, 1000), 17);
    EXPECT_EQ(ReadLine(p.reader.get(), nullptr, line, sizeof line, 1000), 0);
    // Zero-filled to ten bytes, so the nine body bytes are followed by a NUL for EXPECT_STREQ.
    char body[10] = {};
    EXPECT_EQ(ReadExact(p.reader.get(), nullptr, body, 9, 1000), 9);
    EXPECT_STREQ(body, "BODYBYTES");
    // Getting "next" here shows the previous reads consumed neither more nor less than their own
    // bytes.
    EXPECT_EQ(ReadLine(p.reader.get(), nullptr, line, sizeof line, 1000), 4);
    EXPECT_STREQ(line, "next");
}

TEST_F(StreamTest, ReadExactOutcomes) {
    char buf[64];
    {
        Pair p;
        p.Send("hello world");
        EXPECT_EQ(ReadExact(p.reader.get(), nullptr, buf, 0, 100), 0);
        EXPECT_EQ(ReadExact(p.reader.get(), nullptr, buf, 5, 100), 5);
        EXPECT_EQ(std::string(buf, 5), "hello");
        // Only " world" (6 bytes) remains and the writer stays open, so asking for 10 waits the
        // full 100 ms.
        EXPECT_EQ(ReadExact(p.reader.get(), nullptr, buf, 10, 100), kStreamTimeout);
    }
    {
        Pair p;
        p.Send("short");
        shutdown(p.writer.get(), SHUT_WR);
        // Five bytes arrive and then end-of-stream, before the 10 requested; that is
        // kStreamClosed, not a timeout.
        EXPECT_EQ(ReadExact(p.reader.get(), nullptr, buf, 10, 100), kStreamClosed);
    }
    EXPECT_EQ(ReadExact(-1, nullptr, buf, 10, 100), kStreamError);
    EXPECT_EQ(ReadLine(-1, nullptr, buf, sizeof buf, 100), kStreamError);
    {
        // Without a limit the read waits as long as the data takes.
        Pair p;
        std::thread late([&] {
            pollfd none{-1, 0, 0};
            poll(&none, 0, 100);
            p.Send("late");
        });
        // The sender waits 100 ms first, so a zero limit must outlast that pause.
        EXPECT_EQ(ReadExact(p.reader.get(), nullptr, buf, 4, 0), 4);
        late.join();
    }
}

// Loopback TCP is used because a reset from the peer needs real TCP; the socket pair cannot
// produce one.
TEST_F(StreamTest, ResetByThePeerIsAnErrorInTheLog) {
    uint16_t port = 0;
    Fd listener = LoopbackTcp(4, &port);
    Fd client(TcpConnect("127.0.0.1", port));
    ASSERT_GE(client.get(), 0);
    Fd server(accept(listener.get(), nullptr, nullptr));
    ASSERT_GE(server.get(), 0);
    linger hard{1, 0};  // close with a reset
    setsockopt(server.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    // Closing with a zero linger makes the kernel send a reset instead of a normal end-of-stream.
    server.reset();
    char buf[64];
    EXPECT_EQ(ReadLine(client.get(), nullptr, buf, sizeof buf, 2000), kStreamError);
    // errno must still hold the recv failure after ReadLine returns.
    EXPECT_EQ(errno, ECONNRESET);
    // The log line names the reset WSAECONNRESET. LogText is printed if the count check fails.
    EXPECT_GE(CountInLog("network error: recv(): WSAECONNRESET"), 1u) << LogText();
}

TEST_F(StreamTest, WritesGoOutWholeWithTheirLineEnd) {
    uint16_t port = 0;
    Fd listener = LoopbackTcp(4, &port);
    Fd client(TcpConnect("127.0.0.1", port));
    ASSERT_GE(client.get(), 0);
    Fd server(accept(listener.get(), nullptr, nullptr));
    // The accepted socket is made non-blocking like the socket-pair ends, so ReadLine must do its
    // own waiting.
    fcntl(server.get(), F_SETFL, O_NONBLOCK);

    // 3 << 20 is 3,145,728 bytes.
    const std::string big(3u << 20, 'b');  // more than the socket buffers hold: waits for room
    std::string longText(5000, 'L');
    int wrote = 0, line1 = 0, line2 = 0;
    std::thread writer([&] {
        line1 = WriteLine(client.get(), nullptr, "PUT fax_send.kdd KXTP/2.0");
        line2 = WriteLine(client.get(), nullptr, longText.c_str());
        // WriteAll must keep writing as the reader drains the buffers, which is why the reads
        // below run while this thread is still going.
        wrote = WriteAll(client.get(), nullptr, big.data(), big.size());
    });
    char line[8192];
    EXPECT_EQ(ReadLine(server.get(), nullptr, line, sizeof line, 5000), 25);
    EXPECT_STREQ(line, "PUT fax_send.kdd KXTP/2.0");
    // The 8192-byte buffer leaves room for 5000 characters; the 512-byte buffers used earlier
    // would not.
    EXPECT_EQ(ReadLine(server.get(), nullptr, line, sizeof line, 5000), 5000);
    std::string got(big.size(), '\0');
    EXPECT_EQ(ReadExact(server.get(), nullptr, got.data(), got.size(), 20000), int(big.size()));
    writer.join();
    // 27 is the 25 text characters plus the CR LF that WriteLine appends; likewise 5002 for the
    // 5000-character line.
    EXPECT_EQ(line1, 27);
    EXPECT_EQ(line2, 5002);
    EXPECT_EQ(wrote, int(big.size()));
    EXPECT_TRUE(got == big);
    // An empty write returns 0.
    EXPECT_EQ(WriteAll(client.get(), nullptr, "", 0), 0);
    EXPECT_EQ(WriteAll(-1, nullptr, "x", 1), kStreamError);
}

TEST_F(StreamTest, WritingToAClosedPeerFailsWithoutEndingTheProcess) {
    Pair p;
    // Closing the only other end makes the next send fail with EPIPE. MSG_NOSIGNAL-style handling
    // is needed, or SIGPIPE would end the test process.
    p.reader.reset();  // the peer is gone
    EXPECT_EQ(WriteLine(p.writer.get(), nullptr, "hello"), kStreamError);
    EXPECT_EQ(errno, EPIPE);
    // An EPIPE failure is still logged under the WSAECONNRESET name.
    EXPECT_GE(CountInLog("network error: send(): WSAECONNRESET"), 1u) << LogText();
}

}  // namespace
}  // namespace kd::test
