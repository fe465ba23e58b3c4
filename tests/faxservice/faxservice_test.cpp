// keldora-faxd with its client library and the faxbridge provider, as real processes: what a
// submission takes, whose jobs a user sees, who may register providers, a job that no client
// picks up, the queue across kills of the service, quotas, and connections per user.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "common/bridge/bridge_block.h"
#include "common/bridge/bridge_slots.h"
#include "common/cpp/log_file.h"
#include "platform/faxservice/fax_paths.h"
#include "platform/faxservice/queue.h"
#include "platform/registry/registry.h"
#include "platform/system/files.h"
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

std::vector<std::string> NamesIn(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(d);
    return names;
}

int FilesIn(const std::string& folder) {
    return static_cast<int>(NamesIn(folder).size());
}

// What lies in the queue folder besides the job files and the job counter: images, and what a
// render may leave behind.
int LeftIn(const std::string& folder) {
    int n = 0;
    for (const std::string& name : NamesIn(folder))
        n += name != "next-id" &&
             !(name.size() > 4 && name.compare(name.size() - 4, 4, ".job") == 0);
    return n;
}

// The fax images in the queue folder (beside them lie the job files and the job counter).
int ImagesIn(const std::string& folder) {
    int n = 0;
    for (const std::string& name : NamesIn(folder))
        n += name.size() > 4 && name.compare(name.size() - 4, 4, ".tif") == 0;
    return n;
}

// A real one-page fax image (G3), as a page check accepts it.
std::string FaxImage() {
    return kd::test::ReadFile(kd::test::SourcePath("fuzz/corpus/tiff_reader/g3.tif"));
}

int Count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

constexpr char16_t kTestProviderGuid[] = u"{7E57FA70-0000-4000-8000-000000000001}";

// The provider that appends each sent job's number to a file instead of sending it.
bool RegisterTestProvider() {
    const std::string path = kd::test::BuildPath("tests/faxservice/fax_test_provider.so");
    std::u16string wide(path.begin(), path.end());
    return Api().registerProvider(kTestProviderGuid, u"Test", wide.c_str(), u"");
}

bool SetServiceValue(const kd::reg::Value& v) {
    return kd::reg::SetValue(kd::reg::Root::LocalMachine, "SOFTWARE\\Microsoft\\Fax", v);
}

