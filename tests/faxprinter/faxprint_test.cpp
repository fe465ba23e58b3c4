// faxprint run as a program on real documents: Ghostscript renders, tiffinfo judges the image.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <regex>

#include <gtest/gtest.h>

#include "common/cpp/timetext.h"
#include "common/fax/job_file.h"
#include "tests/faxprinter/fax_check.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace {

using kd::test::RunResult;
using namespace kd::test::fax;

// Runs the built faxprint program; jobs are checked through ListFolder and the fax_check helpers.
class FaxprinterFaxprint : public kd::test::SandboxTest {
  protected:
    // Where faxprint writes jobs in the tests that give no --spool; the failure tests check that
    // it stays empty.
    std::string Spool() const { return sandbox.dataHome() + "/KELDORA/spool"; }

    // Each run gets 60 seconds and, when given, extra environment variables.
    RunResult Faxprint(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env = {}) {
        return kd::test::Run(kd::test::BuildPath("faxprinter/faxprint"), args,
                             std::chrono::seconds(60), env);
    }

    // The folder holds exactly one job: its job file and the image it names.
    void ExpectOneJob(const std::string& dir, JobFile& job, std::string& image) {
        auto names = ListFolder(dir);
        ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
        // Sorted names put the .kdj job file before the .tif image.
        ASSERT_TRUE(names[0].ends_with(".kdj")) << names[0];
        ASSERT_TRUE(names[1].ends_with(".tif")) << names[1];
        job = ParseJobFile(kd::test::ReadFile(dir + "/" + names[0]));
        EXPECT_TRUE(job.crlf);
        EXPECT_EQ(job.values["FILE"], names[1]);
        // The image name must be at most 31 characters.
        EXPECT_LE(names[1].size(), 31u);
        // The GUID must be a lowercase random UUID: the third group starts with 4 and the fourth
        // with 8, 9, a or b.
        EXPECT_TRUE(std::regex_match(
            job.values["GUID"], std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                           "[0-9a-f]{12}")))
            << job.values["GUID"];
        // DATE must be within two minutes of now; a missing or non-numeric value makes stol throw,
        // which gtest reports as a failure.
        long date = std::stol(job.values["DATE"]);
        EXPECT_LE(std::labs(date - static_cast<long>(time(nullptr))), 120);
        image = dir + "/" + names[1];
    }
};

TEST_F(FaxprinterFaxprint, PdfBecomesFaxImageAndJobFileInTheUsersSpoolFolder) {
    std::string pdf = MakeTwoPagePdf(sandbox.path("tmp/angebot.pdf"));
    // The number keeps its plus sign, spaces and parentheses as given.
    RunResult r = Faxprint({"--number", "+49 (30) 1234-5", "--name", "Erika Mustermann", "--dialog",
                            "1", "--title", "Angebot Mai", pdf});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("pages: 2"), std::string::npos) << r.out;

    JobFile job;
    std::string image;
    ASSERT_NO_FATAL_FAILURE(ExpectOneJob(Spool(), job, image));
    EXPECT_EQ(job.keys, (std::vector<std::string>{"GUID", "DCNR", "DCNM", "FILE", "NMBR", "NAME",
                                                  "ODLG", "DATE", "PGNM"}));
    // Without a job number from a print server, the job number written here is 1.
    EXPECT_EQ(job.values["DCNR"], "1");
    EXPECT_EQ(job.values["DCNM"], "Angebot Mai");
    EXPECT_EQ(job.values["NMBR"], "+49 (30) 1234-5");
    EXPECT_EQ(job.values["NAME"], "Erika Mustermann");
    EXPECT_EQ(job.values["ODLG"], "1");
    EXPECT_EQ(job.values["PGNM"], "2");

    TiffReport t = TiffInfo(image);
    EXPECT_EQ(t.pages, 2) << t.text;
    EXPECT_EQ(t.g4Pages, 2) << t.text;
    EXPECT_EQ(t.faxWidthPages, 2) << t.text;
    // Fine resolution means 204 by 196 pixels per inch on every page.
    EXPECT_EQ(t.fineResPages, 2) << t.text;
    // The black box of page 1 sits in its top-left quarter, right way up; page 2 has none.
    EXPECT_TRUE(PixelIsBlack(image, 0, 400, 500));
    EXPECT_FALSE(PixelIsBlack(image, 0, 1300, 1800));
    EXPECT_FALSE(PixelIsBlack(image, 1, 400, 500));
}

