// A spool folder in the test's sandbox, with job files and images written the way the port
// monitor writes them.
#pragma once

#include <string>

#include "client/spool/job_list.h"
#include "tests/sysutil/log_capture.h"

namespace spooltest {

class SpoolTest : public kd::test::LoggedTest {
  protected:
    void SetUp() override;
    // $XDG_DATA_HOME/KELDORA/spool, created.
    std::string folder;
    std::string Path(const std::string& name) const;
    // A job file of the usual shape: GUID, DCNR 1, FILE, PGNM and the extra lines given.
    void WriteJob(const std::string& name, const std::string& guid, const std::string& image,
                  const std::string& extraLines = "");
    // A small valid fax TIFF of `pages` pages.
    void WriteImage(const std::string& name, int pages = 1);
    // The parsed job file, failing the test when it does not parse.
    kd::spool::SpoolJob ReadBack(const std::string& name);
};

}  // namespace spooltest
