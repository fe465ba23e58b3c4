// The fax printer as a real printer: a private cupsd in the sandbox, the queue added with the
// install command, documents printed with lp, the jobs collected from the user's spool folder.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>

#include <gtest/gtest.h>

#include "tests/faxprinter/fax_check.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace {

using kd::test::RunResult;
using namespace kd::test::fax;
using namespace std::chrono_literals;

const char* const kQueue = "ZORVClient-Drucker";

class FaxprinterCups : public kd::test::SandboxTest {
  protected:
    void SetUp() override {
        // The backend switches to the printing user, which only a server run as root allows.
        if (geteuid() != 0) GTEST_SKIP() << "a private cupsd with user switching needs root";
        dir_ = sandbox.path("cups");
        socket_ = dir_ + "/cups.sock";
        ASSERT_LT(socket_.size(), 100u) << "socket path too long for a Unix socket: " << socket_;
        for (const char* d : {"conf", "spool/tmp", "cache", "state", "log", "bin/backend", "users"})
            kd::test::WriteFile(dir_ + "/" + d + "/.keep", "");
        // The server's own programs, with a backend folder of ours for the install command.
        for (const char* d : {"cgi-bin", "daemon", "driver", "filter", "monitor", "notifier"})
            ASSERT_EQ(
                symlink((std::string("/usr/lib/cups/") + d).c_str(), (dir_ + "/bin/" + d).c_str()),
                0);
        unlink((dir_ + "/bin/backend/.keep").c_str());

        kd::test::WriteFile(dir_ + "/conf/cupsd.conf",
                            "Listen " + socket_ +
                                "\n"
                                "LogLevel debug\n"
                                "Browsing Off\n"
                                "WebInterface No\n"
                                "DefaultAuthType None\n"
                                "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                "<Policy default>\n  <Limit All>\n    Order deny,allow\n"
                                "  </Limit>\n</Policy>\n");
        kd::test::WriteFile(dir_ + "/conf/cups-files.conf",
                            "ServerRoot " + dir_ + "/conf\n" +        //
                                "RequestRoot " + dir_ + "/spool\n" +  //
                                "TempDir " + dir_ + "/spool/tmp\n" +  //
                                "CacheDir " + dir_ + "/cache\n" +     //
                                "StateDir " + dir_ + "/state\n" +     //
                                "ServerBin " + dir_ + "/bin\n" +      //
                                "ErrorLog " + ErrorLog() + "\n" +     //
                                "AccessLog " + dir_ + "/log/access_log\n" + "PageLog " + dir_ +
                                "/log/page_log\n" +                   //
                                "Printcap " + dir_ + "/printcap\n" +  //
                                "User lp\nGroup lp\nSystemGroup root\nFileDevice No\n"
                                // Where the backend puts each user's jobs.
                                "SetEnv ZORVFAX_SPOOL " +
                                dir_ + "/users/%u/spool\n");
        cupsd_ = std::make_unique<kd::test::ChildProcess>(
            "/usr/sbin/cupsd", std::vector<std::string>{"-f", "-c", dir_ + "/conf/cupsd.conf", "-s",
                                                        dir_ + "/conf/cups-files.conf"});
        ASSERT_TRUE(cupsd_->started());
        bool up = kd::test::WaitFor(
            [&] {
                return kd::test::FileExists(socket_) &&
                       Cups("lpstat", {"-r"}).out.find("scheduler is running") != std::string::npos;
            },
            30s, 100ms);
        ASSERT_TRUE(up) << cupsd_->Stderr() << LogTail();
    }

    void TearDown() override {
        if (cupsd_) cupsd_->Kill(SIGTERM);
    }

    std::string ErrorLog() const { return dir_ + "/log/error_log"; }
    std::string LogTail() const {
        if (!kd::test::FileExists(ErrorLog())) return "(no error_log)";
        std::string log = kd::test::ReadFile(ErrorLog());
        return log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }
    std::string UserSpool(const std::string& user) const {
        return dir_ + "/users/" + user + "/spool";
    }

