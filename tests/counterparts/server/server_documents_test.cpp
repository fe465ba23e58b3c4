// Fax documents: TIFF pages must decode, SFF records must parse and every coded line must
// decode to a full line; the server's decoder is checked against libtiff's encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/counterparts/server/fixtures.h"
#include "tests/counterparts/server/sim_client.h"
#include "tests/harness/sandbox.h"

namespace simtest {
namespace {

using kd::test::SandboxTest;

// Builds a fax_send request. The fixed sender, destination and Job-GUID come first, then the
// caller's extra headers, then TSID, Connection and Content-Type, and last a Content-Length taken
// from doc's size. A test that changes the body afterwards must change that length itself.
std::string Fax(const std::string& type, const std::string& doc, const Headers& more = {}) {
    Headers h = {{"From", "+49 30 1111"}, {"To", "0409999"}, {"Job-GUID", "{0A1B-77}"}};
    h.insert(h.end(), more.begin(), more.end());
    h.push_back({"X-KX-TSID", "+49 30 1111"});
    h.push_back({"Connection", "Close"});
    h.push_back({"Content-Type", type});
    h.push_back({"Content-Length", std::to_string(doc.size())});
    return Request("PUT fax_send.kdd KXTP/2.0", h, doc);
}

TEST_F(SandboxTest, ServerSimTiffFaxIsDecodedStoredAndJournaled) {
    SimServer server(sandbox, {"--store", sandbox.path("store")});
    ASSERT_TRUE(server.ok());
    // Two Group 4 pages of 1728 by 120.
    std::string tiff = MakeTiff(sandbox.root(), 2, 1728, 120);
    ASSERT_FALSE(tiff.empty());
    // One connection carries both provisional answers and the final 200, in that order.
    std::string got = Exchange(server.port(), Fax("image/tiff", tiff));
    EXPECT_EQ(got,
              "KXTP/2.0 101 Dialing\r\nx-options: 0\r\n\r\n"
              "KXTP/2.0 103 Transmitting\r\nx-options: 0\r\n\r\n"
              "KXTP/2.0 200 OK\r\nx-options: 0\r\ncontent-length: 0\r\n\r\n");

    auto lines = server.WaitJournal(1);
    ASSERT_EQ(lines.size(), 1u);
    // The journal records the body's size and type, not its bytes.
    EXPECT_EQ(lines[0]["body"], nlohmann::json::parse(R"({"size":)" + std::to_string(tiff.size()) +
                                                      R"(,"type":"image/tiff"})"));
    EXPECT_EQ(lines[0]["document"],
              nlohmann::json::parse(
                  R"({"kind":"tiff","pages":[{"width":1728,"height":120,"compression":4,"bits":1},)"
                  R"({"width":1728,"height":120,"compression":4,"bits":1}]})"));
    // Kept byte for byte, under a name that the job's identifier cannot steer out of the folder.
    std::string stored = lines[0]["stored"];
    EXPECT_EQ(stored, sandbox.path("store") + "/000001-{0A1B-77}.tif");
    EXPECT_EQ(kd::test::ReadFile(stored), tiff);

    std::string evil = Fax("image/tiff", tiff, {});
    // The identifier's 9 characters are replaced by a path made of parent-directory parts.
    evil.replace(evil.find("{0A1B-77}"), 9, "../../x/y");
    Exchange(server.port(), evil);
    lines = server.WaitJournal(2);
    ASSERT_EQ(lines.size(), 2u);
    // The dots and slashes are gone and only xy is left, while the sequence number goes on to
    // 000002.
    EXPECT_EQ(lines[1]["stored"], sandbox.path("store") + "/000002-xy.tif");
    // Exactly two files are in the folder, so the second request wrote nothing else there.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sandbox.path("store")),
                            std::filesystem::directory_iterator()),
              2);
}

