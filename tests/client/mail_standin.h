// The user's mail program as the mail hand-off meets it in the tests: a stand-in xdg-email, put
// first on PATH, that records its arguments and ends with the code the test chose; and the
// independent check of the PDF it was handed.
#pragma once

#include <string>
#include <vector>

#include "tests/harness/process.h"

namespace kd::test {

class MailStandIn {
  public:
    // The stand-in lives in `folder` (made here); its record beside it.
    explicit MailStandIn(const std::string& folder);
    // Writes the stand-in, which ends with `exitCode`; false when it could not be written.
    bool Install(int exitCode);
    // The folder to put first on PATH.
    const std::string& bin() const { return bin_; }
    // PATH with the stand-in's folder first, before `path`.
    std::string PathWithStandIn(const std::string& path) const;
    // The arguments of every run so far, in order; empty when it never ran.
    std::vector<std::string> Recorded() const;
    // Forgets the runs so far.
    void Forget() const;
    const std::string& record() const { return record_; }

  private:
    std::string bin_, record_;
};

// A program of the machine by its name, from the PATH the test started with; empty when absent.
std::string MachineProgram(const std::string& name);

// "qpdf --check" on `pdf`: exit code 0 when qpdf takes it as a sound PDF. Without qpdf on the
// machine the exit code is -1 and `err` says which Debian package is missing.
RunResult CheckPdf(const std::string& pdf);

}  // namespace kd::test
