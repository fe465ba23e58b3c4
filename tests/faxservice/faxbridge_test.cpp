// The provider's entry points, called through the binary interface as the fax service calls
// them: faxbridge.so loaded with dlopen in a sandbox with its own shared block.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/bridge/bridge_block.h"
#include "common/bridge/bridge_slots.h"
#include "platform/faxservice/fax_interface.h"
#include "platform/system/folders.h"
#include "tests/harness/sandbox.h"

namespace {

using namespace std::chrono_literals;

// User id that stands for a second user: the root-only test submits faxes as it, and teardown
// removes the bridge objects made for it.
constexpr uid_t kOther = 65534;

// One function pointer per exported entry point, filled once by SetUpTestSuite; the module is
// never closed, so the pointers stay usable for the whole suite.
struct Provider {
    void* module = nullptr;
    PFAXDEVINITIALIZE initialize;
    PFAXDEVVIRTUALDEVICECREATION createDevices;
    PFAXDEVSTARTJOB startJob;
    PFAXDEVENDJOB endJob;
    PFAXDEVSEND send;
    PFAXDEVRECEIVE receive;
    PFAXDEVREPORTSTATUS reportStatus;
    PFAXDEVABORTOPERATION abort;
    PFAXDEVSHUTDOWN shutdown;
};

// The folder where the bridge places its copy of a fax, under the public documents folder; the
// tests only read it to see which copies exist.
std::string SpoolFolder() {
    return kd::sys::JoinPath(kd::sys::PublicDocumentsDir(), "faxspool");
}

// Names in the spool folder, leaving out any that start with a dot, so "." and ".." too; a missing
// folder gives an empty list, which the tests read the same as "no copy left".
std::vector<std::string> SpoolFiles() {
    std::vector<std::string> names;
    DIR* d = opendir(SpoolFolder().c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    return names;
}

// The library and sandbox are shared by every test, so the bridge's job table carries over from
// one test to the next: a test that leaves a job open takes an entry from later ones, and
// The128thJobFindsNoEntry counts on handles 1 to 127 all being free.
class FaxBridgeTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sandbox = new kd::test::Sandbox();
        // No client runs here: a request waits a third of a second for one.
        setenv("KELDORA_TEST_FAXBRIDGE_PICKUP_MS", "300", 1);
        const std::string path = kd::test::BuildPath("client/app/faxbridge.so");
        // RTLD_NOW binds every symbol at load, so a library with an unresolved dependency fails
        // here rather than on its first call.
        p.module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(p.module, nullptr) << dlerror();
        // EXPECT rather than ASSERT, so every missing name is reported in one run; a missing one
        // leaves its pointer null.
        auto sym = [](const char* name) {
            void* f = dlsym(p.module, name);
            EXPECT_NE(f, nullptr) << name;
            return f;
        };
        p.initialize = reinterpret_cast<PFAXDEVINITIALIZE>(sym("FaxDevInitialize"));
        p.createDevices =
            reinterpret_cast<PFAXDEVVIRTUALDEVICECREATION>(sym("FaxDevVirtualDeviceCreation"));
        p.startJob = reinterpret_cast<PFAXDEVSTARTJOB>(sym("FaxDevStartJob"));
        p.endJob = reinterpret_cast<PFAXDEVENDJOB>(sym("FaxDevEndJob"));
        p.send = reinterpret_cast<PFAXDEVSEND>(sym("FaxDevSend"));
        p.receive = reinterpret_cast<PFAXDEVRECEIVE>(sym("FaxDevReceive"));
        p.reportStatus = reinterpret_cast<PFAXDEVREPORTSTATUS>(sym("FaxDevReportStatus"));
        p.abort = reinterpret_cast<PFAXDEVABORTOPERATION>(sym("FaxDevAbortOperation"));
        p.shutdown = reinterpret_cast<PFAXDEVSHUTDOWN>(sym("FaxDevShutdown"));
    }
    static void TearDownTestSuite() {
        // The library stays loaded: its threads belong to the process now.
        RemoveBridgeObjects();
        RemoveBridgeObjects(kOther);
        delete sandbox;
        sandbox = nullptr;
        unsetenv("KELDORA_TEST_FAXBRIDGE_PICKUP_MS");
    }
    // Starts a job and returns its handle, or null after recording a failure; the caller must end
    // it with p.endJob so its table entry is freed.
    HANDLE Start() {
        HANDLE h = nullptr;
        EXPECT_TRUE(p.startJob(0, 1, &h, nullptr, 0));
        return h;
    }
    // The job's state and CSI as the fax service reads them.
    static std::pair<DWORD, std::u16string> Status(HANDLE h) {
        // Two calls, as the service makes them: the first, with no buffer, must fail and report
        // the size the status needs, because its texts follow the structure in the same buffer.
        DWORD required = 0;
        EXPECT_FALSE(p.reportStatus(h, nullptr, 0, &required));
        // A uint64_t vector keeps the structure 8-byte aligned; required / 8 + 1 words always
        // cover required bytes, e.g. 62 bytes gives 8 words, 64 bytes.
        std::vector<uint64_t> buf(required / 8 + 1);
        auto* st = reinterpret_cast<FAX_DEV_STATUS*>(buf.data());
        EXPECT_TRUE(p.reportStatus(h, st, required, &required));
        EXPECT_EQ(st->SizeOfStruct, sizeof(FAX_DEV_STATUS));
        // CSI points into buf, so it is copied into the returned string before buf is freed.
        return {st->StatusId, st->CSI ? std::u16string(st->CSI) : std::u16string()};
    }
    // Writes the document into the sandbox's tmp folder and returns its path, which the tests
    // widen into the char16_t file name the fax service would pass.
    std::string Document(const std::string& name, const std::string& bytes = "II*\0fax") {
        std::string path = sandbox->path("tmp/" + name);
        kd::test::WriteFile(path, bytes);
        return path;
    }

