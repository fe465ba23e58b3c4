// The job file: its line rules as a table, a folder of malformed files each with its outcome,
// and the writer's form.
#include <gtest/gtest.h>

#include <string>

#include "client/spool/job_list.h"
#include "client/spool/spool_job.h"
#include "tests/harness/sandbox.h"
#include "tests/spool/spool_fixture.h"

using kd::spool::ComputeJobKey;
using kd::spool::FormatJobText;
using kd::spool::JobFileError;
using kd::spool::ParseJobText;
using kd::spool::SpoolJob;

namespace {

// The file the writer makes of what the reader took, with LF for CR LF to keep the rows short.
std::string Written(const SpoolJob& job) {
    // Keeps every byte of the writer's text except CR, so the expected rows can be written with LF
    // alone. The CR LF form itself is checked in the round-trip test.
    std::string out;
    for (char c : FormatJobText(job))
        if (c != '\r') out += c;
    return out;
}

// These are the three lines a file needs to be accepted: a GUID, a FILE and a PGNM above zero.
// Rows append the line under test to this head, and the blanks row shows the head comes back from
// the writer unchanged.
const std::string kHead = "GUID: g1\nFILE: f.tif\nPGNM: 1\n";

}  // namespace

// Each row is parsed and then written again, so the expected text shows what the reader kept and
// the order the writer gives the keys. In the over-long row, "DCNM: " plus 253 characters is kept
// and the NMBR text on that same line is dropped, not taken as a line of its own.
TEST(JobFileRules, LinesAsTheReaderTakesThem) {
    struct Row {
        const char* what;
        std::string text;
        JobFileError error;
        std::string written;  // FormatJobText of the result, LF line ends
    } rows[] = {
        {"CR LF and LF both end lines", "GUID: g1\r\nFILE: f.tif\nPGNM: 2\r\n", JobFileError::kNone,
         "GUID: g1\nFILE: f.tif\nPGNM: 2\n"},
        {"blanks, tabs and CR around a line", " \tGUID: g1 \t\r\n  FILE: f.tif\nPGNM: 1\t\n",
         JobFileError::kNone, kHead},
        {"no blank after the colon: no number", kHead + "NMBR:0301234\n", JobFileError::kNone,
         kHead},
        {"colon not in the fifth place", kHead + "NMBRX: 1\nNMB: 2\n", JobFileError::kNone, kHead},
        {"empty value is no line", kHead + "NMBR: \n", JobFileError::kNone, kHead},
        {"lower-case key is unknown", kHead + "nmbr: 0301234\n", JobFileError::kNone, kHead},
        {"the later line wins", kHead + "NMBR: 1\nNMBR: 2\n", JobFileError::kNone,
         "GUID: g1\nFILE: f.tif\nNMBR: 2\nPGNM: 1\n"},
        {"PGNM 0 is invalid", "GUID: g1\nFILE: f.tif\nPGNM: 0\n", JobFileError::kNoPages, ""},
        {"PGNM missing is invalid", "GUID: g1\nFILE: f.tif\n", JobFileError::kNoPages, ""},
        {"FILE with nothing after the blank", "GUID: g1\nFILE: \nPGNM: 1\n", JobFileError::kNoFile,
         ""},
        {"no GUID", "FILE: f.tif\nPGNM: 1\n", JobFileError::kNoGuid, ""},
        {"FILE outside the folder", "GUID: g1\nFILE: ../x.tif\nPGNM: 1\n",
         JobFileError::kBadFileName, ""},
        {"numbers stop at the first non-digit", kHead + "STAT: 602x\nSEND: -5\n",
         JobFileError::kNone, "GUID: g1\nFILE: f.tif\nPGNM: 1\nSTAT: 602\n"},
        {"NAME of 200 characters keeps 127", kHead + "NAME: " + std::string(200, 'n') + "\n",
         JobFileError::kNone,
         "GUID: g1\nFILE: f.tif\nNAME: " + std::string(127, 'n') + "\nPGNM: 1\n"},
        {"a cut never splits a character", kHead + "NMBR: " + std::string(30, '1') + "\xC3\xA4\n",
         JobFileError::kNone,
         "GUID: g1\nFILE: f.tif\nNMBR: " + std::string(30, '1') + "\nPGNM: 1\n"},
        {"the rest of an over-long line is no line",
         kHead + "DCNM: " + std::string(253, 'a') + "NMBR: 0900666\n", JobFileError::kNone,
         "GUID: g1\nDCNM: " + std::string(253, 'a') + "\nFILE: f.tif\nPGNM: 1\n"},
        {"control characters in a value become blanks", kHead + "NAME: A\x1b[2J\x01 B\n",
         JobFileError::kNone, "GUID: g1\nFILE: f.tif\nNAME: A [2J  B\nPGNM: 1\n"},
        {"keys in the writer's order, zero and empty left out",
         "ATMP: 2\nLCON: 5\nASYN: 1\nCLIP: 77\nTCNT: 0\nPGNM: 4\nNMBR: \nFILE: f.tif\nDCNR: "
         "3\nGUID: g1\n",
         JobFileError::kNone,
         "GUID: g1\nDCNR: 3\nFILE: f.tif\nPGNM: 4\nCLIP: 77\nASYN: 1\nLCON: 5\nATMP: 2\n"},
    };
    // Every row parses into a fresh job, so nothing one row sets can reach the next.
    for (const Row& r : rows) {
        SpoolJob job;
        // A refused row is judged by its error alone, which is why its expected text is left
        // empty.
        EXPECT_EQ(ParseJobText(r.text, "t.kdj", job), r.error) << r.what;
        if (r.error == JobFileError::kNone) {
            EXPECT_EQ(Written(job), r.written) << r.what;
        }
    }
}

