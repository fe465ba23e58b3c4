// The fax printer as a real printer: a private cupsd in the sandbox, the queue added with the
// install command, documents printed with lp, the jobs collected from the user's spool folder.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <utility>

#include <gtest/gtest.h>

#include "tests/faxprinter/fax_check.h"
#include "tests/harness/cupsd.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace {

using kd::test::RunResult;
using namespace kd::test::fax;
using namespace std::chrono_literals;

// The queue name, also expected as the make and model, in the PPD file name and in lp's request
// ids.
const char* const kQueue = "ZORVClient-Drucker";

// Each test gets a private cupsd under the sandbox; tests install the queue, print with CUPS
// clients and read the results from the user's spool folder.
class FaxprinterCups : public kd::test::SandboxTest {
  protected:
    // Skips unless run as root, then starts the server with ZORVFAX_SPOOL set so the backend
    // writes each user's jobs under users/<user>/spool.
    void SetUp() override {
        // The backend switches to the printing user, which only a server run as root allows.
        if (geteuid() != 0) GTEST_SKIP() << "a private cupsd with user switching needs root";
        // Where the backend puts each user's jobs.
        kd::test::WriteFile(cupsd_.dir() + "/users/.keep", "");
        ASSERT_TRUE(cupsd_.Start(
            {.extraFilesConf = "SetEnv ZORVFAX_SPOOL " + cupsd_.dir() + "/users/%u/spool\n"}))
            << cupsd_.error();
    }

    std::string ErrorLog() const { return cupsd_.errorLog(); }
    std::string LogTail() const { return cupsd_.LogTail(); }
    // Builds the same path the SetEnv pattern gives for `user`, with %u replaced by the user name.
    std::string UserSpool(const std::string& user) const {
        return cupsd_.dir() + "/users/" + user + "/spool";
    }

    // Runs a CUPS client program against the private server, so lp, lpstat and the others never
    // reach a system server.
    RunResult Cups(const std::string& program, std::vector<std::string> args) {
        return cupsd_.Client(program, std::move(args));
    }

    // The install tool is pointed at the private server's binary folder and socket, with 60
    // seconds to finish; it asserts, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void Install() {
        RunResult r =
            kd::test::Run(kd::test::BuildPath("faxprinter/zorvfax-install"),
                          {"--cups-root", cupsd_.serverBin(), "--server", cupsd_.socket()}, 60s);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err << LogTail();
    }

    // Prints and returns the job id the server gave.
    unsigned Print(const std::string& file, std::vector<std::string> options = {}) {
        // Builds "lp -d QUEUE [options] FILE": the queue goes first and the document last.
        options.insert(options.begin(), {"-d", kQueue});
        options.push_back(file);
        RunResult r = Cups("lp", options);
        std::smatch m;
        // lp prints "request id is QUEUE-N"; the captured N becomes the returned id.
        std::regex id(std::string("request id is ") + kQueue + "-([0-9]+)");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        if (!std::regex_search(r.out, m, id)) {
            ADD_FAILURE() << "no job id in: " << r.out << r.err;
            // Returns 0 after recording the failure, which callers catch with ASSERT_GT(id, 0).
            return 0;
        }
        return static_cast<unsigned>(std::stoul(m[1]));
    }

    // Waits until the server has no job left in the queue.
    bool QueueDrained() {
        // Polls "lpstat -o QUEUE" every 200 ms for up to 60 seconds; empty output means no job is
        // left.
        return kd::test::WaitFor(
            [&] {
                return Cups("lpstat", {"-o", kQueue}).out.empty();
            },
            60s, 200ms);
    }

    // Built from the sandbox's cups folder; the server itself only starts in SetUp.
    kd::test::PrivateCupsd cupsd_{sandbox.path("cups")};
};

