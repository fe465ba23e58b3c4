// The spool watch against a real folder: its rhythm, new, changed, deleted and half-written job
// files, many files at once, the number hand-over files and the administration's options.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "client/spool/job_list.h"
#include "client/spool/number_handover.h"
#include "client/spool/spool_watch.h"
#include "common/cpp/settings.h"
#include "platform/system/files.h"
#include "platform/system/folders.h"
#include "tests/harness/sandbox.h"
#include "tests/spool/spool_fixture.h"

using kd::spool::JobList;
using kd::spool::SpoolJob;
using kd::spool::WatchRhythm;
using namespace std::chrono_literals;

namespace {

// Each test gets a fresh spool folder from SpoolTest, and Find walks the list by index, skipping
// slots whose Get fails, so an entry kept after its file is gone does not count as found.
class SpoolWatchTest : public spooltest::SpoolTest {
  protected:
    // The listed, used job of `name`; false when there is none.
    static bool Find(JobList& list, const std::string& name, SpoolJob* out = nullptr) {
        SpoolJob j;
        for (size_t i = 0; i < list.Count(); ++i)
            if (list.Get(i, j) && j.jobFile == name) {
                if (out) *out = j;
                return true;
            }
        return false;
    }
};

}  // namespace

// The worked numbers: a change at 1200 asked about at 1300 leaves 1200 + 1000 - 1300 = 900; a
// writer changing every 800 ms from 3000 never leaves a quiet second, so the scan falls due at
// 3000 + 5000 = 8000, which is 200 at 7800 and 1 at 7999.
TEST(WatchRhythmTest, ScansAfterAQuietSecondAndNeverHoldsBackLong) {
    struct Step {
        char what;      // 'c' change, 's' scan done, '?' ask
        uint64_t at;    // ticks
        uint64_t wait;  // for '?': expected wait
    } steps[] = {
        {'?', 0, 1000},  // quiet folder: a scan every second
        {'?', 400, 600},
        {'c', 500, 0},  // a change: one second of quiet from it
        {'?', 500, 1000},
        {'c', 1200, 0},  // another change pushes the scan out
        {'?', 1300, 900},
        {'?', 2200, 0},  // quiet since 1200: due
        {'s', 2200, 0},
        {'?', 2200, 1000},
        {'c', 3000, 0},  // a writer that never stops: changes
                         // every 800 ms
        {'c', 3800, 0},
        {'c', 4600, 0},
        {'c', 5400, 0},
        {'c', 6200, 0},
        {'c', 7000, 0},
        {'c', 7800, 0},
        {'?', 7800, 200},  // ... is scanned five seconds after
                           // its first change
        {'?', 7999, 1},
        {'?', 8000, 0},
    };
    // The first ask at tick 0 waits the full 1000 and the one at 400 waits 600, so the rhythm
    // counts its first second from tick 0.
    WatchRhythm r(0);
    for (const Step& s : steps) {
        if (s.what == 'c') r.Changed(s.at);
        if (s.what == 's') r.Scanned(s.at);
        if (s.what == '?') {
            // Only '?' rows check anything; 'c' and 's' rows feed Changed and Scanned with the
            // same ticks and expect no result.
            EXPECT_EQ(r.WaitMs(s.at), s.wait) << "at " << s.at;
        }
    }
}

TEST_F(SpoolWatchTest, NewChangedTwiceWithinASecondAndDeleted) {
    JobList list(folder);
    kd::spool::SpoolWatch watch(list);
    ASSERT_TRUE(watch.Start());
    WriteJob("n.kdj", "g-n", "n.tif");
    // The watch runs on its own thread, so the test polls the list for up to ten seconds rather
    // than expecting the job at once.
    ASSERT_TRUE(kd::test::WaitFor([&] { return Find(list, "n.kdj"); }, 10s));
    EXPECT_NE(list.LastAdditionTime(), 0u);

    // Two rewrites right after each other, in place and by rename, the last one wins.
    SpoolJob j;
    ASSERT_TRUE(Find(list, "n.kdj", &j));
    // The two writes follow each other with no pause, inside the watch's quiet second; the list
    // must end at STAT 602 and must not fall back to 601.
    j.stat = 601;
    ASSERT_TRUE(kd::spool::WriteJobFileAt(folder, j));
    j.stat = 602;
    ASSERT_TRUE(kd::spool::WriteJobFileAt(folder, j));
    ASSERT_TRUE(kd::test::WaitFor([&] { return Find(list, "n.kdj", &j) && j.stat == 602; }, 10s));
    EXPECT_NE(list.LastChangeTime(), 0u);

    ASSERT_EQ(unlink(Path("n.kdj").c_str()), 0);
    ASSERT_TRUE(kd::test::WaitFor([&] { return !Find(list, "n.kdj"); }, 10s));
    EXPECT_EQ(list.Count(), 1u) << "the tray keeps the entry, not used";
    EXPECT_TRUE(watch.Stop());
}

