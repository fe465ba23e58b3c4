#include "tests/spool/spool_fixture.h"

#include "platform/system/folders.h"
#include "tests/counterparts/server/fixtures.h"

namespace spooltest {

void SpoolTest::SetUp() {
    LoggedTest::SetUp();
    folder = kd::sys::JoinPath(kd::sys::UserDataHome(), "KELDORA/spool");
    ASSERT_TRUE(kd::sys::MakeDirs(folder, 0700));
}

std::string SpoolTest::Path(const std::string& name) const {
    return kd::sys::JoinPath(folder, name);
}

void SpoolTest::WriteJob(const std::string& name, const std::string& guid, const std::string& image,
                         const std::string& extraLines) {
    kd::test::WriteFile(Path(name), "GUID: " + guid + "\r\nDCNR: 1\r\nFILE: " + image +
                                        "\r\nPGNM: 1\r\n" + extraLines);
}

void SpoolTest::WriteImage(const std::string& name, int pages) {
    kd::test::WriteFile(Path(name), simtest::MakeTiff(sandbox.root(), pages));
}

kd::spool::SpoolJob SpoolTest::ReadBack(const std::string& name) {
    kd::spool::SpoolJob job;
    kd::spool::FileStamp stamp;
    kd::spool::JobFileError why{};
    EXPECT_EQ(kd::spool::ReadJobFile(folder, name, job, stamp, &why),
              kd::spool::ReadOutcome::kValid)
        << name << ": " << kd::spool::JobFileErrorText(why);
    return job;
}

}  // namespace spooltest
