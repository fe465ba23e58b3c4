// What a user does to a job: cancel, restart, delete (to the trash), open and save.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "client/faxdoc/pdf_writer.h"
#include "client/spool/job_actions.h"
#include "client/spool/trash.h"
#include "platform/system/folders.h"
#include "tests/harness/sandbox.h"
#include "tests/spool/spool_fixture.h"

using kd::spool::SpoolJob;

namespace {

// Adds lookup helpers to the spool fixture, so each test acts on jobs exactly as the list reports
// them.
class JobActions : public spooltest::SpoolTest {
  protected:
    // Scans and returns the listed job of `name`.
    SpoolJob Listed(kd::spool::JobList& list, const std::string& name) {
        // Rescans first, so files written since the last scan are listed.
        list.Scan();
        SpoolJob job;
        for (size_t i = 0; i < list.Count(); ++i)
            if (list.Get(i, job) && job.jobFile == name) return job;
        // Records the miss but returns an empty job, so the test goes on and reports its other
        // failures too.
        ADD_FAILURE() << name << " not listed";
        return job;
    }
    std::string Trashed(const std::string& name) const {
        // The place of `name` inside the files folder of the home trash.
        return kd::sys::JoinPath(kd::spool::HomeTrash(), "files/" + name);
    }
};

}  // namespace

TEST_F(JobActions, CancelClosesAnOwnJobAndAsksTheServerForOneItOwns) {
    // STAT 602, TCNT 2 and SEND 99 describe a job handled locally; srv.kdj carries ASYN 1, which
    // marks the job the test name calls server-owned.
    WriteJob("own.kdj", "g-own", "a.tif", "STAT: 602\r\nTCNT: 2\r\nSEND: 99\r\n");
    WriteJob("srv.kdj", "g-srv", "a.tif", "STAT: 120\r\nTCNT: 3\r\nASYN: 1\r\n");
    kd::spool::JobList list(folder);
    SpoolJob own = Listed(list, "own.kdj");
    SpoolJob srv = Listed(list, "srv.kdj");
    ASSERT_TRUE(kd::spool::CancelFaxJob(list, own));
    ASSERT_TRUE(kd::spool::CancelFaxJob(list, srv));
    SpoolJob a = ReadBack("own.kdj"), b = ReadBack("srv.kdj");
    EXPECT_EQ(a.stat, 201u);
    // 0x10000002 is the count 2 with the top mark added, the pattern the crash test reads as
    // closed after a given number of attempts.
    EXPECT_EQ(a.tcnt, 0x10000002u);
    EXPECT_EQ(a.send, 0u);
    EXPECT_EQ(b.stat, 212u);
    EXPECT_EQ(b.tcnt, 3u) << "TCNT stays as it was";
    // The server-owned job is not closed here; a request is recorded in SEND instead.
    EXPECT_NE(b.send, 0u);
    // The list already holds the new state.
    EXPECT_EQ(Listed(list, "own.kdj").stat, 201u);
}

TEST_F(JobActions, RestartOfASentJobWritesTheNextFreeCopy) {
    // TCNT 268435457 is 0x10000001: closed after one attempt. With a.000.kdj already present, the
    // first free copy name is a.001.kdj.
    WriteJob("a.kdj", "g-a", "a.tif", "STAT: 200\r\nTCNT: 268435457\r\nODLG: 1\r\nLCON: 5\r\n");
    WriteJob("a.000.kdj", "g-a0", "a.tif");
    kd::spool::JobList list(folder);
    SpoolJob job = Listed(list, "a.kdj");
    ASSERT_TRUE(kd::spool::RestartFaxJob(list, job, false));
    // The caller's job is updated to describe the copy.
    EXPECT_EQ(job.jobFile, "a.001.kdj");
    SpoolJob copy = ReadBack("a.001.kdj");
    EXPECT_NE(copy.guid, "g-a");
    // The copy gets a fresh 36-character GUID, so the server never takes it for the old job.
    EXPECT_EQ(copy.guid.size(), 36u);
    EXPECT_EQ(copy.file, "a.tif");
    EXPECT_EQ(copy.stat, 0u);
    EXPECT_EQ(copy.tcnt, 0u);
    EXPECT_EQ(copy.odlg, 0u);
    EXPECT_EQ(copy.lcon, 0u);
    EXPECT_EQ(ReadBack("a.kdj").stat, 200u) << "the old file stays";
    // A copy of the copy counts on from the same base.
    EXPECT_EQ(kd::spool::CopyJobFileName(folder, "a.001.kdj"), "a.002.kdj");
}