TEST_F(FaxprinterFaxprint, EachKindOfDocumentGivesAFaxImageWithItsPages) {
    // These arguments render straight to fax geometry, 1728 by 2292 pixels at 204 by 196 dpi, so
    // that case expects faxprint to pass the file through unchanged.
    const std::vector<std::string> faxArgs = {"-r204x196", "-dDEVICEWIDTH=1728",
                                              "-dDEVICEHEIGHT=2292", "-dFIXEDMEDIA", "-dFitPage"};
    struct Case {
        const char* name;
        std::string device;  // empty: the PostScript text itself
        std::vector<std::string> args;
        bool passedThrough;
    };
    const Case cases[] = {
        {"PostScript", "", {}, false},
        {"colour TIFF at 100 dpi", "tiff24nc", {"-r100"}, false},
        {"G4 TIFF at 200 dpi", "tiffg4", {"-r200"}, false},
        {"fax TIFF", "tiffg4", faxArgs, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own spool folder through --spool, so it never sees another case's
        // files.
        std::string spool = sandbox.path("spool" + std::to_string(++n));
        // Inputs use the .ps or .tif extension that matches what they contain.
        std::string doc =
            sandbox.path("tmp/doc" + std::to_string(n) + (c.device.empty() ? ".ps" : ".tif"));
        if (c.device.empty())
            kd::test::WriteFile(doc, TwoPagePostScript());
        else
            Render(TwoPagePostScript(), c.device, c.args, doc);

        RunResult r = Faxprint({"--spool", spool, doc});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        JobFile job;
        std::string image;
        ASSERT_NO_FATAL_FAILURE(ExpectOneJob(spool, job, image));
        // Nothing was given but the document: only the keys every job has.
        EXPECT_EQ(job.keys,
                  (std::vector<std::string>{"GUID", "DCNR", "DCNM", "FILE", "DATE", "PGNM"}));
        // With no title given, DCNM is the document's file name without its folder.
        EXPECT_EQ(job.values["DCNM"], doc.substr(doc.rfind('/') + 1));
        EXPECT_EQ(job.values["PGNM"], "2");
        TiffReport t = TiffInfo(image);
        EXPECT_EQ(t.pages, 2) << t.text;
        EXPECT_EQ(t.g4Pages, 2) << t.text;
        EXPECT_EQ(t.faxWidthPages, 2) << t.text;
        EXPECT_EQ(t.fineResPages, 2) << t.text;
        // Only the case already in fax form may come out byte for byte the same; every other input
        // must be converted.
        EXPECT_EQ(kd::test::ReadFile(image) == kd::test::ReadFile(doc), c.passedThrough);
        // The box on page 1 must stay in the top-left quarter whatever the input kind.
        EXPECT_TRUE(PixelIsBlack(image, 0, 400, 500));
        EXPECT_FALSE(PixelIsBlack(image, 0, 1300, 1800));
    }
}

TEST_F(FaxprinterFaxprint, BrokenDocumentsFailClearlyAndLeaveNothing) {
    std::string fax = sandbox.path("tmp/fax.tif");
    Render(TwoPagePostScript(), "tiffg4", {"-r204x196"}, fax);
    std::string cutTiff = kd::test::ReadFile(fax);
    // Keeping only the first half of a valid fax TIFF breaks its page list.
    cutTiff.resize(cutTiff.size() / 2);
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
    };
    // Each broken input comes with the text expected in stderr; all of them must exit 1.
    const Case cases[] = {
        {"empty", "", "the document is empty"},
        {"plain text", "Hallo Welt\n", "the document is neither PDF, PostScript nor TIFF"},
        {"PDF header only", "%PDF-1.4\nkaputt\n", "Ghostscript produced no pages"},
        {"PostScript error", "%!PS\n/nirgendwo load\n", "Ghostscript failed with exit code 1"},
        {"TIFF cut in half", cutTiff, "cannot convert the TIFF: damaged page list"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string doc = sandbox.path("tmp/broken" + std::to_string(++n));
        kd::test::WriteFile(doc, c.bytes);
        // Although a number is given, no case may leave a job file or image in the spool folder.
        RunResult r = Faxprint({"--number", "123", doc});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("faxprint: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(ListFolder(Spool()), std::vector<std::string>{});
    }
}

TEST_F(FaxprinterFaxprint, EndlessPostScriptIsStoppedAtTheTimeLimit) {
    std::string doc = sandbox.path("tmp/loop.ps");
    kd::test::WriteFile(doc, "%!PS\n{ 1 pop } loop\n");
    // faxprint stops Ghostscript after 2 seconds itself; timedOut false shows the harness's 60
    // second limit was not needed.
    RunResult r = Faxprint({"--timeout", "2", doc});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("Ghostscript did not finish within 2 seconds"), std::string::npos)
        << r.err;
    EXPECT_EQ(ListFolder(Spool()), std::vector<std::string>{});
}

TEST_F(FaxprinterFaxprint, BadCommandLinesAreRefused) {
    // Command line errors exit 2, apart from document errors, which exit 1.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "no document given"},
        {{"--dialog", "3", "x.pdf"}, "--dialog takes 0, 1 or 2"},
        {{"--fax", "x.pdf"}, "unknown option --fax"},
        {{"a.pdf", "b.pdf"}, "only one document at a time"},
    };
    for (const auto& [args, message] : cases) {
        RunResult r = Faxprint(args);
        EXPECT_EQ(r.exitCode, 2) << message;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
}

TEST_F(FaxprinterFaxprint, WritesAsTheNamedUserIntoTheirOwnFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    // The user must be able to reach its folder inside the sandbox.
    ASSERT_EQ(chmod(sandbox.root().c_str(), 0711), 0);
    passwd* account = getpwnam("nobody");
    ASSERT_NE(account, nullptr);
    const uid_t nobody = account->pw_uid;
    const gid_t nobodyGroup = account->pw_gid;
    std::string home = sandbox.path("users/nobody");
    kd::test::WriteFile(home + "/.keep", "");
    // The user's home is handed to nobody so the spool folder can be created there after the
    // switch.
    ASSERT_EQ(chown(home.c_str(), nobody, nobodyGroup), 0);
    // Readable by root only: the document is opened before the switch.
    std::string pdf = MakeTwoPagePdf(sandbox.path("tmp/privat.pdf"));
    // Only root can read the document, so the run succeeds only if faxprint opens it before
    // switching users.
    ASSERT_EQ(chmod(pdf.c_str(), 0600), 0);

    RunResult r =
        Faxprint({"--user", "nobody", pdf}, {{"ZORVFAX_SPOOL", sandbox.path("users/%u/spool")}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string spool = home + "/spool";
    JobFile job;
    std::string image;
    ASSERT_NO_FATAL_FAILURE(ExpectOneJob(spool, job, image));
    // Checks the spool folder, the image and the job file, which is first in sorted order.
    for (const std::string& p : {spool, image, spool + "/" + ListFolder(spool)[0]}) {
        struct stat st {};
        ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_uid, nobody) << p;
        EXPECT_EQ(st.st_gid, nobodyGroup) << p;
        // No group or other permission bits may be set on any of them.
        EXPECT_EQ(st.st_mode & 077, 0u) << p;
    }
    EXPECT_EQ(TiffInfo(image).g4Pages, 2);
}

TEST(FaxprinterJobFile, OutsideTextIsMadeSafeForOneLine) {
    struct Case {
        const char* name;
        std::string in;
        size_t max;
        std::string out;
    };
    const std::string ae = "\xc3\xa4";  // a-umlaut, two bytes
    std::string umlauts;
    for (int i = 0; i < 100; ++i) umlauts += ae;
    // Each CR and LF becomes a blank, so CR LF leaves two; blanks and tabs at the ends are trimmed
    // and an all-blank text becomes empty. Cutting 100 umlauts (200 bytes) to 127 bytes would
    // split a character, so 126 bytes remain; each invalid byte becomes '?'.
    const Case cases[] = {
        {"line breaks", "Bericht\r\nNMBR: 999", 259, "Bericht  NMBR: 999"},
        {"blanks and tabs at the ends", " \t Angebot\t ", 259, "Angebot"},
        {"only blanks", "   ", 31, ""},
        {"cut to the field", std::string(200, 'x'), 127, std::string(127, 'x')},
        {"cut between characters", umlauts, 127, umlauts.substr(0, 126)},
        {"broken UTF-8", "M\xfcller \xe2\x82", 259, "M?ller ??"},
        {"overlong form",
         "a\xc0\xaf"
         "b",
         259, "a??b"},
    };
    // max is a limit in bytes, as the 127-byte cases show.
    for (const Case& c : cases) EXPECT_EQ(kd::fax::CleanJobText(c.in, c.max), c.out) << c.name;
}

TEST(FaxprinterJobFile, KeysFollowTheClientsOrderAndLinesFitItsReader) {
    kd::fax::JobFields f;
    f.guid = NewGuidText();
    f.dcnr = 7;
    // 300 characters are cut to 253, so "DCNM: " and the value make the 259 characters of a line.
    f.dcnm = std::string(300, 'd');
    f.file = "fx_1.tif";
    // A blank number cleans to empty, so NMBR is left out of the keys entirely.
    f.nmbr = "   ";
    // The newline becomes one blank, so the value cannot start a line of its own with a new key.
    f.name = "Bericht\nNMBR: 999";
    f.odlg = 0;
    // Marked as chosen, ODLG is written even though its value is 0.
    f.odlgChosen = true;
    f.date = 1700000000;
    f.pgnm = 3;
    // The output is parsed back with the independent ParseJobFile rather than the printer's own
    // reader.
    JobFile j = ParseJobFile(kd::fax::FormatJobText(f));
    EXPECT_TRUE(j.crlf);
    EXPECT_EQ(j.keys, (std::vector<std::string>{"GUID", "DCNR", "DCNM", "FILE", "NAME", "ODLG",
                                                "DATE", "PGNM"}));
    EXPECT_EQ(j.values["DCNM"].size(), 253u);  // with "DCNM: " the 259 characters of a line
    EXPECT_EQ(j.values["NAME"], "Bericht NMBR: 999");
    EXPECT_EQ(j.values["ODLG"], "0");  // chosen, so written even as 0
    EXPECT_EQ(j.values["DCNR"], "7");
    // Each call must give a new GUID.
    EXPECT_NE(NewGuidText(), f.guid);
}

}  // namespace

namespace {

// The backend run by hand the way the print server runs it, without a server.
class FaxprinterBackend : public kd::test::SandboxTest {
  protected:
    // Runs the backend with the spool pattern set as the print server sets it, with `input` as
    // standard input when given.
    RunResult Backend(const std::vector<std::string>& args, const std::string* input = nullptr) {
        return kd::test::Run(kd::test::BuildPath("faxprinter/zorvfax"), args,
                             std::chrono::seconds(60),
                             {{"ZORVFAX_SPOOL", sandbox.path("users/%u/spool")}}, input);
    }
    // The effective user's name; jobs from this user land in users/<name>/spool.
    static std::string Me() { return getpwuid(geteuid())->pw_name; }
};

TEST_F(FaxprinterBackend, ReadsTheJobFromStandardInputWithItsOptions) {
    std::string pdf = kd::test::ReadFile(MakeTwoPagePdf(sandbox.path("tmp/a.pdf")));
    // Arguments in the order the server passes them: job id, user, title, copies and options. The
    // options include an escaped blank, a quoted value and options the fax does not use.
    RunResult r = Backend({"42", Me(), "Rechnung 7", "1",
                           "fax-number=0301234 fax-name=Hans\\ Meier fax-dialog=2 "
                           "job-uuid=urn:uuid:1 fax-extra='a b'"},
                          &pdf);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The "ATTR:" line on stderr reports the completed page count back to the server.
    EXPECT_NE(r.err.find("ATTR: job-impressions-completed=2"), std::string::npos) << r.err;
    std::string spool = sandbox.path("users/" + Me() + "/spool");
    auto names = ListFolder(spool);
    ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
    JobFile job = ParseJobFile(kd::test::ReadFile(spool + "/" + names[0]));
    EXPECT_EQ(job.values["DCNR"], "42");
    EXPECT_EQ(job.values["DCNM"], "Rechnung 7");
    EXPECT_EQ(job.values["NMBR"], "0301234");
    EXPECT_EQ(job.values["NAME"], "Hans Meier");
    EXPECT_EQ(job.values["ODLG"], "2");
    EXPECT_EQ(job.values["PGNM"], "2");
}

TEST_F(FaxprinterBackend, AnswersTheServerWithItsExitCodes) {
    std::string junk = "kein Dokument\n";
    // Without arguments: the device line for discovery.
    RunResult r = Backend({});
    EXPECT_EQ(r.exitCode, 0);
    // The device line must begin at the start of stdout.
    EXPECT_EQ(r.out.rfind("direct zorvfax:/ \"ZORVClient-Drucker\"", 0), 0u) << r.out;
    // 5 cancels this job only, 1 leaves it to the queue's error policy.
    r = Backend({"1", "kein-solcher-benutzer", "t", "1", ""}, &junk);
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_NE(r.err.find("ERROR: unknown user kein-solcher-benutzer"), std::string::npos) << r.err;
    // A real user with a document that is neither PDF, PostScript nor TIFF also exits 5 and leaves
    // nothing in the spool folder.
    r = Backend({"2", Me(), "t", "1", ""}, &junk);
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_NE(r.err.find("ERROR: fax job 2: the document is neither"), std::string::npos) << r.err;
    EXPECT_EQ(ListFolder(sandbox.path("users/" + Me() + "/spool")), std::vector<std::string>{});
    // Two arguments match neither the discovery call nor a job call, so the backend exits 1.
    r = Backend({"1", "2"});
    EXPECT_EQ(r.exitCode, 1);
}

}  // namespace
