// A test whose process logs into its own sandbox, with the log's text at hand.
#pragma once

#include <string>

#include "common/cpp/log.h"
#include "common/cpp/log_internal.h"
#include "tests/harness/sandbox.h"

namespace kd::test {

class LoggedTest : public SandboxTest {
  protected:
    void SetUp() override {
        // The log decides on its file at the first line; make that happen in this sandbox.
        kd::logging::ResetForTest();
        char buf[4096];
        ASSERT_TRUE(GetLogFilePath(buf, sizeof buf, nullptr));
        logPath = buf;
    }
    std::string LogText() const { return FileExists(logPath) ? ReadFile(logPath) : std::string(); }
    bool Logged(const std::string& line) const {
        return LogText().find("] " + line + "\r\n") != std::string::npos;
    }

    std::string logPath;
};

}  // namespace kd::test