    // Static so SetUpTestSuite can fill them and every test can reach them; both are defined just
    // after the class.
    static kd::test::Sandbox* sandbox;
    static Provider p;
};

kd::test::Sandbox* FaxBridgeTest::sandbox = nullptr;
Provider FaxBridgeTest::p;

TEST_F(FaxBridgeTest, OneVirtualDevice) {
    PFAX_LINECALLBACK callback = nullptr;
    EXPECT_TRUE(p.initialize(0, nullptr, &callback, nullptr));
    EXPECT_NE(callback, nullptr);
    DWORD count = 0, prefix = 0;
    char16_t name[FAXDEV_NAME_PREFIX_CHARS] = {};
    // name holds FAXDEV_NAME_PREFIX_CHARS characters, zeroed first, so the prefix the bridge
    // writes can be read back as a terminated string.
    EXPECT_TRUE(p.createDevices(&count, name, &prefix, nullptr, 0));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(prefix, 1u);
    EXPECT_EQ(std::u16string(name), u"ZORVNetFax");
    EXPECT_EQ(p.shutdown(), S_OK);
}

TEST_F(FaxBridgeTest, HandlesOutsideTheTableAreRejectedByEveryJobFunction) {
    FAX_SEND send{};
    send.SizeOfStruct = sizeof send;
    FAX_RECEIVE receive{};
    FAX_DEV_STATUS status{};
    DWORD required = 0;
    struct Call {
        const char* name;
        std::function<BOOL(HANDLE)> call;
    };
    const Call calls[] = {
        {"FaxDevEndJob", [](HANDLE h) { return p.endJob(h); }},
        {"FaxDevSend", [&](HANDLE h) { return p.send(h, &send, nullptr); }},
        {"FaxDevReportStatus",
         [&](HANDLE h) { return p.reportStatus(h, &status, sizeof status, &required); }},
        {"FaxDevReceive", [&](HANDLE h) { return p.receive(h, 0, &receive); }},
        {"FaxDevAbortOperation", [](HANDLE h) { return p.abort(h); }},
    };
    // Handles 0 and 128 fall outside the 1 to 127 range Start hands out, and 5 is inside it while
    // no job holds it, so all five job functions must fail on each and set
    // FAX_ERROR_INVALID_HANDLE.
    for (uintptr_t handle : {uintptr_t{0}, uintptr_t{128}, uintptr_t{5}}) {
        for (const Call& c : calls) {
            // errno is reset before each call so a value left by an earlier call cannot satisfy
            // the check.
            errno = 0;
            EXPECT_FALSE(c.call(reinterpret_cast<HANDLE>(handle))) << c.name << " " << handle;
            EXPECT_EQ(errno, FAX_ERROR_INVALID_HANDLE) << c.name << " " << handle;
        }
    }
    // A handle in use passes the same functions.
    HANDLE h = Start();
    // On a live job, receive and abort succeed, so the failures above come from the handle alone.
    EXPECT_TRUE(p.receive(h, 0, &receive));
    EXPECT_TRUE(p.abort(h));
    EXPECT_TRUE(p.endJob(h));
    EXPECT_FALSE(p.endJob(h));  // ended: no longer a job
}

