// keldora-faxd with its client library and the faxbridge provider, as real processes: what a
// submission takes, who may list the queue, who may register providers, and a job that no client
// picks up.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/bridge/bridge_block.h"
#include "platform/faxservice/fax_paths.h"
#include "platform/registry/registry.h"
#include "platform/system/folders.h"
#include "tests/faxservice/faxd_fixture.h"

namespace {

using namespace std::chrono_literals;
using faxtest::Api;

const std::string kTiff = faxtest::MinimalTiff();

std::string Tool() {
    return kd::test::BuildPath("tests/faxservice/fax_client_tool");
}

// The tool as another user (uid and gid 65534), with the library on its path.
kd::test::RunResult AsNobody(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", Tool()};
    all.insert(all.end(), args.begin(), args.end());
    return kd::test::Run("/usr/bin/setpriv", all, 30s,
                         {{"LD_LIBRARY_PATH", faxtest::ClientLibraryFolder()}});
}

std::string Host() {
    char host[HOST_NAME_MAX + 1] = {};
    gethostname(host, sizeof host - 1);
    return host;
}

int FilesIn(const std::string& folder) {
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return 0;
    int n = 0;
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// A file of /proc; empty once the process is gone.
std::string ProcFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The processes whose parent is `parent`, with their command names.
std::vector<std::pair<pid_t, std::string>> ChildrenOf(pid_t parent) {
    std::vector<std::pair<pid_t, std::string>> found;
    DIR* d = opendir("/proc");
    if (d == nullptr) return found;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
        const std::string stat = ProcFile("/proc/" + std::string(e->d_name) + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent)
            found.emplace_back(static_cast<pid_t>(pid),
                               stat.substr(stat.find('(') + 1, close - stat.find('(') - 1));
    }
    closedir(d);
    return found;
}

// The value of a "Name:\tvalue" line of /proc/PID/status.
std::string StatusLine(pid_t pid, const std::string& name) {
    std::istringstream in(ProcFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + ":", 0) == 0) {
            std::string v = line.substr(name.size() + 1);
            v.erase(0, v.find_first_not_of(" \t"));
            return v;
        }
    return "<none>";
}

class FaxServiceTest : public kd::test::SandboxTest {
  protected:
    void TearDown() override { RemoveBridgeObjects(); }
    std::string Write(const std::string& name, const std::string& bytes) {
        std::string path = sandbox.path("tmp/" + name);
        kd::test::WriteFile(path, bytes);
        return path;
    }
};

