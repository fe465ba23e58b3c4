/*
 * Sets up a spool folder under the user data home for spool tests, then writes job files and
 * images there and reads job files back. InitSpool must run first, because it records the scratch
 * place and makes the folder, and Path, WriteJob and ReadBack all build on that folder.
 * SpoolTest's SetUp runs the logged test's setup and then InitSpool with the sandbox root.
 */
#include "tests/spool/spool_fixture.h"

#include "platform/system/folders.h"
#include "tests/counterparts/server/fixtures.h"

namespace spooltest {

void SpoolFolder::InitSpool(const std::string& scratch) {
    scratch_ = scratch;
    folder = kd::sys::JoinPath(kd::sys::UserDataHome(), "KELDORA/spool");
    ASSERT_TRUE(kd::sys::MakeDirs(folder, 0700));
}

std::string SpoolFolder::Path(const std::string& name) const {
    return kd::sys::JoinPath(folder, name);
}

void SpoolFolder::WriteJob(const std::string& name, const std::string& guid,
                           const std::string& image, const std::string& extraLines) {
    // Every line ends in CRLF, and extraLines is appended unchanged, so each extra line must bring
    // its own CRLF.
    kd::test::WriteFile(Path(name), "GUID: " + guid + "\r\nDCNR: 1\r\nFILE: " + image +
                                        "\r\nPGNM: 1\r\n" + extraLines);
}

void SpoolFolder::WriteImage(const std::string& name, int pages) {
    kd::test::WriteFile(Path(name), simtest::MakeTiff(scratch_, pages));
}

kd::spool::SpoolJob SpoolFolder::ReadBack(const std::string& name) {
    kd::spool::SpoolJob job;
    kd::spool::FileStamp stamp;
    kd::spool::JobFileError why{};
    EXPECT_EQ(kd::spool::ReadJobFile(folder, name, job, stamp, &why),
              kd::spool::ReadOutcome::kValid)
        << name << ": " << kd::spool::JobFileErrorText(why);
    return job;
}

void SpoolTest::SetUp() {
    LoggedTest::SetUp();
    InitSpool(sandbox.root());
}

}  // namespace spooltest