// Every field gets a value other than empty or zero, because the writer leaves out zero and empty
// values and those could not come back.
TEST(JobFileRules, EveryKeySurvivesWriteAndRead) {
    SpoolJob a;
    a.guid = "6f1c2a3b-0000-4000-8000-000000000001";
    a.dcnr = 2, a.file = "i.tif", a.cidx = "c", a.nmbr = "+49 30 1", a.name = "N", a.subj = "S";
    a.tsid = "T", a.clip = "C", a.feml = "F", a.mail = "m@x", a.conf = "c@x", a.odlg = 1;
    a.prio = 2, a.redl = 3, a.date = 4, a.send = 5, a.updt = 6, a.pgnm = 7, a.stat = 602;
    a.tcnt = 0x10000003, a.tmax = 9, a.imag = "I", a.dcnm = "D", a.asyn = 1, a.lcon = 10;
    a.atmp = 1;
    std::string text = FormatJobText(a);
    // Only the first line is checked: its LF sits directly after a CR.
    EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1) << "CR LF line ends";
    SpoolJob b;
    ASSERT_EQ(ParseJobText(text, "t.kdj", b), JobFileError::kNone);
    // Reading the written text and writing it again gives the same bytes, so no key is lost or
    // changed on the way.
    EXPECT_EQ(FormatJobText(b), text);
    // The reader fills jobKey from the GUID and the DCNR, here 2.
    EXPECT_EQ(b.jobKey, ComputeJobKey(a.guid, 2));
}

// The job has only the required keys. The empty NMBR and the zero TCNT must not appear at all, not
// even as an empty line.
TEST(JobFileRules, WritingLeavesOutAnEmptyNumberAndAZeroCount) {
    SpoolJob j;
    j.guid = "g", j.file = "f.tif", j.pgnm = 1;
    std::string text = FormatJobText(j);
    EXPECT_EQ(text.find("NMBR"), std::string::npos);
    EXPECT_EQ(text.find("TCNT"), std::string::npos);
}

TEST(JobFileRules, JobKeyFromGuidAndNumber) {
    // Worked by hand from the two sine tables: "A" is byte 65.
    // a = rotl1(0 ^ floor(|sin 66| * 2^32)), b = rotl1(0 ^ floor(|sin 321| * 2^32)).
    uint64_t k = ComputeJobKey("A", 0);
    EXPECT_EQ(k, 0x0ee747510d981ce4ull);
    // The number enters by XOR: for "A" with 7, the key is the key for 0 with its three lowest
    // bits flipped.
    EXPECT_EQ(ComputeJobKey("A", 7), k ^ 7u);
    // Equal input gives equal keys. A different number or swapped letters in the GUID must give a
    // different key.
    EXPECT_EQ(ComputeJobKey("guid", 1), ComputeJobKey("guid", 1));
    EXPECT_NE(ComputeJobKey("guid", 1), ComputeJobKey("guid", 2));
    EXPECT_NE(ComputeJobKey("guid", 0), ComputeJobKey("giud", 0));
    // Bytes above 0x7F index the tables by their unsigned value.
    EXPECT_NE(ComputeJobKey("\xC3\xA4", 0), ComputeJobKey("\x43\x24", 0));
}

