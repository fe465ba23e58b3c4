// The response reader over bytes in memory: each row is what a server sends and what the request
// must end with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/protocol/kxtp_response.h"

namespace {

// Records each event in the order the reader reports it, so a test can check what was announced
// before the final answer.
struct Recorder : ResponseEvents {
    std::vector<int> versions;
    std::vector<uint32_t> options;
    std::vector<std::pair<int, std::string>> provisional;
    void OnVersion(uint8_t v) override { versions.push_back(v); }
    void OnOptions(uint32_t bits) override { options.push_back(bits); }
    void OnProvisional(int code, const char* reason) override {
        provisional.emplace_back(code, reason);
    }
};

// One row holds the raw bytes and the expected code, reason and provisional count. It also holds
// the expected body and a fragment of the expected problem text.
struct Case {
    const char* name;
    std::string bytes;
    int code;
    std::string reason;
    int provisional;
    std::string body;     // expected body; empty: none
    std::string problem;  // part of the expected problem text; empty: none
};

std::string Long(size_t n, char c = 'a') {
    return std::string(n, c);
}

}  // namespace

TEST(ResponseParser, TableOfAnswers) {
    // 16777217 is one more than 16 MiB (16777216). The row that uses it shows the value already
    // refused as a bad content-length, with no body bytes sent.
    const std::string big = "KXTP/2.0 200 OK\r\ncontent-length: 16777217\r\n\r\n";
    // A long fax reports progress far more often than any fixed count would allow.
    std::string manyProvisional;
    // 5000 provisional answers with no final answer after them. The copy taken before the append
    // therefore ends with the connection closing.
    for (int i = 0; i < 5000; ++i) manyProvisional += "KXTP/2.0 103 Transmitting\r\n\r\n";
    const std::string endlessProvisional = manyProvisional;
    manyProvisional += "KXTP/2.0 200 OK\r\n\r\n";
    std::string manyHeaders = "KXTP/2.0 200 OK\r\n";
    // 101 header lines exceed what the reader accepts before it reports too many.
    for (int i = 0; i < 101; ++i) manyHeaders += "X-A: 1\r\n";
    manyHeaders += "\r\n";
    // Rows where no usable status arrives get code 609, and the problem text says where reading
    // stopped: status line, header or body. The NUL rows pass explicit lengths of 19 and 26,
    // because the const char* constructor would stop at the embedded NUL.
    const std::vector<Case> cases = {
        {"plain final", "KXTP/2.0 200 OK\r\n\r\n", 200, "OK", 0, "", ""},
        {"provisional then final",
         "KXTP/2.0 101 Dialing\r\n\r\nKXTP/2.0 103 Transmitting\r\nx-options: 5\r\n\r\n"
         "KXTP/2.0 200 OK\r\n\r\n",
         200, "OK", 2, "", ""},
        {"body", "KXTP/2.0 200 OK\r\ncontent-length: 7\r\n\r\n{\"a\":1}", 200, "OK", 0, "{\"a\":1}",
         ""},
        {"header names without case, value is the next word",
         "KXTP/2.0 200 OK\r\nCONTENT-LENGTH:3 trailing\r\n\r\nabc", 200, "OK", 0, "abc", ""},
        {"final failure with reason", "KXTP/2.0 602 Gegenstelle besetzt\r\n\r\n", 602,
         "Gegenstelle besetzt", 0, "", ""},
        {"status without reason", "KXTP/2.0 604\r\n\r\n", 604, "", 0, "", ""},
        {"reason cut to 127", "KXTP/2.0 500 " + Long(300) + "\r\n\r\n", 500, Long(127), 0, "", ""},
        {"silence", "", 609, "", 0, "", "status line: connection closed"},
        {"closed in headers", "KXTP/2.0 200 OK\r\nx-options: 1\r\n", 609, "", 0, "",
         "header: connection closed"},
        {"missing status line", "content-length: 3\r\n\r\nabc", 609, "", 0, "",
         "not a status line"},
        {"empty status line", "\r\n", 609, "", 0, "", "not a status line"},
        {"code not a number", "KXTP/2.0 2x0 OK\r\n\r\n", 609, "", 0, "", "not a status line"},
        {"code below 100", "KXTP/2.0 099 Hm\r\n\r\n", 609, "", 0, "", "not a status line"},
        {"bare LF does not end a line", "KXTP/2.0 200 OK\n\n", 609, "", 0, "", "connection closed"},
        {"overlong line", "KXTP/2.0 200 " + Long(600) + "\r\n\r\n", 609, "", 0, "",
         "line too long"},
        {"NUL byte in the status line", std::string("KXTP/2.0 200 O\0K\r\n\r\n", 19), 609, "", 0,
         "", "NUL byte"},
        {"NUL byte in a header", std::string("KXTP/2.0 200 OK\r\nx-a: \0\r\n\r\n", 26), 609, "", 0,
         "", "NUL byte"},
        {"negative content-length", "KXTP/2.0 200 OK\r\ncontent-length: -5\r\n\r\n", 609, "", 0, "",
         "bad content-length"},
        {"content-length not a number", "KXTP/2.0 200 OK\r\ncontent-length: 12ab\r\n\r\n", 609, "",
         0, "", "bad content-length"},
        {"huge content-length", big, 609, "", 0, "", "bad content-length"},
        {"absurd content-length",
         "KXTP/2.0 200 OK\r\ncontent-length: 99999999999999999999999\r\n\r\n", 609, "", 0, "",
         "bad content-length"},
        {"body cut short keeps the status", "KXTP/2.0 200 OK\r\ncontent-length: 10\r\n\r\nabc", 200,
         "OK", 0, "", "body: connection closed"},
        {"zero content-length", "KXTP/2.0 200 OK\r\ncontent-length: 0\r\n\r\n", 200, "OK", 0, "",
         ""},
        {"thousands of provisional answers, then success", manyProvisional, 200, "OK", 5000, "",
         ""},
        {"provisional answers until the server goes away", endlessProvisional, 609, "", 5000, "",
         "status line: connection closed"},
        {"endless headers", manyHeaders, 609, "", 0, "", "too many header lines"},
        {"binary garbage", std::string("\x01\xff\xfe KXTP\r\n", 10), 609, "", 0, "",
         "not a status line"},
    };
    // Each row gets a fresh source and a fresh recorder, so no count carries over from the row
    // before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryResponseSource source(c.bytes.data(), c.bytes.size());
        Recorder events;
        Response r = ReadResponse(source, events);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(r.provisional, c.provisional);
        // The count in the result must match the events delivered, one event per provisional
        // answer.
        EXPECT_EQ(static_cast<int>(events.provisional.size()), c.provisional);
        // An empty expected body means no buffer at all, not an empty one.
        if (c.body.empty()) {
            EXPECT_EQ(r.body, nullptr);
            EXPECT_EQ(r.bodyLength, 0u);
        } else {
            ASSERT_NE(r.body, nullptr);
            EXPECT_EQ(std::string(r.body.get(), r.bodyLength), c.body);
            // The body buffer holds one byte more than its length, a NUL, so it can also be read
            // as a C string.
            EXPECT_EQ(r.body[r.bodyLength], '\0');
        }
        if (c.problem.empty())
            EXPECT_EQ(r.problem, "");
        else
            EXPECT_NE(r.problem.find(c.problem), std::string::npos) << r.problem;
    }
}