TEST_F(FaxBridgeTest, StatusSizeOfAFreshJob) {
    HANDLE h = Start();
    DWORD required = 0;
    // With no buffer the call fails but still reports the size needed: 56 bytes of structure plus
    // a 2-byte terminator for each of three empty texts.
    EXPECT_FALSE(p.reportStatus(h, nullptr, 0, &required));
    EXPECT_EQ(required, 62u);  // 56-byte structure and three empty texts
    errno = 0;
    // Without a place to report the size, the call is refused with FAX_ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(p.reportStatus(h, nullptr, 0, nullptr));
    EXPECT_EQ(errno, FAX_ERROR_INVALID_PARAMETER);
    // 8 words give 64 bytes, room for both sizes tried below.
    std::vector<uint64_t> buf(8);
    auto* st = reinterpret_cast<FAX_DEV_STATUS*>(buf.data());
    EXPECT_FALSE(p.reportStatus(h, st, 61, &required));  // one byte short
    EXPECT_TRUE(p.reportStatus(h, st, 62, &required));
    EXPECT_EQ(st->StatusId, FS_INITIALIZING);
    EXPECT_EQ(st->CSI[0], 0);
    // Each empty text is a single terminator placed right after the previous one: CSI at byte 56,
    // CallerId at 58, RoutingInfo at 60, ending at 62.
    EXPECT_EQ(st->CallerId, st->CSI + 1);
    EXPECT_EQ(st->RoutingInfo, st->CSI + 2);
    EXPECT_TRUE(p.endJob(h));
}

TEST_F(FaxBridgeTest, CsiIsTheReceiversNameOrElseItsNumber) {
    struct Row {
        const char16_t* name;
        const char16_t* number;
        std::u16string csi;
    };
    const std::u16string longNumber(200, u'9');
    const Row rows[] = {
        {u"", u"0301234", u"0301234"},
        {nullptr, u"0301234", u"0301234"},
        {u"Müller GmbH", u"0301234", u"Müller GmbH"},
        {nullptr, longNumber.c_str(), std::u16string(127, u'9')},
    };
    // Each row sends a document that does not exist, so the send fails after the CSI is set and
    // the job stays in FS_FATAL_ERROR with that CSI readable; an empty or null name falls back to
    // the number, and 200 digits are cut to 127.
    for (const Row& row : rows) {
        HANDLE h = Start();
        FAX_SEND send{};
        send.SizeOfStruct = sizeof send;
        std::u16string missing = u"/nonexistent/doc.tif";  // the copy fails after the CSI
        send.FileName = missing.data();
        send.ReceiverName = const_cast<LPWSTR>(row.name);
        send.ReceiverNumber = const_cast<LPWSTR>(row.number);
        EXPECT_FALSE(p.send(h, &send, nullptr));
        DWORD required = 0;
        p.reportStatus(h, nullptr, 0, &required);
        // Each CSI character adds 2 bytes to the status size: the 7-digit number gives 62 + 14 =
        // 76, the 127 nines 62 + 254 = 316.
        EXPECT_EQ(required, 62u + 2 * row.csi.size());
        auto [state, csi] = Status(h);
        EXPECT_EQ(state, FS_FATAL_ERROR);
        EXPECT_EQ(csi, row.csi);
        EXPECT_TRUE(p.endJob(h));
    }
}

// The fax service's number is checked, not cleaned: a line break or a C1 control, or a number
// longer than anyone may type, ends the job before anything reaches the block or the spool
// folder. The longest allowed number goes on and waits for a client like any other.
TEST_F(FaxBridgeTest, ANumberTheRuleRefusesNeverReachesTheBlock) {
    const std::string doc = Document("numbers.tif");
    // Each byte of the path becomes one char16_t.
    std::u16string file(doc.begin(), doc.end());
    // Row two carries U+0085, a C1 control; row three is DEL alone; 128 nines is one past the
    // longest number let through, 127.
    struct Row {
        std::u16string number;
        DWORD state;
    } rows[] = {
        {u"030\n1234", FS_FATAL_ERROR},
        {u"030\u00851234", FS_FATAL_ERROR},
        {u"\x7f", FS_FATAL_ERROR},
        {std::u16string(128, u'9'), FS_FATAL_ERROR},
        {std::u16string(127, u'9'), FS_LINE_UNAVAILABLE},  // no client here to pick it up
    };
    for (const Row& row : rows) {
        // The trace shows the number's length, 8, 8, 1, 128 or 127, to tell rows apart in a
        // failure.
        SCOPED_TRACE(row.number.size());
        HANDLE h = Start();
        FAX_SEND send{};
        send.SizeOfStruct = sizeof send;
        send.FileName = file.data();
        // A copy, since ReceiverNumber takes a non-const pointer and rows is const.
        std::u16string number = row.number;
        send.ReceiverNumber = number.data();
        errno = 0;
        EXPECT_FALSE(p.send(h, &send, nullptr));
        // errno is read before Status, whose own calls may change it.
        const int error = errno;
        EXPECT_EQ(Status(h).first, row.state);
        if (row.state == FS_FATAL_ERROR) {
            EXPECT_EQ(error, FAX_ERROR_INVALID_PARAMETER);
        }
        // Even the accepted 127-digit number leaves no copy behind once the pick-up wait runs out.
        EXPECT_TRUE(SpoolFiles().empty());
        EXPECT_TRUE(p.endJob(h));
    }
}