TEST_F(SpoolWatchTest, ARewriteInTheSameSecondIsReadAgain) {
    WriteJob("s.kdj", "g-s", "s.tif", "STAT: 601\r\n");
    JobList list(folder);
    list.Scan();
    struct stat before {};
    ASSERT_EQ(stat(Path("s.kdj").c_str(), &before), 0);
    // Same size, same inode, same whole second: only the nanoseconds tell the versions apart.
    int fd = open(Path("s.kdj").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string text = kd::test::ReadFile(Path("s.kdj"));
    text.replace(text.find("601"), 3, "602");
    ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    // Only the nanoseconds move, modulo one billion so the value stays valid (999999999 becomes
    // 0), while the seconds and the access time stay as they were.
    times[1].tv_nsec = (before.st_mtim.tv_nsec + 1) % 1000000000;
    ASSERT_EQ(futimens(fd, times), 0);
    close(fd);
    // No watch runs here; Scan is called directly and must count the file as changed even though
    // size, inode and whole second are unchanged.
    auto r = list.Scan();
    EXPECT_EQ(r.changed, 1u);
    SpoolJob j;
    ASSERT_TRUE(Find(list, "s.kdj", &j));
    EXPECT_EQ(j.stat, 602u);
}

TEST_F(SpoolWatchTest, TheListKnowsTheVersionItWroteAndReadsOnlyOtherWriters) {
    WriteJob("w.kdj", "g-w", "w.tif");
    JobList list(folder);
    list.Scan();
    SpoolJob j;
    ASSERT_TRUE(Find(list, "w.kdj", &j));
    // A scan that took the list's own write for a change could meet the file's older version
    // while the write is under way and put the job back into an earlier state: a sent job
    // would be sent again.
    j.stat = 103;
    // Both writes go through the list itself, so the scan that follows must count nothing changed
    // and keep STAT 200.
    ASSERT_TRUE(list.Write(j));
    j.stat = 200;
    ASSERT_TRUE(list.Write(j));
    EXPECT_EQ(list.Scan().changed, 0u);
    ASSERT_TRUE(Find(list, "w.kdj", &j));
    EXPECT_EQ(j.stat, 200u);
    // Another writer's version is read.
    j.stat = 201;
    // WriteJobFileAt writes past the list, the way another process would, so the next scan must
    // count exactly one change.
    ASSERT_TRUE(kd::spool::WriteJobFileAt(folder, j));
    EXPECT_EQ(list.Scan().changed, 1u);
    ASSERT_TRUE(Find(list, "w.kdj", &j));
    EXPECT_EQ(j.stat, 201u);
}

TEST_F(SpoolWatchTest, AnUnchangedFolderIsScannedWithoutOpeningAFile) {
    for (int i = 0; i < 50; ++i)
        WriteJob("j" + std::to_string(i) + ".kdj", "g" + std::to_string(i), "x.tif");
    JobList list(folder);
    auto first = list.Scan();
    EXPECT_EQ(first.added, 50u);
    EXPECT_NE(LogText().find("] spool directory update: 50 job files, 50 added, 0 changed, "
                             "scanning time "),
              std::string::npos);
    // The open watch is added only after the first scan, so it records just what the second scan
    // opens.
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(inotify_add_watch(in, folder.c_str(), IN_OPEN), 0);
    auto second = list.Scan();
    EXPECT_EQ(second.jobFiles, 50u);
    EXPECT_EQ(second.added + second.changed, 0u);
    // The buffer is aligned for inotify_event so the cast of each record inside it is valid.
    alignas(struct inotify_event) char buf[8192];
    ssize_t got = read(in, buf, sizeof buf);
    // Each record is a header followed by ev->len bytes of name; every event must carry IN_ISDIR,
    // meaning only the folder was opened, and with IN_NONBLOCK a read that finds no event returns
    // -1 and the loop does nothing.
    for (char* p = buf; got > 0 && p < buf + got;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        EXPECT_TRUE(ev->mask & IN_ISDIR) << "opened " << (ev->len ? ev->name : "?");
        p += sizeof(struct inotify_event) + ev->len;
    }
    close(in);
}

// Changes whose names no event brings: the next scan must still list what a full read of the
// folder lists. Each row starts from "keep", "edit" and "gone", then changes "edit", and where it
// can removes "gone" and adds "late", out of the watch's sight.
TEST_F(SpoolWatchTest, ChangesNoEventNamesAreFoundByReadingTheWholeFolder) {
    uint32_t queueLimit = 0;
    {
        // The kernel's limit on queued inotify events decides how many writes overflow the watch's
        // queue; an unreadable limit stays 0 and fails the check below.
        std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
        limit >> queueLimit;
    }
    ASSERT_GT(queueLimit, 0u);
    ASSERT_LT(queueLimit, 1u << 22) << "too many events to overflow the queue in a test";
    const std::string base = folder;
    // The edit keeps the file's length (only 601 turns to 602) and pins both times to one fixed
    // second, so neither size nor modification time shows the new version plainly.
    const auto edit = [](const std::string& path) {
        int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0) << path;
        const std::string text =
            "GUID: g-edit\r\nDCNR: 1\r\nFILE: x.tif\r\nPGNM: 1\r\nSTAT: 602\r\n";
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
        ASSERT_EQ(futimens(fd, times), 0);
        close(fd);
    };
    // added and changed are what the disturbed list's next scan must report.
    struct Row {
        const char* what;
        std::function<void(const std::string& dir)> disturb;
        uint64_t ticksLater;  // how far the clock moves before the scan
        size_t added, changed;
    } rows[] = {
        {"the event queue overflowed",
         [&](const std::string& dir) {
             // Two names in turn, so the kernel cannot fold the events into one.
             int a = open((dir + "/noise-a.tmp").c_str(), O_WRONLY | O_CREAT, 0600);
             int b = open((dir + "/noise-b.tmp").c_str(), O_WRONLY | O_CREAT, 0600);
             ASSERT_GE(a, 0);
             ASSERT_GE(b, 0);
             // queueLimit / 2 + 16 rounds of two writes give queueLimit + 32 events, more than the
             // queue holds; a limit of 16384 gives 8208 rounds and 16416 events.
             for (uint32_t i = 0; i < queueLimit / 2 + 16; ++i) {
                 ASSERT_EQ(pwrite(a, "x", 1, 0), 1);
                 ASSERT_EQ(pwrite(b, "x", 1, 0), 1);
             }
             close(a);
             close(b);
             // These changes come after the overflow, so no event names them: edit changes, gone
             // disappears and late is new, giving 1 added and 1 changed.
             edit(dir + "/edit.kdj");
             ASSERT_EQ(unlink((dir + "/gone.kdj").c_str()), 0);
             WriteJob("late.kdj", "g-late", "x.tif");
         },
         0, 1, 1},
        {"the folder was moved away and made anew",
         [&](const std::string& dir) {
             // The watched folder is replaced by a new one; keep and edit come back by rename as
             // the same files, gone stays in the old folder and late is new.
             const std::string old = dir + ".old";
             ASSERT_EQ(rename(dir.c_str(), old.c_str()), 0);
             ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
             // The same files (same versions) come back; "gone" stays in the old folder.
             ASSERT_EQ(rename((old + "/keep.kdj").c_str(), (dir + "/keep.kdj").c_str()), 0);
             ASSERT_EQ(rename((old + "/edit.kdj").c_str(), (dir + "/edit.kdj").c_str()), 0);
             edit(dir + "/edit.kdj");
             WriteJob("late.kdj", "g-late", "x.tif");
         },
         0, 1, 1},
        {"a file written through a link from elsewhere, seen by the periodic full read",
         [&](const std::string& dir) {
             // The edit goes through a hard link outside the folder, so the folder's watch sees no
             // event, and only moving the clock on by kFullScanEveryMs makes the scan read the
             // whole folder and count the one change.
             const std::string outside = sandbox.path("edit-link.kdj");
             ASSERT_EQ(link((dir + "/edit.kdj").c_str(), outside.c_str()), 0);
             edit(outside);
         },
         JobList::kFullScanEveryMs, 0, 1},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row gets its own folder (base-0, base-1, base-2), and WriteJob and Path follow the
        // reassigned member, so the folder that row two moves away leaves later rows untouched.
        folder = base + "-" + std::to_string(n++);
        ASSERT_TRUE(kd::sys::MakeDirs(folder, 0700));
        WriteJob("keep.kdj", "g-keep", "x.tif");
        WriteJob("edit.kdj", "g-edit", "x.tif", "STAT: 601\r\n");
        WriteJob("gone.kdj", "g-gone", "x.tif");
        // TestClock ticks move only when the test adds to them, so ticksLater alone decides
        // whether the next scan is due a full read.
        spooltest::TestClock clock;
        JobList list(folder, clock);
        ASSERT_EQ(list.Scan().added, 3u);
        EXPECT_EQ(list.Scan().jobFiles, 3u);  // from the events alone
        row.disturb(folder);
        // A failed ASSERT inside a lambda only leaves the lambda, so the fatal failure is checked
        // here to stop the test.
        if (HasFatalFailure()) return;
        clock.ticks += row.ticksLater;
        const auto r = list.Scan();
        EXPECT_EQ(r.added, row.added);
        EXPECT_EQ(r.changed, row.changed);

        // What a list that reads this folder for the first time sees.
        JobList fresh(folder, clock);
        fresh.Scan();
        std::map<std::string, uint32_t> want, got;
        SpoolJob j;
        for (size_t i = 0; i < fresh.Count(); ++i)
            if (fresh.Get(i, j)) want[j.jobFile] = j.stat;
        for (size_t i = 0; i < list.Count(); ++i)
            if (list.Get(i, j)) got[j.jobFile] = j.stat;
        EXPECT_EQ(got, want);
        EXPECT_EQ(got["edit.kdj"], 602u);
        EXPECT_EQ(r.jobFiles, want.size());
    }
}