TEST_F(FaxprinterCups, InstalledQueueTurnsAPrintedPdfIntoAFaxJobOfThePrintingUser) {
    // The checks below cover what the client's printer detection reads, and then a full print of a
    // PDF.
    ASSERT_NO_FATAL_FAILURE(Install());
    // What the client's printer detection looks at: the queue, its make and model, its PPD.
    EXPECT_NE(Cups("lpstat", {"-v", kQueue}).out.find("zorvfax:/"), std::string::npos);
    EXPECT_NE(
        Cups("lpoptions", {"-p", kQueue}).out.find("printer-make-and-model=" + std::string(kQueue)),
        std::string::npos);
    EXPECT_NE(kd::test::ReadFile(cupsd_.ppdDir() + "/" + kQueue + ".ppd")
                  .find("*ZORVDriverVersion: \"1\""),
              std::string::npos);
    // Device discovery runs the backend without arguments.
    EXPECT_NE(Cups("lpinfo", {"-v"}).out.find("direct zorvfax:/"), std::string::npos);

    std::string pdf = MakeTwoPagePdf(sandbox.path("tmp/angebot.pdf"));
    // Quoted option values keep their spaces, so the number and name arrive as single values.
    unsigned id = Print(pdf, {"-t", "Angebot Mai", "-o", "fax-number='030 1234-5'", "-o",
                              "fax-name='Erika Mustermann'", "-o", "fax-dialog=1"});
    ASSERT_GT(id, 0u);
    // The test runs as root, so the jobs land in root's spool folder.
    std::string spool = UserSpool("root");
    // First waits for both the job file and the image, then for the queue to drain so the backend
    // has finished writing.
    ASSERT_TRUE(kd::test::WaitFor([&] { return ListFolder(spool).size() >= 2; }, 60s, 100ms))
        << LogTail();
    ASSERT_TRUE(QueueDrained()) << LogTail();

    auto names = ListFolder(spool);
    ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
    // Relies on the sorted order putting the job file first and the image second, which FILE must
    // name.
    JobFile job = ParseJobFile(kd::test::ReadFile(spool + "/" + names[0]));
    EXPECT_EQ(job.keys, (std::vector<std::string>{"GUID", "DCNR", "DCNM", "FILE", "NMBR", "NAME",
                                                  "ODLG", "DATE", "PGNM"}));
    // DCNR carries the job id the print server assigned.
    EXPECT_EQ(job.values["DCNR"], std::to_string(id));
    EXPECT_EQ(job.values["DCNM"], "Angebot Mai");
    EXPECT_EQ(job.values["FILE"], names[1]);
    EXPECT_EQ(job.values["NMBR"], "030 1234-5");
    EXPECT_EQ(job.values["NAME"], "Erika Mustermann");
    EXPECT_EQ(job.values["ODLG"], "1");
    EXPECT_EQ(job.values["PGNM"], "2");
    TiffReport t = TiffInfo(spool + "/" + names[1]);
    EXPECT_EQ(t.pages, 2) << t.text;
    EXPECT_EQ(t.g4Pages, 2) << t.text;
    EXPECT_EQ(t.faxWidthPages, 2) << t.text;

    // The server starts the backend in its own group; the files are the user's all the same.
    passwd* root = getpwnam("root");
    ASSERT_NE(root, nullptr);
    // Both files must belong to the printing user and that user's group, not to the group the
    // server runs the backend in.
    for (const std::string& n : names) {
        struct stat st {};
        ASSERT_EQ(stat((spool + "/" + n).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, root->pw_uid) << n;
        EXPECT_EQ(st.st_gid, root->pw_gid) << n;
    }
}

TEST_F(FaxprinterCups, BrokenDocumentIsCancelledAndTheQueueGoesOnPrinting) {
    ASSERT_NO_FATAL_FAILURE(Install());
    std::string bad = sandbox.path("tmp/kaputt.pdf");
    // A PDF header with no content makes Ghostscript produce no pages.
    kd::test::WriteFile(bad, "%PDF-1.4\nkaputt\n");
    unsigned badId = Print(bad);
    ASSERT_TRUE(QueueDrained()) << LogTail();
    // The error log must name the job id and the reason for dropping it.
    EXPECT_TRUE(kd::test::WaitForLine(
        ErrorLog(), "fax job " + std::to_string(badId) + ": Ghostscript produced no pages", 10s))
        << LogTail();
    // A dropped job leaves no files in the spool folder.
    EXPECT_EQ(ListFolder(UserSpool("root")), std::vector<std::string>{});
    // Only that job was dropped: the printer is still enabled.
    EXPECT_EQ(Cups("lpstat", {"-p", kQueue}).out.find("disabled"), std::string::npos);

    std::string ps = sandbox.path("tmp/brief.ps");
    kd::test::WriteFile(ps, TwoPagePostScript());
    // A second, valid job after the failure shows the queue keeps printing.
    unsigned goodId = Print(ps, {"-o", "fax-number=0301234"});
    std::string spool = UserSpool("root");
    ASSERT_TRUE(kd::test::WaitFor([&] { return ListFolder(spool).size() >= 2; }, 60s, 100ms))
        << LogTail();
    ASSERT_TRUE(QueueDrained()) << LogTail();
    auto names = ListFolder(spool);
    ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
    JobFile job = ParseJobFile(kd::test::ReadFile(spool + "/" + names[0]));
    EXPECT_EQ(job.values["DCNR"], std::to_string(goodId));
    EXPECT_EQ(job.values["NMBR"], "0301234");
    EXPECT_EQ(job.values["PGNM"], "2");
}

TEST_F(FaxprinterCups, CancellingARunningJobStopsItsRenderingAndLeavesNothing) {
    ASSERT_NO_FATAL_FAILURE(Install());
    std::string endless = sandbox.path("tmp/endlos.ps");
    // A PostScript loop that never ends, so the rendering runs until it is stopped.
    kd::test::WriteFile(endless, "%!PS\n{ 1 pop } loop\n");
    unsigned id = Print(endless);
    std::string spool = UserSpool("root");
    // The backend's temporary files show that the rendering runs.
    ASSERT_TRUE(kd::test::WaitFor([&] { return ListFolder(spool).size() >= 2; }, 30s, 50ms))
        << LogTail();
    RunResult r = Cups("cancel", {std::to_string(id)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(QueueDrained()) << LogTail();
    // After the cancel, the temporary files must be removed as well.
    EXPECT_TRUE(kd::test::WaitFor([&] { return ListFolder(spool).empty(); }, 10s))
        << ::testing::PrintToString(ListFolder(spool));
    EXPECT_TRUE(
        kd::test::WaitForLine(ErrorLog(), "fax job " + std::to_string(id) + " cancelled", 10s))
        << LogTail();
}

}  // namespace