TEST_F(FaxBridgeTest, The128thJobFindsNoEntry) {
    std::vector<HANDLE> jobs;
    // 127 jobs take handles 1 to 127 in order, which holds only while every earlier test has ended
    // its jobs.
    for (int i = 0; i < 127; ++i) jobs.push_back(Start());
    EXPECT_EQ(jobs.front(), reinterpret_cast<HANDLE>(1));
    EXPECT_EQ(jobs.back(), reinterpret_cast<HANDLE>(127));
    HANDLE h = nullptr;
    errno = 0;
    // With every entry taken, the 128th start fails and sets FAX_ERROR_OUT_OF_STRUCTURES.
    EXPECT_FALSE(p.startJob(0, 1, &h, nullptr, 0));
    EXPECT_EQ(errno, FAX_ERROR_OUT_OF_STRUCTURES);
    for (HANDLE j : jobs) EXPECT_TRUE(p.endJob(j));
}

// No client: the line is unavailable after the pick-up wait, and no copy is left. Two jobs with
// the same file name never share a copy.
TEST_F(FaxBridgeTest, WithoutAClientTheLineIsUnavailableAndNoCopyIsLeft) {
    const std::string doc = Document("report.tif");
    std::u16string file(doc.begin(), doc.end());
    std::u16string number = u"0301234";
    // Two jobs send the same file at the same time, each on its own thread.
    HANDLE a = Start(), b = Start();
    BOOL resultA = TRUE, resultB = TRUE;
    auto sendOn = [&](HANDLE h, BOOL* result) {
        FAX_SEND send{};
        send.SizeOfStruct = sizeof send;
        send.FileName = file.data();
        send.ReceiverNumber = number.data();
        *result = p.send(h, &send, nullptr);
    };
    std::thread ta(sendOn, a, &resultA), tb(sendOn, b, &resultB);
    std::vector<std::string> seen;
    // Polls every 5 ms for up to 5 s until both copies are in the folder at once, while both sends
    // are still inside the 300 ms pick-up wait; a timeout shows up in the ASSERT on seen below.
    kd::test::WaitFor(
        [&] {
            seen = SpoolFiles();
            return seen.size() == 2;
        },
        5s, 5ms);
    // Joined before any ASSERT so no thread is left running if an assertion returns early.
    ta.join();
    tb.join();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0], seen[1]);
    // Each copy's name still contains the source file's name.
    for (const std::string& s : seen) EXPECT_NE(s.find("report.tif"), std::string::npos) << s;
    EXPECT_FALSE(resultA);
    EXPECT_FALSE(resultB);
    EXPECT_EQ(Status(a).first, FS_LINE_UNAVAILABLE);
    EXPECT_EQ(Status(b).first, FS_LINE_UNAVAILABLE);
    EXPECT_TRUE(SpoolFiles().empty());
    struct stat st {};
    ASSERT_EQ(stat(SpoolFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0711u);  // clients pass through, nobody lists it
    p.endJob(a);
    p.endJob(b);
}

