// A spool folder in the test's sandbox, with job files and images written the way the port
// monitor writes them, and a clock the test sets.
#pragma once

#include <atomic>
#include <string>

#include "client/spool/clock.h"
#include "client/spool/job_list.h"
#include "tests/sysutil/log_capture.h"

namespace spooltest {

class SpoolFolder {
  public:
    // $XDG_DATA_HOME/KELDORA/spool, created; `scratch` is where helper files may go.
    void InitSpool(const std::string& scratch);
    std::string folder;
    std::string Path(const std::string& name) const;
    // A job file of the usual shape: GUID, DCNR 1, FILE, PGNM and the extra lines given.
    void WriteJob(const std::string& name, const std::string& guid, const std::string& image,
                  const std::string& extraLines = "");
    // A small valid fax TIFF of `pages` pages.
    void WriteImage(const std::string& name, int pages = 1);
    // The parsed job file, failing the test when it does not parse.
    kd::spool::SpoolJob ReadBack(const std::string& name);

  private:
    std::string scratch_;
};

class SpoolTest : public kd::test::LoggedTest, public SpoolFolder {
  protected:
    void SetUp() override;
};

// Time as the test sets it; a sleep only moves the ticks on.
class TestClock : public kd::spool::SpoolClock {
  public:
    std::atomic<uint32_t> now{1700000000};
    std::atomic<uint64_t> ticks{1000};
    uint32_t Now() override { return now.load(); }
    uint64_t Ticks() override { return ticks.load(); }
    void Sleep(uint32_t ms, const std::atomic<bool>&) override { ticks += ms; }
};

}  // namespace spooltest