class MalformedJobFiles : public spooltest::SpoolTest {};

// Each fixture is read two ways, through the list's Scan and directly through ReadJobFile, and
// both must agree with its row.
TEST_F(MalformedJobFiles, EachFileHasItsOutcome) {
    struct Row {
        const char* file;
        JobFileError error;   // kNone: taken into the list
        const char* nmbr;     // for taken files
        const char* logLine;  // a line the reading must log, or empty
    } rows[] = {
        {"crlf.kdj", JobFileError::kNone, "0301234", ""},
        {"lf-only.kdj", JobFileError::kNone, "", ""},
        {"no-guid.kdj", JobFileError::kNoGuid, "", "job file no-guid.kdj ignored: no GUID"},
        {"no-file.kdj", JobFileError::kNoFile, "", "job file no-file.kdj ignored: no FILE"},
        {"empty-file-value.kdj", JobFileError::kNoFile, "", ""},
        {"pages-zero.kdj", JobFileError::kNoPages, "", ""},
        {"pages-missing.kdj", JobFileError::kNoPages, "", ""},
        {"pages-not-a-number.kdj", JobFileError::kNoPages, "", ""},
        {"file-escapes.kdj", JobFileError::kBadFileName, "",
         "job file file-escapes.kdj ignored: FILE is not a plain file name"},
        {"file-dotdot.kdj", JobFileError::kBadFileName, "", ""},
        {"empty.kdj", JobFileError::kNoGuid, "", ""},
        {"binary.kdj", JobFileError::kNoGuid, "", ""},
        {"long-line-smuggle.kdj", JobFileError::kNone, "", ""},
        {"control-chars.kdj", JobFileError::kNone, "030 123", ""},
        {"keys.kdj", JobFileError::kNone, "333", "warning: unknown token nmbr in file keys.kdj"},
        {"cr-only.kdj", JobFileError::kNoFile, "", ""},
        {"huge-numbers.kdj", JobFileError::kNone, "", ""},
        {"utf8-cut.kdj", JobFileError::kNone, "111111111111111111111111111111", ""},
    };
    // The fixtures are copied into the spool folder under their own names before the list is made,
    // so a single Scan sees all of them.
    const std::string fixtures = kd::test::SourcePath("tests/spool/fixtures/jobs");
    for (const Row& r : rows)
        kd::test::WriteFile(Path(r.file), kd::test::ReadFile(fixtures + "/" + r.file));
    kd::spool::JobList list(folder);
    list.Scan();
    for (const Row& r : rows) {
        SpoolJob job;
        bool found = false;
        // The list holds only accepted files. It is searched by file name and the search stops at
        // the first match.
        for (size_t i = 0; i < list.Count() && !found; ++i)
            found = list.Get(i, job) && job.jobFile == r.file;
        // A file is listed exactly when its row expects no error.
        EXPECT_EQ(found, r.error == JobFileError::kNone) << r.file;
        if (found) {
            EXPECT_EQ(job.nmbr, r.nmbr) << r.file;
        }
        if (*r.logLine) {
            EXPECT_TRUE(Logged(r.logLine)) << r.file << "\n" << LogText();
        }
        // ReadJobFile reports through its last argument why a file was refused. Rows with no log
        // line still have their reason checked this way, and accepted rows must report kNone.
        SpoolJob direct;
        kd::spool::FileStamp stamp;
        JobFileError why{};
        kd::spool::ReadJobFile(folder, r.file, direct, stamp, &why);
        EXPECT_EQ(why, r.error) << r.file;
    }
    SpoolJob huge = ReadBack("huge-numbers.kdj");
    EXPECT_EQ(huge.tcnt, 0xFFFFFFFFu);
    EXPECT_EQ(huge.stat, 0xFFFFFFFFu);
    // The unknown key is named with its control characters made visible, never raw.
    EXPECT_EQ(LogText().find('\x1b'), std::string::npos);
    // An invalid file is read once per version: a second scan neither reads nor logs it again.
    std::string before = LogText();
    list.Scan();
    // Nothing has changed in the folder since the first scan, so the log must not gain a single
    // character.
    EXPECT_EQ(LogText(), before);
}