TEST_F(SandboxTest, ServerSimSffFaxDecodesLibtiffCodedLines) {
    // A 1.0 server, whose answers are checked below for their 1.0 status line.
    SimServer server(sandbox, {"--protocol", "1.0", "--delay-ms", "0"});
    ASSERT_TRUE(server.ok());
    // The seed is fixed, so the rows and the expected counts are the same on every run.
    uint32_t seed = 4711;
    // Page 1: every kind of run length, short and long, in both colours.
    Page random;
    // Every third row allows runs up to the full width, which need make-up codes. The others keep
    // runs up to 70.
    for (int y = 0; y < 150; ++y) random.push_back(RandomRow(&seed, y % 3 == 0 ? 1728 : 70));
    // Page 2: 40 blank rows (records 253 and 219), a row starting black, alternating pixels
    // (a line longer than 216 bytes), then blank rows at the end that are never written.
    Page mixed(40, WhiteRow());
    Row blackFirst = WhiteRow();
    // 300 black pixels at the left, so the line's code starts with a white run of length 0.
    for (int x = 0; x < 300; ++x) blackFirst[static_cast<size_t>(x)] = 1;
    mixed.push_back(blackFirst);
    Row alternating = WhiteRow();
    for (size_t x = 0; x < alternating.size(); x += 2) alternating[x] = 1;
    mixed.push_back(alternating);
    // A row that is black throughout, which also starts with a white run of length 0.
    Row allBlack(1728, 1);
    mixed.push_back(allBlack);
    // Trailing blank rows: the height is 48, but only 43 rows reach the document.
    for (int y = 0; y < 5; ++y) mixed.push_back(WhiteRow());
    // Page 3: nothing but white.
    Page blank(30, WhiteRow());
    // Page 4: every make-up code of both colours, each followed by a different terminating code.
    Page makeups;
    // m from 1 to 26 covers the make-up lengths 64 to 1664. For example, m = 1 gives a white run
    // of 71 and a black run of 75, and m = 26 gives 1664 + 54 = 1718 white.
    for (int m = 1; m <= 26; ++m) {
        int white = 64 * m + (m * 7) % 64, black = 64 * m + (m * 11) % 64;
        // whiteFirst is white for `white` pixels and black after that. blackLead is black for
        // `black` pixels and white after that. That makes 52 rows, none of them blank.
        Row whiteFirst(1728, 1), blackLead(1728, 0);
        for (int x = 0; x < white; ++x) whiteFirst[static_cast<size_t>(x)] = 0;
        for (int x = 0; x < black; ++x) blackLead[static_cast<size_t>(x)] = 1;
        makeups.push_back(whiteFirst);
        makeups.push_back(blackLead);
    }

    // All-white rows give no record, and blank rows after the last coded one are not counted as
    // lines, so randomLines is one past the last non-blank row.
    size_t randomCoded = 0, randomLines = 0;
    for (size_t y = 0; y < random.size(); ++y) {
        if (std::find(random[y].begin(), random[y].end(), 1) == random[y].end()) continue;
        ++randomCoded;
        randomLines = y + 1;
    }
    // Guards the fixed seed: with fewer coded rows, the page would test little.
    ASSERT_GT(randomCoded, 140u);
    std::string sff = MakeSff(sandbox.root(), {random, mixed, blank, makeups});
    // The 40 blank rows of page 2 must have become record 253 for 37 rows and record 219 for the
    // remaining 3.
    ASSERT_NE(sff.find(std::string("\xfd\xdb", 2)), std::string::npos);  // 253, 219
    std::string got = Exchange(server.port(), Fax("image/sff", sff));
    EXPECT_EQ(Codes(ParseAnswers(got)), (std::vector<int>{101, 103, 200})) << got;
    EXPECT_EQ(got.rfind("KXTP/1.0 101", 0), 0u);
    auto lines = server.WaitJournal(1);
    ASSERT_EQ(lines.size(), 1u);
    // Page 2 has height 48 and 43 lines, that is 40 blank plus 3 coded. Page 3 has no record at
    // all, so it has 0 lines.
    EXPECT_EQ(lines[0]["document"],
              nlohmann::json::parse(
                  R"({"kind":"sff","pages":[)"
                  R"({"width":1728,"height":150,"lines":)" +
                  std::to_string(randomLines) + R"(,"coded_lines":)" + std::to_string(randomCoded) +
                  R"(,"fine":true},)"
                  R"({"width":1728,"height":48,"lines":43,"coded_lines":3,"fine":true},)"
                  R"({"width":1728,"height":30,"lines":0,"coded_lines":0,"fine":true},)"
                  R"({"width":1728,"height":52,"lines":52,"coded_lines":52,"fine":true}]})"));
}

