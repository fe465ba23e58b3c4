// Shared pieces of the log tests: a fresh log state per test and readers of the log file.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/cpp/csection/csection_internal.h"
#include "common/cpp/ini_internal.h"
#include "common/cpp/log.h"
#include "common/cpp/log_internal.h"
#include "tests/harness/sandbox.h"

namespace kd::test {

class LogTest : public SandboxTest {
  protected:
    void SetUp() override {
        kd::logging::ResetForTest();
        kd::ini::ResetForTest();
        kd::lockdiag::ResetForTest();
    }
    void TearDown() override {
        kd::logging::ResetForTest();
        kd::ini::ResetForTest();
        kd::lockdiag::ResetForTest();
    }
};

// This process's log file as the facility computes it.
inline std::string OwnLogPath() {
    char buf[4096];
    EXPECT_TRUE(GetLogFilePath(buf, sizeof buf, nullptr));
    return buf;
}

// The lines of a log file without their "\r\n"; a line missing its "\r" fails the test.
inline std::vector<std::string> LogLines(const std::string& path) {
    std::vector<std::string> lines;
    if (!FileExists(path)) return lines;
    std::string text = ReadFile(path);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            ADD_FAILURE() << "unterminated last line: " << text.substr(pos);
            break;
        }
        std::string line = text.substr(pos, nl - pos);
        if (line.empty() || line.back() != '\r')
            ADD_FAILURE() << "line without CR: " << line;
        else
            line.pop_back();
        lines.push_back(line);
        pos = nl + 1;
    }
    return lines;
}

// The message part of each line ("[dd.mm.yyyy hh:mm:ss] " removed).
inline std::vector<std::string> LogMessages(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& l : LogLines(path)) out.push_back(l.size() >= 22 ? l.substr(22) : l);
    return out;
}

inline bool HasMessage(const std::string& path, const std::string& needle) {
    for (const auto& m : LogMessages(path))
        if (m.find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace kd::test