    RunResult Cups(const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin(), {"-h", socket_});
        std::string path = "/usr/bin/" + program;
        if (!kd::test::FileExists(path)) path = "/usr/sbin/" + program;
        return kd::test::Run(path, args, 60s);
    }

    void Install() {
        RunResult r = kd::test::Run(kd::test::BuildPath("counterparts/faxprinter/zorvfax-install"),
                                    {"--cups-root", dir_ + "/bin", "--server", socket_}, 60s);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err << LogTail();
    }

    // Prints and returns the job id the server gave.
    unsigned Print(const std::string& file, std::vector<std::string> options = {}) {
        options.insert(options.begin(), {"-d", kQueue});
        options.push_back(file);
        RunResult r = Cups("lp", options);
        std::smatch m;
        std::regex id(std::string("request id is ") + kQueue + "-([0-9]+)");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        if (!std::regex_search(r.out, m, id)) {
            ADD_FAILURE() << "no job id in: " << r.out << r.err;
            return 0;
        }
        return static_cast<unsigned>(std::stoul(m[1]));
    }

    // Waits until the server has no job left in the queue.
    bool QueueDrained() {
        return kd::test::WaitFor(
            [&] {
                return Cups("lpstat", {"-o", kQueue}).out.empty();
            },
            60s, 200ms);
    }

    std::string dir_, socket_;
    std::unique_ptr<kd::test::ChildProcess> cupsd_;
};

TEST_F(FaxprinterCups, InstalledQueueTurnsAPrintedPdfIntoAFaxJobOfThePrintingUser) {
    ASSERT_NO_FATAL_FAILURE(Install());
    // What the client's printer detection looks at: the queue, its make and model, its PPD.
    EXPECT_NE(Cups("lpstat", {"-v", kQueue}).out.find("zorvfax:/"), std::string::npos);
    EXPECT_NE(
        Cups("lpoptions", {"-p", kQueue}).out.find("printer-make-and-model=" + std::string(kQueue)),
        std::string::npos);
    EXPECT_NE(
        kd::test::ReadFile(dir_ + "/conf/ppd/" + kQueue + ".ppd").find("*ZORVDriverVersion: \"1\""),
        std::string::npos);
    // Device discovery runs the backend without arguments.
    EXPECT_NE(Cups("lpinfo", {"-v"}).out.find("direct zorvfax:/"), std::string::npos);

    std::string pdf = MakeTwoPagePdf(sandbox.path("tmp/angebot.pdf"));
    unsigned id = Print(pdf, {"-t", "Angebot Mai", "-o", "fax-number='030 1234-5'", "-o",
                              "fax-name='Erika Mustermann'", "-o", "fax-dialog=1"});
    ASSERT_GT(id, 0u);
    std::string spool = UserSpool("root");
    ASSERT_TRUE(kd::test::WaitFor([&] { return ListFolder(spool).size() >= 2; }, 60s, 100ms))
        << LogTail();
    ASSERT_TRUE(QueueDrained()) << LogTail();

    auto names = ListFolder(spool);
    ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
    JobFile job = ParseJobFile(kd::test::ReadFile(spool + "/" + names[0]));
    EXPECT_EQ(job.keys, (std::vector<std::string>{"GUID", "DCNR", "DCNM", "FILE", "NMBR", "NAME",
                                                  "ODLG", "DATE", "PGNM"}));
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
    kd::test::WriteFile(bad, "%PDF-1.4\nkaputt\n");
    unsigned badId = Print(bad);
    ASSERT_TRUE(QueueDrained()) << LogTail();
    EXPECT_TRUE(kd::test::WaitForLine(
        ErrorLog(), "fax job " + std::to_string(badId) + ": Ghostscript produced no pages", 10s))
        << LogTail();
    EXPECT_EQ(ListFolder(UserSpool("root")), std::vector<std::string>{});
    // Only that job was dropped: the printer is still enabled.
    EXPECT_EQ(Cups("lpstat", {"-p", kQueue}).out.find("disabled"), std::string::npos);

    std::string ps = sandbox.path("tmp/brief.ps");
    kd::test::WriteFile(ps, TwoPagePostScript());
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
    kd::test::WriteFile(endless, "%!PS\n{ 1 pop } loop\n");
    unsigned id = Print(endless);
    std::string spool = UserSpool("root");
    // The backend's temporary files show that the rendering runs.
    ASSERT_TRUE(kd::test::WaitFor([&] { return ListFolder(spool).size() >= 2; }, 30s, 50ms))
        << LogTail();
    RunResult r = Cups("cancel", {std::to_string(id)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(QueueDrained()) << LogTail();
    EXPECT_TRUE(kd::test::WaitFor([&] { return ListFolder(spool).empty(); }, 10s))
        << ::testing::PrintToString(ListFolder(spool));
    EXPECT_TRUE(
        kd::test::WaitForLine(ErrorLog(), "fax job " + std::to_string(id) + " cancelled", 10s))
        << LogTail();
}

}  // namespace