TEST_F(FaxServiceTest, WithoutTheServiceTheConnectionFails) {
    HANDLE fax = nullptr;
    EXPECT_FALSE(Api().connect(nullptr, &fax));
    EXPECT_EQ(errno, FAX_ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_FALSE(Api().connect("fax.example.com", &fax));  // no remote service
}

// What a submission takes: fax images as they are, PDF and PostScript rendered; every other type
// is invalid data. No provider is registered, so the jobs wait in the queue.
TEST_F(FaxServiceTest, DocumentTypes) {
    faxtest::FaxService service;
    ASSERT_TRUE(service.ok()) << service.Log();
    const std::string fifo = sandbox.path("tmp/pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Row {
        const char* name;
        std::string bytes;
        int error;  // 0: queued
    };
    const Row rows[] = {
        {"fax.tif", kTiff, 0},
        // The magic bytes of a fax image before junk: its pages are read before it is queued.
        {"junk.tif", std::string("II*\0\x08\0\0\0", 8) + std::string(65536, '\x5A'),
         FAX_ERROR_INVALID_DATA},
        {"cut.tif", kTiff.substr(0, kTiff.size() - 12), FAX_ERROR_INVALID_DATA},
        {"motorola.tif", std::string("MM\0*\0\0\0\x08", 8) + std::string(4096, '\xFF'),
         FAX_ERROR_INVALID_DATA},
        {"report.pdf", faxtest::MinimalPdf(2), 0},
        {"letter.ps",
         "%!PS\n/Helvetica findfont 24 scalefont setfont 72 700 moveto (Hallo) show "
         "showpage\n",
         0},
        {"notes.txt", "just some text\n", FAX_ERROR_INVALID_DATA},
        {"empty.pdf", "", FAX_ERROR_INVALID_DATA},
        {"broken.pdf", "%PDF-1.4\nthis is no PDF at all\n", FAX_ERROR_INVALID_DATA},
        {"picture.png", "\x89PNG\r\n\x1a\n", FAX_ERROR_INVALID_DATA},
    };
    int queued = 0;
    for (const Row& row : rows) {
        const std::string path = Write(row.name, row.bytes);
        errno = 0;
        const uint32_t id = faxtest::Submit(path, "0301234");
        if (row.error == 0) {
            EXPECT_NE(id, 0u) << row.name << ": " << strerror(errno) << "\n" << service.Log();
            queued += id != 0;
        } else {
            EXPECT_EQ(id, 0u) << row.name;
            EXPECT_EQ(errno, row.error) << row.name << ": " << strerror(errno);
        }
    }
    // Not a regular file, or missing: refused before anything is read.
    EXPECT_EQ(faxtest::Submit(fifo, "0301234"), 0u);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(faxtest::Submit(sandbox.path("tmp/missing.pdf"), "0301234"), 0u);
    EXPECT_EQ(errno, ENOENT);
    // A control character never reaches the queue.
    EXPECT_EQ(faxtest::Submit(Write("ok.tif", kTiff), "030\n1234"), 0u);
    EXPECT_EQ(errno, EINVAL);

    std::vector<faxtest::QueuedJob> jobs;
    ASSERT_TRUE(faxtest::ListQueue(&jobs));
    ASSERT_EQ(static_cast<int>(jobs.size()), queued);
    for (const auto& j : jobs) {
        EXPECT_EQ(j.user, Host() + "\\root");
        EXPECT_EQ(j.to, "0301234");
        EXPECT_EQ(j.queueStatus, JS_PENDING);
        EXPECT_EQ(j.status, 0u);
    }
    EXPECT_NE(service.Log().find("PDF document <report.pdf>"), std::string::npos) << service.Log();
    EXPECT_NE(service.Log().find("no fax device registered, queued jobs wait"), std::string::npos);
    // The images are kept for their submitter alone.
    const std::string queue = kd::fax::QueueFolder();
    struct stat st {};
    ASSERT_EQ(stat(queue.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(FilesIn(queue), queued);
    // The folders above it stay open: users' clients pass through them to the spool folder.
    for (const std::string& above : {kd::sys::MachinePath("/var"), kd::sys::MachineDataDir()}) {
        ASSERT_EQ(stat(above.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u) << above;
    }
}

TEST_F(FaxServiceTest, RegisteringAProviderNeedsRoot) {
    if (!kd::test::ReachableByOthers(kd::test::BuildPath("")))
        GTEST_SKIP() << "the build folder " << kd::test::BuildPath("")
                     << " is not reachable by other users (a private home folder on the way); "
                        "this test runs the build's programs as a second user";

    const std::string image = faxtest::FaxBridgePath();
    auto nobody = AsNobody({"register", "{AAAA}", image});
    EXPECT_EQ(nobody.exitCode, EACCES) << nobody.out << nobody.err;
    ASSERT_TRUE(faxtest::RegisterFaxBridge());
    kd::reg::Value v;
    const std::string key =
        std::string(FAX_DEVICE_PROVIDERS_KEY) + "\\{3F74CF44-3122-49f0-A9BF-B37D9003EAD0}";
    ASSERT_TRUE(kd::reg::GetValue(kd::reg::Root::LocalMachine, key, "ImageName", v));
    EXPECT_EQ(v.data, image);
    ASSERT_TRUE(kd::reg::GetValue(kd::reg::Root::LocalMachine, key, "FriendlyName", v));
    EXPECT_EQ(v.data, "ZORV Network Fax");
    nobody = AsNobody({"unregister", "{3F74CF44-3122-49f0-A9BF-B37D9003EAD0}"});
    EXPECT_EQ(nobody.exitCode, EACCES);
    EXPECT_TRUE(kd::reg::KeyExists(kd::reg::Root::LocalMachine, key));
    EXPECT_TRUE(Api().unregisterProvider(faxtest::kFaxBridgeGuid));
    EXPECT_FALSE(kd::reg::KeyExists(kd::reg::Root::LocalMachine, key));
    // A library that is not there, or a relative path, is not registered.
    EXPECT_FALSE(Api().registerProvider(u"{B}", u"x", u"/nonexistent/faxbridge.so", u""));
    EXPECT_FALSE(Api().registerProvider(u"{B}", u"x", u"faxbridge.so", u""));
}

// Every user's jobs are listed with their submitter; which users may list the queue is the
// service's setting.
TEST_F(FaxServiceTest, WhoMayListTheQueue) {
    if (!kd::test::ReachableByOthers(kd::test::BuildPath("")))
        GTEST_SKIP() << "the build folder " << kd::test::BuildPath("")
                     << " is not reachable by other users (a private home folder on the way); "
                        "this test runs the build's programs as a second user";

    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    faxtest::FaxService service;
    ASSERT_TRUE(service.ok()) << service.Log();
    ASSERT_NE(faxtest::Submit(Write("a.tif", kTiff), "0301234"), 0u);
    // The other user reaches the machine's socket and a document of its own through the sandbox.
    ASSERT_EQ(chmod(sandbox.root().c_str(), 0711), 0);
    ASSERT_EQ(chmod(sandbox.path("tmp").c_str(), 0711), 0);
    const std::string theirs = Write("b.tif", kTiff);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    auto submitted = AsNobody({"submit", theirs, "0409999"});
    ASSERT_EQ(submitted.exitCode, 0) << submitted.out << submitted.err << service.Log();
    // Its image belongs to its submitter, so the provider can hand it to that user alone.
    struct stat st {};
    ASSERT_EQ(stat((kd::fax::QueueFolder() + "/2.tif").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto all = AsNobody({"enum"});
    EXPECT_EQ(all.exitCode, 0) << all.out;
    EXPECT_NE(all.out.find("2 jobs"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("user=<" + Host() + "\\root> to=<0301234>"), std::string::npos)
        << all.out;
    EXPECT_NE(all.out.find("user=<" + Host() + "\\nobody> to=<0409999>"), std::string::npos)
        << all.out;

    for (const char* readers : {"root", "@root", "someone, else"}) {
        ASSERT_TRUE(kd::reg::SetValue(kd::reg::Root::LocalMachine, "SOFTWARE\\Microsoft\\Fax",
                                      kd::reg::StringValue("QueueReaders", readers)));
        auto denied = AsNobody({"enum"});
        EXPECT_EQ(denied.exitCode, EACCES) << readers << ": " << denied.out;
        std::vector<faxtest::QueuedJob> jobs;
        EXPECT_TRUE(faxtest::ListQueue(&jobs)) << readers;  // root always may
    }
    for (const char* readers : {"nobody", "root nobody", "*", "65534", ""}) {
        ASSERT_TRUE(kd::reg::SetValue(kd::reg::Root::LocalMachine, "SOFTWARE\\Microsoft\\Fax",
                                      kd::reg::StringValue("QueueReaders", readers)));
        auto allowed = AsNobody({"enum"});
        EXPECT_EQ(allowed.exitCode, 0) << readers << ": " << allowed.out;
    }
}

// No client takes the fax: the provider ends each try with the line unavailable, the service
// tries again after its pause, and in the end the job is listed as out of retries. No spool copy
// is left.
TEST_F(FaxServiceTest, AJobNobodyPicksUpIsRetriedAndEnds) {
    ASSERT_TRUE(faxtest::RegisterFaxBridge());
    faxtest::FaxService service(
        {{"KELDORA_TEST_FAXBRIDGE_PICKUP_MS", "500"}, {"KELDORA_TEST_FAXD_RETRY_MS", "300"}});
    ASSERT_TRUE(service.ok()) << service.Log();
    const uint32_t id = faxtest::Submit(Write("doc.tif", kTiff), "0301234");
    ASSERT_NE(id, 0u) << service.Log();
    // While the provider waits for a client, the job is in progress at the device.
    std::vector<faxtest::QueuedJob> jobs;
    ASSERT_TRUE(kd::test::WaitFor(
        [&] {
            return faxtest::ListQueue(&jobs) && jobs.size() == 1 &&
                   jobs[0].status == FPS_INITIALIZING;
        },
        10s))
        << service.Log();
    EXPECT_EQ(jobs[0].queueStatus, JS_INPROGRESS);
    const std::string j = "job " + std::to_string(id);
    ASSERT_TRUE(service.WaitForLog(j + " failed with FS_LINE_UNAVAILABLE after 3 tries", 20s))
        << service.Log();
    const std::string log = service.Log();
    EXPECT_NE(log.find(j + ": try 1 ended with FS_LINE_UNAVAILABLE, next try in 300 ms"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(j + ": try 2 ended with FS_LINE_UNAVAILABLE"), std::string::npos) << log;
    EXPECT_NE(log.find("provider <{3F74CF44-3122-49f0-A9BF-B37D9003EAD0}> (ZORV Network Fax) "
                       "loaded from " +
                       faxtest::FaxBridgePath() + ": 1 device(s) <ZORVNetFax>"),
              std::string::npos)
        << log;
    ASSERT_TRUE(faxtest::ListQueue(&jobs));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].queueStatus, JS_RETRIES_EXCEEDED);
    EXPECT_EQ(jobs[0].status, FPS_UNAVAILABLE);
    EXPECT_EQ(FilesIn(kd::fax::FaxSpoolFolder()), 0);
    EXPECT_EQ(FilesIn(kd::fax::QueueFolder()), 0);
    // The provider's own log.
    const std::string bridgeLog =
        kd::sys::JoinPath(kd::sys::MachineDataDir(), "KELDORA/log/faxbridge.log");
    ASSERT_TRUE(kd::test::FileExists(bridgeLog));
    EXPECT_NE(kd::test::ReadFile(bridgeLog).find("no client picked the fax up"), std::string::npos);
}

// A document is read by its submitter's own rights: the renderer of a uid-65534 submission
// runs as that user, without capabilities or a way to gain them, in a clean environment and
// within limits. A user gets two renders at once, no more, and a render ends with the
// connection of its submitter.
TEST_F(FaxServiceTest, RendersRunAsTheSubmitterWithinLimitsAndEndWithIt) {
    if (!kd::test::ReachableByOthers(kd::test::BuildPath("")))
        GTEST_SKIP() << "the build folder " << kd::test::BuildPath("")
                     << " is not reachable by other users (a private home folder on the way); "
                        "this test runs the build's programs as a second user";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    faxtest::FaxService service;
    ASSERT_TRUE(service.ok()) << service.Log();
    ASSERT_EQ(chmod(sandbox.root().c_str(), 0711), 0);
    ASSERT_EQ(chmod(sandbox.path("tmp").c_str(), 0711), 0);
    const std::string spin = Write("spin.ps", "%!PS\n{} loop\n");
    ASSERT_EQ(chown(spin.c_str(), 65534, 65534), 0);

    std::vector<std::unique_ptr<kd::test::ChildProcess>> submitters;
    for (int i = 0; i < 2; ++i)
        submitters.push_back(std::make_unique<kd::test::ChildProcess>(
            "/usr/bin/setpriv",
            std::vector<std::string>{"--reuid=65534", "--regid=65534", "--clear-groups", Tool(),
                                     "submit", spin, "0301234"},
            std::map<std::string, std::string>{
                {"LD_LIBRARY_PATH", faxtest::ClientLibraryFolder()}}));
    const pid_t faxd = service.process().pid();
    std::vector<std::pair<pid_t, std::string>> readers;
    ASSERT_TRUE(kd::test::WaitFor(
        [&] {
            // Named gs once exec'd, which is after the identity changed.
            readers = ChildrenOf(faxd);
            return readers.size() == 2 && readers[0].second == "gs" && readers[1].second == "gs";
        },
        20s))
        << readers.size() << " renders\n"
        << service.Log();
    for (const auto& [pid, name] : readers) {
        EXPECT_EQ(StatusLine(pid, "Uid"), "65534\t65534\t65534\t65534") << pid;
        EXPECT_EQ(StatusLine(pid, "Gid"), "65534\t65534\t65534\t65534") << pid;
        EXPECT_EQ(StatusLine(pid, "CapPrm"), "0000000000000000") << pid;
        EXPECT_EQ(StatusLine(pid, "CapEff"), "0000000000000000") << pid;
        EXPECT_EQ(StatusLine(pid, "NoNewPrivs"), "1") << pid;
        const std::string limits = ProcFile("/proc/" + std::to_string(pid) + "/limits");
        EXPECT_NE(limits.find("Max address space         1073741824           1073741824"),
                  std::string::npos)
            << limits;
        EXPECT_NE(limits.find("Max cpu time              120                  121"),
                  std::string::npos)
            << limits;
        EXPECT_NE(limits.find("Max file size             268435456"), std::string::npos) << limits;
        // Nothing of the service's environment (the sandbox's machine root among it).
        std::string env = ProcFile("/proc/" + std::to_string(pid) + "/environ");
        EXPECT_EQ(env.find("KELDORA_"), std::string::npos) << env;
        EXPECT_NE(env.find("PATH=/usr/bin:/bin"), std::string::npos) << env;
    }

    // A third render of the same user is refused at once; another user's document still goes.
    auto third = AsNobody({"submit", spin, "0301234"});
    EXPECT_EQ(third.exitCode, EBUSY) << third.out << third.err << service.Log();
    EXPECT_NE(faxtest::Submit(Write("root.pdf", faxtest::MinimalPdf(1)), "0301234"), 0u)
        << service.Log();

    // The submitters go away: their renders end with them, not after the time limit.
    for (auto& s : submitters) s->Kill(9);
    EXPECT_TRUE(kd::test::WaitFor([&] { return ChildrenOf(faxd).empty(); }, 10s)) << service.Log();
    EXPECT_TRUE(service.WaitForLog("the submitter went away", 10s)) << service.Log();
    std::vector<faxtest::QueuedJob> jobs;
    ASSERT_TRUE(faxtest::ListQueue(&jobs));
    EXPECT_EQ(jobs.size(), 1u);  // root's
    EXPECT_EQ(FilesIn(kd::fax::QueueFolder()), 1) << "work folders are left";
}

// Documents that would hold a renderer for long are stopped by its limits, and said as errors:
// one that allocates without end by the memory limit (lowered here, so the test stays light), one
// with more pages than the fax documents library reads as soon as the page after the last
// allowed one is done (it spins after its pages, so only the early stop ends it before the time
// limit).
TEST_F(FaxServiceTest, HostileDocumentsAreStoppedByTheLimits) {
    faxtest::FaxService service(
        std::map<std::string, std::string>{{"KELDORA_TEST_FAXD_RENDER_MEMORY_MB", "256"}});
    ASSERT_TRUE(service.ok()) << service.Log();
    struct Row {
        const char* name;
        std::string program;
        int error;  // 0: queued
        const char* logged;
    };
    const Row rows[] = {
        {"grows.ps", "%!PS\n/keep [] def { /keep [keep 65536 string] def } loop\n", EBADMSG,
         "VMerror"},
        {"pages.ps", "%!PS\n100000 { showpage } repeat {} loop\n", EFBIG,
         "the document has more than 2000 pages"},
        {"most.ps", "%!PS\n2000 { showpage } repeat\n", 0, "PostScript document <most.ps>"},
    };
    for (const Row& row : rows) {
        errno = 0;
        const uint32_t id = faxtest::Submit(Write(row.name, row.program), "0301234");
        if (row.error == 0) {
            EXPECT_NE(id, 0u) << row.name << ": " << strerror(errno) << "\n" << service.Log();
        } else {
            EXPECT_EQ(id, 0u) << row.name;
            EXPECT_EQ(errno, row.error) << row.name << ": " << strerror(errno);
        }
        EXPECT_NE(service.Log().find(row.logged), std::string::npos) << row.name << "\n"
                                                                     << service.Log();
    }
    EXPECT_EQ(service.Log().find("did not finish in time"), std::string::npos) << service.Log();
    EXPECT_EQ(FilesIn(kd::fax::QueueFolder()), 1);
}

// A work folder that a killed service left behind with a render's files (a user's, with folders
// of their own and a link out) is removed at the next start, without following the link.
TEST_F(FaxServiceTest, WorkFoldersOfAnEarlierRunAreRemoved) {
    const std::string queue = kd::fax::QueueFolder();
    const std::string work = queue + "/7.tif.work";
    ASSERT_TRUE(kd::sys::MakeDirs(work + "/deeper", 0700));
    kd::test::WriteFile(work + "/deeper/image.tif", "II*");
    const std::string outside = Write("keep.txt", "not the service's");
    ASSERT_EQ(symlink(sandbox.path("tmp").c_str(), (work + "/out").c_str()), 0);
    faxtest::FaxService service;
    ASSERT_TRUE(service.ok()) << service.Log();
    EXPECT_FALSE(kd::test::FileExists(work));
    EXPECT_TRUE(kd::test::FileExists(outside));
}

// A full disk while a document is rendered is said as such, not as a document nobody reads.
TEST_F(FaxServiceTest, AFullDiskIsSaidAsSuch) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
    const std::string queue = kd::fax::QueueFolder();
    faxtest::SmallDisk disk(queue, "1m");
    ASSERT_TRUE(disk.ok()) << disk.why();
    faxtest::FaxService service;
    ASSERT_TRUE(service.ok()) << service.Log();
    // Room for the document, not for its pages.
    const std::string pdf = faxtest::MinimalPdf(200);
    ASSERT_TRUE(disk.Fill(pdf.size() + 8192));
    errno = 0;
    EXPECT_EQ(faxtest::Submit(Write("long.pdf", pdf), "0301234"), 0u);
    EXPECT_EQ(errno, ENOSPC) << strerror(errno) << "\n" << service.Log();
    EXPECT_NE(service.Log().find("Ghostscript found the disk full"), std::string::npos)
        << service.Log();
    EXPECT_EQ(FilesIn(queue), 0) << "something of the document is left";
    // With room again, the same document goes.
    disk.Empty();
    EXPECT_NE(faxtest::Submit(Write("again.pdf", pdf), "0301234"), 0u) << service.Log();
}

}  // namespace
