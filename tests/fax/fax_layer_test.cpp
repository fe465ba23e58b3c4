// The fax layer: state names as the service's log and everybody else show them, and the job file
// read and written through its one reader and writer, from text and from real files.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "common/fax/fax_states.h"
#include "common/fax/job_file.h"
#include "platform/faxservice/faxd_log.h"
#include "tests/harness/sandbox.h"

namespace {

using kd::fax::JobFields;
using kd::fax::JobFileError;
using kd::fax::ReadOutcome;

TEST(FaxStates, OneNameForEveryStateInEveryLog) {
    const uint32_t states[] = {
        FS_INITIALIZING, FS_DIALING,      FS_TRANSMITTING,     FS_RECEIVING,
        FS_COMPLETED,    FS_HANDLED,      FS_LINE_UNAVAILABLE, FS_BUSY,
        FS_NO_ANSWER,    FS_BAD_ADDRESS,  FS_NO_DIAL_TONE,     FS_DISCONNECTED,
        FS_FATAL_ERROR,  FS_NOT_FAX_CALL, FS_USER_ABORT,       FS_ANSWERED};
    for (uint32_t s : states) {
        const std::string name = FaxStateName(s);
        EXPECT_EQ(name.rfind("FS_", 0), 0u) << std::hex << s;
        EXPECT_NE(name, "FS_?") << std::hex << s;
        // The service's journal names a state exactly as the client's and the tools' logs do.
        EXPECT_EQ(kd::faxd::StateName(s), name);
    }
    EXPECT_STREQ(FaxStateName(FS_BUSY), "FS_BUSY");
    EXPECT_STREQ(FaxStateName(FS_USER_ABORT), "FS_USER_ABORT");
    // Anything else: a mark in the client's lines, the value itself in the service's.
    EXPECT_STREQ(FaxStateName(0), "FS_?");
    EXPECT_STREQ(FaxStateName(0x20000003u), "FS_?");
    EXPECT_EQ(kd::faxd::StateName(0x20000003u), "0x20000003");
}

// A job file of the fax printer as it has always written it, and one the client rewrote.
const std::string kPrinterFile =
    "GUID: 3f2a09c1-d4e5-4a6b-8c7d-0123456789ab\r\nDCNR: 1\r\nDCNM: Rechnung 7\r\n"
    "FILE: fx_3f2a09c1d4e5.tif\r\nNMBR: 0301234\r\nNAME: Hans Meier\r\nODLG: 0\r\n"
    "DATE: 1700000000\r\nPGNM: 2\r\n";
const std::string kClientFile =
    "GUID: 3f2a09c1-d4e5-4a6b-8c7d-0123456789ab\r\nDCNR: 1\r\nDCNM: Rechnung 7\r\n"
    "FILE: fx_3f2a09c1d4e5.tif\r\nNMBR: 0301234\r\nNAME: Hans M\xc3\xbc"
    "ller\r\nTSID: Zentrale\r\nODLG: 1\r\nDATE: 1700000000\r\nUPDT: 1700000100\r\nPGNM: "
    "2\r\nSTAT: 602\r\nTCNT: 268435458\r\nTMAX: 3\r\nCLIP: 030999\r\nATMP: 1\r\n";

TEST(JobFileText, FilesOfBothWritersReadAndComeBackByteForByte) {
    JobFields job;
    ASSERT_EQ(kd::fax::ParseJobText(kClientFile, "c.kdj", job), JobFileError::kNone);
    EXPECT_EQ(job.name, "Hans M\xc3\xbcller");
    EXPECT_EQ(job.tcnt, 268435458u);
    EXPECT_EQ(kd::fax::FormatJobText(job), kClientFile);

    ASSERT_EQ(kd::fax::ParseJobText(kPrinterFile, "p.kdj", job), JobFileError::kNone);
    EXPECT_EQ(job.odlg, 0u);
    EXPECT_FALSE(job.odlgChosen);
    // The printer's "nothing to ask" is written only by the one who chose it.
    job.odlgChosen = true;
    EXPECT_EQ(kd::fax::FormatJobText(job), kPrinterFile);
}

TEST(JobFileText, TheReaderCleansValuesAsStrictlyAsTheWriter) {
    const std::string head = "GUID: g1\nFILE: f.tif\nPGNM: 1\n";
    struct Row {
        const char* what;
        std::string line;
        std::string name;  // NAME as read
    } rows[] = {
        {"broken UTF-8 bytes become '?'", "NAME: M\xfcller \xe2\x82\n", "M?ller ??"},
        {"an overlong form is no character",
         "NAME: a\xc0\xaf"
         "b\n",
         "a??b"},
        {"blanks after the separator go", "NAME:    Meier  \n", "Meier"},
        {"a tab in the value is a blank", "NAME: Hans\tMeier\n", "Hans Meier"},
        {"a C1 control is one blank", "NAME: Hans\xc2\x9bMeier\n", "Hans Meier"},
    };
    for (const Row& r : rows) {
        JobFields job;
        ASSERT_EQ(kd::fax::ParseJobText(head + r.line, "t.kdj", job), JobFileError::kNone)
            << r.what;
        EXPECT_EQ(job.name, r.name) << r.what;
        // What was read is what would be written: no second cleaning changes it.
        JobFields again = job;
        kd::fax::NormalizeJob(again);
        EXPECT_EQ(again.name, job.name) << r.what;
    }
}

class JobFileOnDisk : public kd::test::SandboxTest {
  protected:
    std::string dir = sandbox.tempDir();
};

TEST_F(JobFileOnDisk, WrittenWholeForItsOwnerAlone) {
    JobFields job;
    ASSERT_EQ(kd::fax::ParseJobText(kClientFile, "c.kdj", job), JobFileError::kNone);
    const std::string path = dir + "/c.kdj";
    kd::test::WriteFile(path, "GUID: old\r\n");
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    struct stat written {};
    ASSERT_TRUE(kd::fax::WriteJobFile(path, job, &written));
    EXPECT_EQ(kd::test::ReadFile(path), kClientFile);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_ino, written.st_ino);

    JobFields back;
    struct stat read {};
    EXPECT_EQ(kd::fax::ReadJobFile(path, back, &read), ReadOutcome::kValid);
    EXPECT_EQ(read.st_ino, written.st_ino);
    EXPECT_EQ(kd::fax::FormatJobText(back), kClientFile);

    errno = 0;
    EXPECT_FALSE(kd::fax::WriteJobFile(dir + "/missing/c.kdj", job));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(JobFileOnDisk, OnlyARegularFileOfBoundedSizeIsRead) {
    const std::string real = dir + "/real.kdj";
    kd::test::WriteFile(real, kPrinterFile);
    const std::string link = dir + "/link.kdj";
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    const std::string fifo = dir + "/fifo.kdj";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = dir + "/huge.kdj";
    kd::test::WriteFile(huge, kPrinterFile + std::string(kd::fax::kMaxJobFileBytes, '\n'));

    JobFields job;
    struct stat st {};
    EXPECT_EQ(kd::fax::ReadJobFile(real, job, &st), ReadOutcome::kValid);
    // Never through a link, never waiting for a writer of a FIFO, never a file past the limit.
    for (const std::string& path : {link, fifo, huge, dir + "/gone.kdj"}) {
        JobFileError why = JobFileError::kNoGuid;
        EXPECT_EQ(kd::fax::ReadJobFile(path, job, &st, &why), ReadOutcome::kUnreadable) << path;
        EXPECT_EQ(why, JobFileError::kNone) << path;
    }
}

}  // namespace