TEST_F(JobActions, RestartOfAFailedJobResetsItInPlace) {
    // (ATMP: a send was cut off; the user asks for a new one, not for following that one.)
    WriteJob("b.kdj", "g-b", "b.tif",
             "STAT: 404\r\nTCNT: 268435457\r\nASYN: 1\r\nUPDT: 7\r\nATMP: 1\r\n");
    kd::spool::JobList list(folder);
    SpoolJob job = Listed(list, "b.kdj");
    ASSERT_TRUE(kd::spool::RestartFaxJob(list, job, false));
    SpoolJob back = ReadBack("b.kdj");
    EXPECT_EQ(back.guid, "g-b");
    // Same file and GUID, with STAT, TCNT, ASYN, UPDT and ATMP all cleared.
    EXPECT_EQ(back.stat + back.tcnt + back.asyn + back.updt + back.atmp, 0u);
}

TEST_F(JobActions, NoCopyNameLeftRefusesRatherThanOverwrite) {
    // Takes all 1000 three-digit names from c.000 to c.999, so no copy name is free.
    for (int i = 0; i < 1000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "c.%03d.kdj", i);
        kd::test::WriteFile(Path(name), "x");
    }
    // An empty name is the refusal.
    EXPECT_EQ(kd::spool::CopyJobFileName(folder, "c.kdj"), "");
    WriteJob("c.kdj", "g-c", "c.tif", "STAT: 200\r\n");
    kd::spool::JobList list(folder);
    SpoolJob job = Listed(list, "c.kdj");
    EXPECT_FALSE(kd::spool::RestartFaxJob(list, job, true));
    // Refusing must leave the last numbered file as it was.
    EXPECT_EQ(kd::test::ReadFile(Path("c.999.kdj")), "x");
}

TEST_F(JobActions, DeleteKeepsASharedImageUntilTheLastJobGoes) {
    WriteImage("shared.tif");
    WriteJob("one.kdj", "g-1", "shared.tif");
    WriteJob("two.kdj", "g-2", "shared.tif");
    // A log of the same base name goes to the trash along with its job.
    kd::test::WriteFile(Path("one.log"), "transfer log");
    kd::spool::JobList list(folder);
    SpoolJob one = Listed(list, "one.kdj");
    ASSERT_TRUE(kd::spool::DeleteFaxJob(list, one));
    EXPECT_FALSE(kd::test::FileExists(Path("one.kdj")));
    EXPECT_FALSE(kd::test::FileExists(Path("one.log")));
    EXPECT_TRUE(kd::test::FileExists(Path("shared.tif")));
    EXPECT_TRUE(kd::test::FileExists(Trashed("one.kdj")));
    EXPECT_TRUE(kd::test::FileExists(Trashed("one.log")));
    std::string info =
        kd::test::ReadFile(kd::sys::JoinPath(kd::spool::HomeTrash(), "info/one.kdj.trashinfo"));
    // The trashinfo follows the desktop trash format: a [Trash Info] header, the original absolute
    // Path, then DeletionDate.
    EXPECT_NE(info.find("[Trash Info]\nPath=" + Path("one.kdj") + "\nDeletionDate="),
              std::string::npos)
        << info;

    SpoolJob two = Listed(list, "two.kdj");
    ASSERT_TRUE(kd::spool::DeleteFaxJob(list, two));
    // The image goes only with the last job that names it.
    EXPECT_FALSE(kd::test::FileExists(Path("shared.tif")));
    EXPECT_TRUE(kd::test::FileExists(Trashed("shared.tif")));
    list.Scan();
    SpoolJob any;
    // Whatever entries Count still reports, Get refuses each one once its file is gone.
    for (size_t i = 0; i < list.Count(); ++i) EXPECT_FALSE(list.Get(i, any)) << i;
}