TEST_F(SandboxTest, ServerSimBrokenDocumentsGet611) {
    SimServer server(sandbox, {"--delay-ms", "0"});
    ASSERT_TRUE(server.ok());
    // Two pages of 300 rows each.
    std::string tiff = MakeTiff(sandbox.root(), 2, 1728, 300);
    uint32_t seed = 99;
    Page page;
    for (int y = 0; y < 20; ++y) page.push_back(RandomRow(&seed, 200));
    SffLayout layout;
    // Two identical pages of 20 random rows. layout keeps the offsets needed to damage them.
    std::string sff = MakeSff(sandbox.root(), {page, page}, &layout);
    ASSERT_EQ(layout.pageHeaders.size(), 2u);
    const std::string white1728 = "\xb2\x59\x01";  // make-up 1728 + terminating 0, white

    // Overwrites bytes in a copy, so the original stays intact for the next case.
    auto edit = [](std::string s, size_t at, const std::string& bytes) {
        return s.replace(at, bytes.size(), bytes);
    };
    // A one-page SFF holding a single line record with the given code.
    auto line = [&](const std::string& coded) {
        SffPage p;
        p.height = 1;
        p.records = {LineRecord(coded)};
        return BuildSff({p});
    };
    std::string badNext = sff;
    // The first page's link skips page 2 and points at the end record.
    PutU32(&badNext, layout.pageHeaders[0] + 14, static_cast<uint32_t>(layout.end));
    std::string badCount = sff;
    // The page count in the document header becomes 3, while only 2 pages are linked.
    PutU16(&badCount, 8, 3);
    SffPage mr;
    mr.height = 1;
    // Coding 1 in the page header, with an otherwise valid line.
    mr.coding = 1;
    mr.records = {LineRecord(white1728)};
    std::string shortLength = Fax("image/tiff", tiff);
    // Only the length header is cut to half, replacing exactly its digits. The body is still sent
    // whole.
    shortLength.replace(shortLength.find("Content-Length: ") + 16,
                        std::to_string(tiff.size()).size(), std::to_string(tiff.size() / 2));

    struct Case {
        const char* name;
        std::string request;
        std::string journalError;
    };
    // An empty journalError matches any message, since find of an empty string returns 0. The last
    // case works because the one-line document has 60 bytes of document header and 18 of page
    // header, so 80 bytes keep only the record's length byte and the first code byte.
    const Case cases[] = {
        {"TIFF of random bytes", Fax("image/tiff", std::string(500, '\x5a')), "not a TIFF"},
        {"TIFF cut in its second half", Fax("image/tiff", tiff.substr(0, tiff.size() * 2 / 3)), ""},
        {"TIFF header alone", Fax("image/tiff", tiff.substr(0, 8)), ""},
        {"Content-Length shorter than the TIFF", shortLength, ""},
        {"SFF without its magic", Fax("image/sff", edit(sff, 0, "Sfxf")), "no SFF document header"},
        {"SFF of an unknown version", Fax("image/sff", edit(sff, 4, "\x02")), "version"},
        {"SFF cut before its end record", Fax("image/sff", sff.substr(0, layout.end)),
         "without an end record"},
        {"SFF page pointing past the next page", Fax("image/sff", badNext), "does not point"},
        {"SFF header counting three pages", Fax("image/sff", badCount), "header says 3 pages"},
        {"SFF first page offset outside",
         Fax("image/sff", edit(sff, 10, std::string("\xff\x7f", 2))), "out of the document"},
        {"SFF line cut short", Fax("image/sff", line(white1728.substr(0, 2))), "line ends after"},
        // White make-up 1728 followed by the white terminating code for 63.
        {"SFF line running past 1728", Fax("image/sff", line(std::string("\xb2\x59\x00", 3))),
         "runs to 1791"},
        {"SFF line of zero bits", Fax("image/sff", line(std::string(3, '\0'))),
         "invalid white code"},
        {"SFF coded two-dimensionally", Fax("image/sff", BuildSff({mr})), "not modified Huffman"},
        {"SFF record longer than the file", Fax("image/sff", line(white1728).substr(0, 80)),
         "cut short"},
    };
    // Every broken request adds one journal line, so the n-th wait sees the line of the n-th case.
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answers = ParseAnswers(Exchange(server.port(), c.request));
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].statusLine, "KXTP/2.0 611 Invalid Data");
        auto lines = server.WaitJournal(++n);
        ASSERT_EQ(lines.size(), n);
        // The error must appear both at the top level of the journal line and inside its document
        // entry.
        std::string error = lines.back().value("error", "");
        EXPECT_NE(error.find(c.journalError), std::string::npos) << error;
        EXPECT_EQ(lines.back()["document"]["error"], error);
    }
    // Sanity of the table: the unbroken documents pass.
    EXPECT_EQ(Codes(ParseAnswers(Exchange(server.port(), Fax("image/sff", sff)))).back(), 200);
    // The valid one-line document passes, so each line case fails only because of its code.
    EXPECT_EQ(
        Codes(ParseAnswers(Exchange(server.port(), Fax("image/sff", line(white1728))))).back(),
        200);
    EXPECT_EQ(Codes(ParseAnswers(Exchange(server.port(), Fax("image/tiff", tiff)))).back(), 200);
}