// A file of /proc; empty once the process is gone.
std::string ProcFile(const std::string& path) {
    // libstdc++'s file buffer throws on a read error, and a process that ends while its file is
    // read gives ESRCH.
    try {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    } catch (const std::ios_base::failure&) {
        return {};
    }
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
    EXPECT_EQ(ImagesIn(queue), queued);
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

// A user sees its own jobs; root sees every job, and so do the users the setting QueueReaders
// names.
TEST_F(FaxServiceTest, WhoSeesWhichJobs) {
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

    const std::string rootsJob = "user=<" + Host() + "\\root> to=<0301234>";
    const std::string ownJob = "user=<" + Host() + "\\nobody> to=<0409999>";
    std::vector<faxtest::QueuedJob> jobs;
    struct Row {
        const char* readers;  // null: the value is missing
        bool everyJob;
    };
    const Row rows[] = {
        {nullptr, false},         {"", false},      {"root", false},       {"@root", false},
        {"someone, else", false}, {"nobody", true}, {"root nobody", true}, {"*", true},
        {"65534", true},
    };
    for (const Row& row : rows) {
        const std::string what = row.readers ? row.readers : "(missing)";
        if (row.readers)
            ASSERT_TRUE(SetServiceValue(kd::reg::StringValue("QueueReaders", row.readers)));
        else
            kd::reg::DeleteValue(kd::reg::Root::LocalMachine, "SOFTWARE\\Microsoft\\Fax",
                                 "QueueReaders");
        auto listed = AsNobody({"enum"});
        EXPECT_EQ(listed.exitCode, 0) << what << ": " << listed.out;
        EXPECT_NE(listed.out.find(row.everyJob ? "2 jobs" : "1 jobs"), std::string::npos)
            << what << ": " << listed.out;
        EXPECT_NE(listed.out.find(ownJob), std::string::npos) << what << ": " << listed.out;
        EXPECT_EQ(listed.out.find(rootsJob) != std::string::npos, row.everyJob)
            << what << ": " << listed.out;
        // Root always sees both.
        EXPECT_TRUE(faxtest::ListQueue(&jobs)) << what;
        EXPECT_EQ(jobs.size(), 2u) << what;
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
    EXPECT_EQ(ImagesIn(kd::fax::QueueFolder()), 0);
    // The provider's own log.
    const std::string bridgeLog = kd::sys::MachinePath("/var/log/keldora/faxbridge.log");
    ASSERT_TRUE(kd::test::FileExists(bridgeLog));
    EXPECT_NE(kd::test::ReadFile(bridgeLog).find("no client picked the fax up"), std::string::npos);
}

// Whatever is put in the place of the provider's log (a FIFO nobody reads, a link, another
// user's file, a file everyone may write) is refused at once: every fax still goes out, the
// provider's lines go to the service's journal instead, and the planted object stays as it was.
// A FIFO used to hold the sending thread in its open, and every later send with it. The log
// itself lies in root's folder, which nobody else may change or read.
TEST_F(FaxServiceTest, WhateverTakesTheProvidersLogsPlaceNeverHoldsASend) {
    ASSERT_TRUE(faxtest::RegisterFaxBridge());
    faxtest::FaxService service(
        std::map<std::string, std::string>{{"KELDORA_TEST_FAXBRIDGE_PICKUP_MS", "30000"}});
    ASSERT_TRUE(service.ok()) << service.Log();
    const std::string folder = kd::logging::MachineLogFolder();
    const std::string log = folder + "/faxbridge.log";
    const std::string elsewhere = Write("elsewhere.txt", "elsewhere\n");
    const std::string image = Write("fax.tif", FaxImage());
    struct Row {
        const char* what;
        bool needsRoot;
        std::function<void()> plant;
    };
    const Row rows[] = {
        {"nothing", false, [] {}},
        {"FIFO without a reader", false, [&] { ASSERT_EQ(mkfifo(log.c_str(), 0666), 0); }},
        {"link to another file", false,
         [&] { ASSERT_EQ(symlink(elsewhere.c_str(), log.c_str()), 0); }},
        {"file of another user", true,
         [&] {
             kd::test::WriteFile(log, "theirs\n");
             ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
         }},
        {"file writable by everyone", false,
         [&] {
             kd::test::WriteFile(log, "theirs\n");
             ASSERT_EQ(chmod(log.c_str(), 0666), 0);
         }},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.needsRoot && geteuid() != 0) continue;
        const bool planted = n > 0;
        const std::string number = "030200" + std::to_string(n++);
        if (planted) {
            unlink(log.c_str());
            row.plant();
        }
        struct stat before {};
        if (planted) {
            ASSERT_EQ(lstat(log.c_str(), &before), 0);
        }

        const uint32_t id = faxtest::Submit(image, number.c_str());
        ASSERT_NE(id, 0u) << service.Log();
        // The submitter's client takes the fax and reports it sent.
        TransferRequest* block = nullptr;
        uint32_t slot = 0;
        ASSERT_TRUE(kd::test::WaitFor(
            [&] {
                block = OpenBridgeBlock(kBridgeBlockSize, false, geteuid());
                for (slot = 0; block != nullptr && slot < kBridgeSlotCount; ++slot)
                    if (LoadField(block[slot].pending) != 0) return true;
                return false;
            },
            30s))
            << service.Log();
        BridgeSlotWriter client(&block[slot], LoadField(block[slot].pending));
        ASSERT_TRUE(client.Acquire());
        ASSERT_TRUE(client.Finish(FS_COMPLETED, 200, 1));
        ASSERT_TRUE(service.WaitForLog("job " + std::to_string(id) + " completed", 30s))
            << service.Log();
        CloseBridgeBlock(geteuid());

        const std::string line = "to <" + number + ">";
        struct stat st {};
        if (!planted) {
            ASSERT_EQ(stat(log.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0640u);
            EXPECT_EQ(st.st_uid, geteuid());
            EXPECT_NE(kd::test::ReadFile(log).find(line), std::string::npos);
            ASSERT_EQ(stat(folder.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0755u);
            EXPECT_EQ(st.st_uid, geteuid());
            continue;
        }
        EXPECT_NE(service.Log().find(line), std::string::npos) << service.Log();
        ASSERT_EQ(lstat(log.c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, before.st_ino);
        EXPECT_EQ(st.st_mode, before.st_mode);
        EXPECT_EQ(st.st_size, before.st_size);
        EXPECT_EQ(kd::test::ReadFile(elsewhere), "elsewhere\n");
    }
    EXPECT_NE(service.Log().find("log file '" + log + "' not written"), std::string::npos)
        << service.Log();
}

// The queue outlives the service: ten jobs go out while the service is killed (SIGKILL) 30 times
// at random moments and started again. No job is lost or ends twice, no job number comes again,
// and every job file found after a kill parses.
TEST_F(FaxServiceTest, TheQueueSurvivesKillsOfTheService) {
    const std::string sent = sandbox.path("tmp/sent");
    const std::map<std::string, std::string> env = {{"KELDORA_TEST_PROVIDER_LOG", sent},
                                                    {"KELDORA_TEST_PROVIDER_SEND_MS", "30"}};
    auto service = std::make_unique<faxtest::FaxService>(env);
    ASSERT_TRUE(service->ok()) << service->Log();
    const std::string image = Write("fax.tif", FaxImage());
    std::set<uint32_t> ids;
    std::vector<std::string> numbers;
    for (int i = 0; i < 10; ++i) {
        numbers.push_back("030100" + std::to_string(i));
        const uint32_t id = faxtest::Submit(image, numbers.back().c_str());
        ASSERT_NE(id, 0u) << service->Log();
        ids.insert(id);
    }
    ASSERT_EQ(ids.size(), 10u);
    // Only now a device: the jobs go out while the kills come.
    ASSERT_TRUE(RegisterTestProvider());

    std::string logs;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> moment(0, 60);
    const std::string queue = kd::fax::QueueFolder();
    for (int kill = 0; kill < 30; ++kill) {
        // The moment of the kill is the point of the test; nothing is waited for here.
        std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
        service->process().Kill(9);
        logs += service->Log();
        for (const std::string& name : NamesIn(queue)) {
            if (name.size() < 5 || name.compare(name.size() - 4, 4, ".job") != 0) continue;
            std::string text, why;
            ASSERT_TRUE(kd::sys::ReadWholeFile(queue + "/" + name, text)) << name;
            kd::faxd::Job job;
            EXPECT_TRUE(kd::faxd::ParseJobFile(text, &job, &why)) << name << ": " << why << "\n"
                                                                  << text;
            EXPECT_EQ(std::to_string(job.id) + ".job", name);
        }
        service = std::make_unique<faxtest::FaxService>(env);
        ASSERT_TRUE(service->ok()) << service->Log();
    }
    std::vector<faxtest::QueuedJob> jobs;
    ASSERT_TRUE(kd::test::WaitFor([&] { return faxtest::ListQueue(&jobs) && jobs.empty(); }, 30s))
        << service->Log();
    logs += service->Log();

    const std::string delivered = kd::test::ReadFile(sent);
    int deliveries = 0;
    for (const std::string& number : numbers) {
        const int n = Count(delivered, number + "\n");
        EXPECT_GE(n, 1) << number << " was never sent\n" << logs;
        deliveries += n;
    }
    // A job whose try a kill cut short goes out again (the client's own guard keeps the server
    // from taking it twice); no job is sent again without such a kill.
    EXPECT_LE(deliveries - 10, Count(logs, "was cut short when the service ended")) << logs;
    EXPECT_EQ(Count(delivered, "\n"), deliveries) << delivered;
    for (uint32_t id : ids)
        EXPECT_LE(Count(logs, "job " + std::to_string(id) + " completed\n"), 1) << logs;
    EXPECT_EQ(Count(logs, "does not parse"), 0) << logs;
    EXPECT_EQ(NamesIn(queue), std::vector<std::string>{"next-id"});
    // Numbers go on after every job has left the queue.
    const uint32_t next = faxtest::Submit(image, "0309999");
    EXPECT_GT(next, *ids.rbegin()) << service->Log();
}

// Job files the service cannot read are set aside and logged; the rest of the queue is taken up
// with its numbers, and debris of writes cut short is removed.
TEST_F(FaxServiceTest, DamagedJobFilesAreSetAside) {
    const std::string queue = kd::fax::QueueFolder();
    {
        faxtest::FaxService service;
        ASSERT_TRUE(service.ok()) << service.Log();
        ASSERT_EQ(faxtest::Submit(Write("a.tif", FaxImage()), "0301234"), 1u) << service.Log();
        ASSERT_EQ(faxtest::Submit(Write("b.tif", FaxImage()), "0305678"), 2u) << service.Log();
    }
    std::string good;
    ASSERT_TRUE(kd::sys::ReadWholeFile(queue + "/2.job", good));
    kd::test::WriteFile(queue + "/2.job", good.substr(0, good.size() / 2));  // cut short
    kd::test::WriteFile(queue + "/7.tif", "an image whose job was never written");
    kd::test::WriteFile(queue + "/1.job.tmp.Ab12Cd", "half a replacement");

    faxtest::FaxService service;
    ASSERT_TRUE(service.ok()) << service.Log();
    EXPECT_TRUE(service.WaitForLog("2.job does not parse", 1s)) << service.Log();
    std::vector<faxtest::QueuedJob> jobs;
    ASSERT_TRUE(faxtest::ListQueue(&jobs));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].id, 1u);
    EXPECT_EQ(jobs[0].to, "0301234");
    EXPECT_TRUE(kd::test::FileExists(queue + "/2.job.bad"));
    EXPECT_TRUE(kd::test::FileExists(queue + "/2.tif.bad"));
    EXPECT_FALSE(kd::test::FileExists(queue + "/7.tif"));
    EXPECT_FALSE(kd::test::FileExists(queue + "/1.job.tmp.Ab12Cd"));
    // Neither the set-aside job's number nor the stray image's comes again.
    EXPECT_EQ(faxtest::Submit(Write("c.tif", FaxImage()), "0309999"), 3u) << service.Log();
}

// Each user may keep only so many jobs and bytes queued; a job that no device sends ends after
// its lifetime, its image removed.
TEST_F(FaxServiceTest, QuotaAndLifetimeOfQueuedJobs) {
    const std::string image = Write("fax.tif", FaxImage());  // a little more than 200 bytes
    struct Row {
        uint32_t jobs, kilobytes;  // settings; 0: not set
        int accepted;              // of six submissions
    };
    const Row rows[] = {{2, 0, 2}, {0, 1, 1024 / static_cast<int>(FaxImage().size())}, {0, 0, 6}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.jobs << " jobs, " << row.kilobytes << " KB");
        const std::string queue = kd::fax::QueueFolder();
        for (const std::string& name : NamesIn(queue)) unlink((queue + "/" + name).c_str());
        for (auto [name, value] :
             {std::pair{"QueueUserJobs", row.jobs}, {"QueueUserKilobytes", row.kilobytes}}) {
            if (value != 0)
                ASSERT_TRUE(SetServiceValue(kd::reg::DwordValue(name, value)));
            else
                kd::reg::DeleteValue(kd::reg::Root::LocalMachine, "SOFTWARE\\Microsoft\\Fax", name);
        }
        faxtest::FaxService service;
        ASSERT_TRUE(service.ok()) << service.Log();
        int accepted = 0;
        for (int i = 0; i < 6; ++i) {
            if (faxtest::Submit(image, "0301234") != 0) {
                ++accepted;
                continue;
            }
            EXPECT_EQ(errno, EDQUOT) << service.Log();
        }
        EXPECT_EQ(accepted, row.accepted) << service.Log();
        EXPECT_EQ(ImagesIn(queue), row.accepted);  // a refused job leaves nothing behind
    }

    faxtest::FaxService service(
        std::map<std::string, std::string>{{"KELDORA_TEST_FAXD_LIFETIME_MS", "300"}});
    ASSERT_TRUE(service.ok()) << service.Log();
    std::vector<faxtest::QueuedJob> jobs;
    ASSERT_TRUE(service.WaitForLog("not sent within", 10s)) << service.Log();
    ASSERT_TRUE(kd::test::WaitFor(
        [&] {
            return faxtest::ListQueue(&jobs) &&
                   std::all_of(jobs.begin(), jobs.end(),
                               [](const auto& j) { return j.queueStatus == JS_FAILED; });
        },
        10s))
        << service.Log();
    EXPECT_EQ(jobs.size(), 6u);
    EXPECT_EQ(ImagesIn(kd::fax::QueueFolder()), 0);
}

// Connections are counted per user: one user holding every connection it may open, idle, keeps
// nobody else out, and idle connections are closed after a short time.
TEST_F(FaxServiceTest, OneUsersConnectionsDoNotShutOutOthers) {
    if (!kd::test::ReachableByOthers(kd::test::BuildPath("")))
        GTEST_SKIP() << "the build folder " << kd::test::BuildPath("")
                     << " is not reachable by other users (a private home folder on the way); "
                        "this test runs the build's programs as a second user";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    faxtest::FaxService service(
        std::map<std::string, std::string>{{"KELDORA_TEST_FAXD_IDLE_MS", "3000"}});
    ASSERT_TRUE(service.ok()) << service.Log();
    ASSERT_EQ(chmod(sandbox.root().c_str(), 0711), 0);

    kd::test::ChildProcess holder(
        "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", Tool(), "hold", "100"},
        {{"LD_LIBRARY_PATH", faxtest::ClientLibraryFolder()}});
    ASSERT_TRUE(holder.WaitForOutput("held ", 30s)) << holder.Stdout() << service.Log();
    EXPECT_NE(holder.Stdout().find("held 16\n"), std::string::npos) << holder.Stdout();
    EXPECT_TRUE(service.WaitForLog("connection of uid 65534 refused", 1s)) << service.Log();
    // Root gets in while the other user still holds its connections.
    std::vector<faxtest::QueuedJob> jobs;
    EXPECT_TRUE(faxtest::ListQueue(&jobs)) << strerror(errno) << "\n" << service.Log();
    EXPECT_EQ(holder.Stdout().find("closed"), std::string::npos) << holder.Stdout();
    // The idle ones are closed by the service.
    EXPECT_TRUE(holder.WaitForOutput("closed 16\n", 30s)) << holder.Stdout();
    EXPECT_TRUE(holder.Wait(10s));
    EXPECT_EQ(holder.exitCode(), 0);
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
    EXPECT_EQ(LeftIn(kd::fax::QueueFolder()), 1) << "work folders are left";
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
    EXPECT_EQ(LeftIn(kd::fax::QueueFolder()), 1);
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
    EXPECT_EQ(LeftIn(queue), 0) << "something of the document is left";
    // With room again, the same document goes.
    disk.Empty();
    EXPECT_NE(faxtest::Submit(Write("again.pdf", pdf), "0301234"), 0u) << service.Log();
}

}  // namespace