TEST_F(JobActions, ADeletedJobIsNotWrittenBackAndTheTrashKeepsBothOfOneName) {
    WriteImage("i.tif");
    WriteJob("j.kdj", "g-j", "i.tif");
    kd::spool::JobList list(folder);
    SpoolJob stale = Listed(list, "j.kdj");
    ASSERT_TRUE(kd::spool::DeleteFaxJob(list, stale));
    // A copy taken before the delete (the scheduler's) must not bring the job back.
    stale.stat = 602;
    // Write refuses a job that was deleted, so a stale copy cannot recreate the file.
    EXPECT_FALSE(list.Write(stale));
    EXPECT_FALSE(kd::test::FileExists(Path("j.kdj")));
    // A second job file of the same name goes to the trash beside the first.
    WriteJob("j.kdj", "g-j2", "i2.tif");
    SpoolJob again = Listed(list, "j.kdj");
    ASSERT_TRUE(kd::spool::DeleteFaxJob(list, again));
    EXPECT_TRUE(kd::test::FileExists(Trashed("j.kdj")));
    // A second trashed file of the same name gets a ".2" suffix, and the earlier one is kept.
    EXPECT_TRUE(kd::test::FileExists(Trashed("j.kdj.2")));
    EXPECT_NE(kd::test::ReadFile(Trashed("j.kdj.2")).find("g-j2"), std::string::npos);
}

TEST_F(JobActions, OpenHandsThePathToTheOpenerAsOneArgument) {
    // An opener that records its arguments, one per line, in place of the desktop's.
    const std::string bin = sandbox.path("bin");
    ASSERT_TRUE(kd::sys::MakeDirs(bin));
    const std::string record = sandbox.path("opened.txt");
    // Writes each argument it receives on its own line, so a path split into several arguments
    // would show up as several lines.
    kd::test::WriteFile(
        bin + "/xdg-open",
        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record + "'\nexit 0\n");
    ASSERT_EQ(chmod((bin + "/xdg-open").c_str(), 0755), 0);
    std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Puts the recording opener ahead of the system's in PATH.
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    // A space, a semicolon, a command substitution and a quote: passed through a shell, this name
    // would be split or would run touch.
    const std::string odd = "a b;$(touch pwned)'.tif";
    WriteImage(odd);
    WriteJob("o.kdj", "g-o", odd);
    kd::spool::JobList list(folder);
    EXPECT_TRUE(kd::spool::OpenFaxDocument(list, Listed(list, "o.kdj")));
    // Restores PATH before the checks, so a failing check does not leave the rest of the process
    // with it changed.
    setenv("PATH", oldPath.c_str(), 1);
    // Exactly one line holding the whole path shows it arrived as one argument.
    EXPECT_EQ(kd::test::ReadFile(record), Path(odd) + "\n");
    EXPECT_FALSE(kd::test::FileExists(sandbox.path("pwned")));
}

TEST_F(JobActions, SaveWritesATiffCopyAndRefusesOtherKinds) {
    WriteImage("s.tif", 2);
    WriteJob("s.kdj", "g-s", "s.tif", "DATE: 1700000000\r\nNMBR: 030/123\r\n");
    kd::spool::JobList list(folder);
    SpoolJob job = Listed(list, "s.kdj");
    const std::string target = sandbox.path("Kopie.TIF");
    // An upper-case .TIF extension still counts as TIFF, and the save is a byte-for-byte copy.
    EXPECT_TRUE(kd::spool::SaveFaxDocumentAs(list, job, target, TIFFToPDF));
    EXPECT_EQ(kd::test::ReadFile(target), kd::test::ReadFile(Path("s.tif")));
    // An unsupported extension is refused without creating the file, as the check further down
    // confirms.
    EXPECT_FALSE(kd::spool::SaveFaxDocumentAs(list, job, sandbox.path("Kopie.png"), TIFFToPDF));
    // PDF through the fax documents library's writer, when the caller hands it over.
    EXPECT_FALSE(kd::spool::SaveFaxDocumentAs(list, job, sandbox.path("Kopie.pdf"), {}));
    EXPECT_TRUE(kd::spool::SaveFaxDocumentAs(list, job, sandbox.path("Kopie.pdf"), TIFFToPDF));
    std::string pdf = kd::test::ReadFile(sandbox.path("Kopie.pdf"));
    EXPECT_EQ(pdf.rfind("%PDF-", 0), 0u);
    // "/Count 2" is the page count of the PDF's page tree, so both TIFF pages arrived.
    EXPECT_NE(pdf.find("/Count 2"), std::string::npos) << "both pages";
    EXPECT_FALSE(kd::test::FileExists(sandbox.path("Kopie.png")));
    // The proposal never holds a slash, whatever the number holds.
    std::string proposed = kd::spool::ProposedSaveName(job);
    EXPECT_EQ(proposed.rfind("Fax_20", 0), 0u) << proposed;
    // The slash in "030/123" becomes an underscore, so the proposal stays a single file name.
    EXPECT_NE(proposed.find("_030_123"), std::string::npos) << proposed;
}