TEST_F(SpoolWatchTest, AFolderRemovedUnderTheWatchIsMadeAgainAndWatched) {
    JobList list(folder);
    kd::spool::SpoolWatch watch(list);
    ASSERT_TRUE(watch.Start());
    // Waiting for a first scan makes sure the watch is on the folder before the folder is removed.
    ASSERT_TRUE(kd::test::WaitFor([&] { return watch.scans() >= 1; }, 5s));
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    // The watch must make the folder again by itself; the test only waits for it to appear and
    // then checks that a new job in it is listed.
    ASSERT_TRUE(kd::test::WaitFor([&] { return kd::test::FileExists(folder); }, 10s));
    EXPECT_NE(LogText().find("spool directory " + folder + " went away"), std::string::npos);
    WriteJob("back.kdj", "g-back", "x.tif");
    EXPECT_TRUE(kd::test::WaitFor([&] { return Find(list, "back.kdj"); }, 10s));
    EXPECT_TRUE(watch.Stop());
}

TEST_F(SpoolWatchTest, ASlowWriterIsNotScannedUntilItHasFinished) {
    JobList list(folder);
    kd::spool::SpoolWatch watch(list);
    ASSERT_TRUE(watch.Start());
    ASSERT_TRUE(kd::test::WaitFor([&] { return watch.scans() >= 1; }, 5s));
    // The port monitor's way without a rename: the file grows line by line, 300 ms apart.
    const std::string lines[] = {"GUID: g-slow\r\n", "DCNR: 1\r\n",       "FILE: slow.tif\r\n",
                                 "PGNM: 3\r\n",      "NMBR: 0301234\r\n", "STAT: 0\r\n"};
    int fd = open(Path("slow.kdj").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    uint64_t scansWhileWriting = watch.scans();
    for (const std::string& l : lines) {
        ASSERT_EQ(write(fd, l.data(), l.size()), static_cast<ssize_t>(l.size()));
        std::this_thread::sleep_for(300ms);  // the writer's own pace, not a wait for us
    }
    close(fd);
    EXPECT_EQ(watch.scans(), scansWhileWriting) << "scanned while the writer was busy";
    SpoolJob j;
    ASSERT_TRUE(kd::test::WaitFor([&] { return Find(list, "slow.kdj", &j); }, 10s));
    EXPECT_EQ(j.nmbr, "0301234");
    EXPECT_TRUE(watch.Stop());
}

TEST_F(SpoolWatchTest, TenThousandFilesAreAllListed) {
    constexpr int kFiles = 10000;
    for (int i = 0; i < kFiles; ++i)
        WriteJob("m" + std::to_string(i) + ".kdj", "guid-" + std::to_string(i), "m.tif");
    JobList list(folder);
    kd::spool::SpoolWatch watch(list);
    ASSERT_TRUE(watch.Start());
    ASSERT_TRUE(kd::test::WaitFor([&] { return list.Count() == kFiles; }, 60s)) << list.Count();
    EXPECT_EQ(list.Capacity() % 1024, 0u) << "grows in steps of 1024";
    // One more file after the big listing checks that the watch still reacts at this size.
    WriteJob("m-new.kdj", "guid-new", "m.tif");
    ASSERT_TRUE(kd::test::WaitFor([&] { return list.Count() == kFiles + 1; }, 30s));
    EXPECT_TRUE(watch.Stop());
}

TEST_F(SpoolWatchTest, AdministrationOptionsSortAndCompact) {
    WriteJob("old.kdj", "b", "x.tif", "DATE: 100\r\n");
    WriteJob("new.kdj", "a", "x.tif", "DATE: 300\r\n");
    WriteJob("mid2.kdj", "C", "x.tif", "DATE: 200\r\n");
    WriteJob("mid1.kdj", "b", "x.tif", "DATE: 100\r\nUPDT: 200\r\nDCNR: 1\r\n");
    JobList list(folder);
    list.SetOptions(kd::spool::kOptionSort | kd::spool::kOptionCompact);
    int notified = 0;
    // The notify callback counts how often the list reports news; one scan with four new jobs
    // calls it once.
    list.SetNotify([&] { ++notified; });
    list.Scan();
    EXPECT_EQ(notified, 1);
    std::vector<std::string> order;
    SpoolJob j;
    for (size_t i = 0; i < list.Count(); ++i)
        if (list.Get(i, j)) order.push_back(j.jobFile);
    // The expected order is newest time first, counting UPDT where given: new at 300, then mid1
    // (UPDT 200) and mid2 (DATE 200), then old at 100.
    EXPECT_EQ(order, (std::vector<std::string>{"new.kdj", "mid1.kdj", "mid2.kdj", "old.kdj"}));
    ASSERT_EQ(unlink(Path("mid1.kdj").c_str()), 0);
    list.Scan();
    EXPECT_EQ(list.Count(), 3u) << "the administration drops a vanished job";
    EXPECT_EQ(notified, 1) << "nothing new or changed, nobody told";
}

TEST_F(SpoolWatchTest, HeldScansDoNothing) {
    JobList list(folder);
    list.Hold(false);
    WriteJob("h.kdj", "g-h", "h.tif");
    // Another thread's scan while the administration holds the list: nothing happens.
    std::thread t([&] { EXPECT_EQ(list.Scan().added, 0u); });
    t.join();
    EXPECT_EQ(list.Count(), 0u);
    // Hold(true) lets scans run again, and the file written while the list was held is found by
    // the next scan.
    list.Hold(true);
    EXPECT_EQ(list.Scan().added, 1u);
}

// The rows show which characters count: leading blanks are skipped, then digits, blanks, +, (, ),
// -, *, #, [, ], / and ? are taken until the first other character, so "Fax 030" gives nothing and
// a trailing blank stays; the 35-digit row is cut to 31 characters.
TEST(HandOverNumber, TakesTheNumberCharactersOfTheFirstLine) {
    struct Row {
        const char* line;
        const char* number;
    } rows[] = {
        {" +49 (30) 123-45 Mustermann", "+49 (30) 123-45 "},
        {"0301234", "0301234"},
        {"  *31#[0]/7?x", "*31#[0]/7?"},
        {"Fax 030", ""},
        {"12345678901234567890123456789012345", "1234567890123456789012345678901"},
    };
    for (const Row& r : rows) EXPECT_EQ(kd::spool::HandOverNumber(r.line), r.number) << r.line;
}

TEST_F(SpoolWatchTest, ANewJobWithoutNumberTakesTheHandOverFile) {
    ASSERT_TRUE(RegSetNumber(true, "ClientOptions", 1));
    const std::string handover = kd::sys::JoinPath(kd::sys::UserDataHome(), "KELDORA/nummer.txt");
    kd::test::WriteFile(handover, " +49 (30) 123-45 Mustermann\r\nsecond line\r\n");
    // With this option, the job without NMBR takes its number from nummer.txt, which is then
    // removed, while the job that already has a number keeps it.
    WriteJob("h.kdj", "g-h", "h.tif");
    WriteJob("has.kdj", "g-has", "h.tif", "NMBR: 0409999\r\n");
    JobList list(folder);
    list.Scan();
    SpoolJob j;
    ASSERT_TRUE(Find(list, "h.kdj", &j));
    EXPECT_EQ(j.nmbr, "+49 (30) 123-45");  // the trailing blank goes with the field's rules
    EXPECT_EQ(ReadBack("h.kdj").nmbr, j.nmbr) << "written to the job file";
    EXPECT_FALSE(kd::test::FileExists(handover));
    ASSERT_TRUE(Find(list, "has.kdj", &j));
    EXPECT_EQ(j.nmbr, "0409999");
}

TEST_F(SpoolWatchTest, AQuestionMarkAsksForTheDestination) {
    ASSERT_TRUE(RegSetNumber(true, "ClientOptions", 2));
    const std::string other = kd::sys::JoinPath(kd::sys::UserDataHome(), "Shamrock/capifax.nxt");
    ASSERT_TRUE(kd::sys::MakeDirs(kd::sys::JoinPath(kd::sys::UserDataHome(), "Shamrock")));
    kd::test::WriteFile(other, "0301234?\n");
    // A trailing ? is cut from the number and sets odlg to 1, both for a job file's own NMBR and
    // for a number taken from capifax.nxt, and the flag is written back to the job file.
    WriteJob("q.kdj", "g-q", "q.tif");
    WriteJob("q2.kdj", "g-q2", "q.tif", "NMBR: 0409999?\r\n");
    JobList list(folder);
    list.Scan();
    SpoolJob j;
    ASSERT_TRUE(Find(list, "q2.kdj", &j));
    EXPECT_EQ(j.nmbr, "0409999");
    EXPECT_EQ(j.odlg, 1u);
    SpoolJob back = ReadBack("q2.kdj");
    EXPECT_EQ(back.odlg, 1u);
    ASSERT_TRUE(Find(list, "q.kdj", &j));
    EXPECT_EQ(j.nmbr, "0301234");
    EXPECT_EQ(j.odlg, 1u);
}

TEST_F(SpoolWatchTest, ProcessWatchCreatesTheFolderAndReportsWhenItCannot) {
    // A file where the folder should be.
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    kd::test::WriteFile(folder, "not a folder");
    // While a plain file sits at the folder's path, StartSpoolWatch fails and logs the error; once
    // the file is removed it succeeds and makes the folder itself.
    EXPECT_FALSE(kd::spool::StartSpoolWatch(nullptr, 0));
    EXPECT_NE(LogText().find("error accessing spool directory:"), std::string::npos);
    ASSERT_EQ(unlink(folder.c_str()), 0);
    ASSERT_TRUE(kd::spool::StartSpoolWatch(nullptr, 0));
    WriteJob("p.kdj", "g-p", "p.tif");
    SpoolJob j;
    // GetJobCount and GetSpoolJob read the process-wide watch started above, so the wait ends once
    // the one job is listed at index 0.
    EXPECT_TRUE(kd::test::WaitFor(
        [&] { return kd::spool::GetJobCount() == 1 && kd::spool::GetSpoolJob(j, 0); }, 10s));
    EXPECT_EQ(j.guid, "g-p");
    EXPECT_TRUE(kd::spool::StopSpoolWatch());
    EXPECT_TRUE(Logged("spool watch thread stopped"));
}