TEST(ResponseParser, ReportsVersionOptionsAndProvisionalAsTheyCome) {
    // The first line names version 1.0. The second uses lowercase "kxtp" with 2.1. The last is an
    // HTTP line with a bad x-options value followed by a good one written in other case.
    const std::string bytes =
        "KXTP/1.0 101 Dialing\r\nx-options: 7\r\n\r\nkxtp/2.1 102 Answered\r\n\r\n"
        "HTTP/1.1 200 OK\r\nx-options: nope\r\nX-Options: 12\r\n\r\n";
    MemoryResponseSource source(bytes.data(), bytes.size());
    Recorder events;
    Response r = ReadResponse(source, events);
    EXPECT_EQ(r.code, 200);
    // "HTTP/1.1" names no KXTP version; only the two KXTP lines count.
    EXPECT_EQ(events.versions, (std::vector<int>{0x10, 0x21}));
    // The unparsable "nope" yields no event. The later X-Options: 12 does, so header names match
    // in any case.
    EXPECT_EQ(events.options, (std::vector<uint32_t>{7, 12}));
    ASSERT_EQ(events.provisional.size(), 2u);
    EXPECT_EQ(events.provisional[0], (std::pair<int, std::string>(101, "Dialing")));
    EXPECT_EQ(events.provisional[1], (std::pair<int, std::string>(102, "Answered")));
}

TEST(ResponseParser, LongestLineFitsTheBufferWithItsLineEnd) {
    // 512 bytes hold 508 characters, CR LF and the terminator.
    for (size_t n : {507u, 508u, 509u}) {
        SCOPED_TRACE(n);
        // The prefix "KXTP/2.0 500 " is 13 characters, so the status line without CR LF is exactly
        // n characters long. 507 and 508 parse; 509 gives 609.
        std::string reason = Long(n - 13);
        std::string bytes = "KXTP/2.0 500 " + reason + "\r\n\r\n";
        MemoryResponseSource source(bytes.data(), bytes.size());
        Recorder events;
        Response r = ReadResponse(source, events);
        EXPECT_EQ(r.code, n <= 508 ? 500 : 609);
    }
}

TEST(ResponseParser, NothingIsReadOnceTheDeadlineHasPassed) {
    const std::string bytes = "KXTP/2.0 101 Dialing\r\n\r\nKXTP/2.0 200 OK\r\n\r\n";
    MemoryResponseSource source(bytes.data(), bytes.size());
    Recorder events;
    ResponseLimits limits;
    // A deadline one millisecond in the past stops the reader before the first status line, even
    // though all the bytes are waiting.
    limits.deadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
    Response r = ReadResponse(source, events, limits);
    EXPECT_EQ(r.code, 609);
    EXPECT_EQ(r.provisional, 0);
    EXPECT_EQ(r.problem, "status line: transfer time limit passed");
}