TEST_F(SandboxTest, ServerSimFaxHeadersAreChecked) {
    SimServer v2(sandbox, {"--delay-ms", "0"});
    ASSERT_TRUE(v2.ok());
    // One page of the default size.
    std::string tiff = MakeTiff(sandbox.root(), 1);
    uint32_t seed = 5;
    // Three equal rows. A 2.0 server accepts SFF as well.
    std::string sff = MakeSff(sandbox.root(), {Page(3, RandomRow(&seed, 90))});
    std::string noTo = Fax("image/tiff", tiff);
    // Removes the whole 13-byte To line: "To: 0409999" plus CRLF.
    noTo.erase(noTo.find("To: 0409999\r\n"), 13);
    struct Case {
        const char* name;
        std::string request;
        std::string finalLine;
    };
    // The uppercase type with a parameter is still accepted as TIFF. The PDF case carries TIFF
    // bytes, so only its type makes it fail.
    const Case cases[] = {
        {"TIFF with parameters", Fax("image/TIFF; application=faxbw", tiff), "KXTP/2.0 200 OK"},
        {"SFF to a 2.0 server", Fax("image/sff", sff), "KXTP/2.0 200 OK"},
        {"PDF", Fax("application/pdf", tiff), "KXTP/2.0 400 Unsupported Content-Type"},
        {"no destination", noTo, "KXTP/2.0 604 Wrong Number"},
        {"X-Options not a number", Fax("image/tiff", tiff, {{"X-Options", "0x21"}}),
         "KXTP/2.0 400 Bad X-Options"},
        {"no Content-Type",
         Request("PUT fax_send.kdd KXTP/2.0", {{"To", "1"}, {"Content-Length", "4"}},
                 std::string("II*\0", 4)),
         "KXTP/2.0 400 Content-Type Missing"},
        {"empty document",
         Request("PUT fax_send.kdd KXTP/2.0",
                 {{"To", "1"}, {"Content-Type", "image/tiff"}, {"Content-Length", "0"}}),
         "KXTP/2.0 611 Invalid Data"},
        {"neither document nor query", Request("PUT fax_send.kdd KXTP/2.0", {{"To", "1"}}),
         "KXTP/2.0 400 No Document"},
    };
    // Only the last answer is compared, since provisional answers may come before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answers = ParseAnswers(Exchange(v2.port(), c.request));
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.back().statusLine, c.finalLine);
    }

    // A second sandbox gives the 1.0 server a folder of its own.
    kd::test::Sandbox other;
    SimServer v1(other, {"--protocol", "1.0", "--delay-ms", "0"});
    ASSERT_TRUE(v1.ok());
    auto answers = ParseAnswers(Exchange(v1.port(), Fax("image/tiff", tiff)));
    ASSERT_EQ(answers.size(), 1u);
    // A 1.0 server refuses TIFF with a single answer and no provisional ones.
    EXPECT_EQ(answers[0].statusLine, "KXTP/1.0 501 TIFF Not Supported");
}

}  // namespace
}  // namespace simtest