// A fax goes into the block of its submitter (the owner the fax service gave its queued file),
// as a copy that only the submitter can read: root's faxes too, which were readable by everyone.
// The block is made for the submitter when it is missing, and another user's block never sees
// the fax.
TEST_F(FaxBridgeTest, AFaxGoesToItsSubmittersBlockAsACopyOnlyTheSubmitterReads) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
    // A 3000 ms pick-up wait keeps the request in the block long enough for the polling below to
    // see it; the test sets it back to 300 ms at its end.
    setenv("KELDORA_TEST_FAXBRIDGE_PICKUP_MS", "3000", 1);
    std::u16string number = u"0301234";
    // Root submits once for itself and once for kOther; other is always the user the fax is not
    // for.
    for (uid_t submitter : {geteuid(), kOther}) {
        const uid_t other = submitter == kOther ? geteuid() : kOther;
        const std::string doc = Document("mine.tif");
        // The bridge takes the submitter from the owner of the queued file, so the file is given
        // to submitter and made private to it.
        ASSERT_EQ(chown(doc.c_str(), submitter, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(chmod(doc.c_str(), 0600), 0);
        std::u16string file(doc.begin(), doc.end());
        HANDLE h = Start();
        BOOL sent = TRUE;
        std::thread send([&] {
            FAX_SEND fs{};
            fs.SizeOfStruct = sizeof fs;
            fs.FileName = file.data();
            fs.ReceiverNumber = number.data();
            sent = p.send(h, &fs, nullptr);
        });
        TransferRequest* block = nullptr;
        const bool placed = kd::test::WaitFor(
            [&] {
                // Polls the submitter's block until slot 0 holds a pending request; a null block
                // means it has not been made yet.
                block = OpenBridgeBlock(kBridgeBlockSize, false, submitter);
                return block != nullptr && LoadField(block[0].pending) != 0;
            },
            5s, 5ms);
        std::string copy;
        struct stat st {};
        if (placed) {
            // strnlen bounds the read by the field's size, in case the path fills it with no
            // terminator.
            copy.assign(block[0].file, strnlen(block[0].file, sizeof block[0].file));
            EXPECT_EQ(stat(copy.c_str(), &st), 0) << copy;
            EXPECT_STREQ(block[0].to, "0301234");
        }
        // Opened while the request is still pending; stays null if that user has no block.
        TransferRequest* theirs = OpenBridgeBlock(kBridgeBlockSize, false, other);
        // Joined before the ASSERT below so a failing run does not return with the send thread
        // still joinable, which would end the process.
        send.join();
        ASSERT_TRUE(placed) << submitter;
        EXPECT_EQ(st.st_uid, submitter) << copy;
        EXPECT_EQ(st.st_mode & 07777, 0400u) << copy;
        EXPECT_EQ(copy.rfind(SpoolFolder() + "/", 0), 0u) << copy;
        const BridgeObjectPaths paths = BridgeObjects(submitter);
        // The block and its mutex and event all belong to the submitter with mode 0600.
        for (const std::string* path : {&paths.block, &paths.mutex, &paths.event}) {
            struct stat ost {};
            ASSERT_EQ(stat(path->c_str(), &ost), 0) << *path;
            EXPECT_EQ(ost.st_uid, submitter) << *path;
            EXPECT_EQ(ost.st_mode & 07777, 0600u) << *path;
        }
        // Not one slot of the other user's block may carry a status.
        if (theirs != nullptr) {
            for (uint32_t i = 0; i < kBridgeSlotCount; ++i)
                EXPECT_EQ(LoadField(theirs[i].status), 0u) << submitter << " slot " << i;
        }
        EXPECT_FALSE(sent);  // no client here
        EXPECT_EQ(Status(h).first, FS_LINE_UNAVAILABLE);
        EXPECT_TRUE(SpoolFiles().empty());
        p.endJob(h);
        CloseBridgeBlock(submitter);
        CloseBridgeBlock(other);
    }
    setenv("KELDORA_TEST_FAXBRIDGE_PICKUP_MS", "300", 1);
}

// A spool folder that is a link, or a link put where a copy is made, is never written through.
TEST_F(FaxBridgeTest, TheSpoolFolderIsNeverReachedThroughALink) {
    const std::string doc = Document("linked.tif");
    const std::string elsewhere = sandbox->path("tmp/elsewhere");
    // The link will lead here, so this folder must stay empty.
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    const std::string spool = SpoolFolder();
    // The real spool folder must exist so it can be moved aside and put back afterwards.
    ASSERT_TRUE(kd::sys::MakeDirs(spool, 0711));
    const std::string saved = spool + ".saved";
    ASSERT_EQ(rename(spool.c_str(), saved.c_str()), 0);
    // From here on the spool path is a symlink to elsewhere.
    ASSERT_EQ(symlink(elsewhere.c_str(), spool.c_str()), 0);
    HANDLE h = Start();
    std::u16string file(doc.begin(), doc.end());
    std::u16string number = u"0301234";
    FAX_SEND send{};
    send.SizeOfStruct = sizeof send;
    send.FileName = file.data();
    send.ReceiverNumber = number.data();
    EXPECT_FALSE(p.send(h, &send, nullptr));
    EXPECT_EQ(Status(h).first, FS_FATAL_ERROR);
    DIR* d = opendir(elsewhere.c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    while (dirent* e = readdir(d)) entries += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(entries, 0);
    // The link is removed before the saved folder is renamed back into its place.
    unlink(spool.c_str());
    ASSERT_EQ(rename(saved.c_str(), spool.c_str()), 0);
    p.endJob(h);
}

}  // namespace
