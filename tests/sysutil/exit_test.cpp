// The end of a process whose threads still log and read settings: the base library's objects
// must outlive every one of those calls.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

using kd::test::SandboxTest;

TEST_F(SandboxTest, ExitWhileThreadsStillLogAndReadSettingsIsClean) {
    auto r = kd::test::Run(kd::test::BuildPath("tests/sysutil/sysutil_exit_probe"), {},
                           std::chrono::seconds(60));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "workers started\n");
    for (const char* report : {"AddressSanitizer", "ThreadSanitizer", "runtime error"})
        EXPECT_EQ(r.err.find(report), std::string::npos) << r.err;
}
