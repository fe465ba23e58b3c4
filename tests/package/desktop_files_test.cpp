// The desktop entries the package ships, as the desktop's own checker sees them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace kd::test {
namespace {

using namespace std::chrono_literals;

TEST(DesktopEntries, EveryShippedEntryPassesTheChecker) {
    const char kValidator[] = "/usr/bin/desktop-file-validate";
    if (access(kValidator, X_OK) != 0)
        GTEST_SKIP() << "desktop-file-validate is missing (package desktop-file-utils; "
                        "./dev.sh deps installs it)";
    std::vector<std::string> entries;
    for (const auto& e :
         std::filesystem::recursive_directory_iterator(SourcePath("packaging/desktop")))
        if (e.path().extension() == ".desktop") entries.push_back(e.path().string());
    // The launcher's, the tel: handler's, the administration's and the session's entry.
    ASSERT_GE(entries.size(), 4u);
    for (const std::string& entry : entries) {
        const RunResult r = kd::test::Run(kValidator, {entry}, 60s);
        EXPECT_EQ(r.exitCode, 0) << entry << "\n" << r.out << r.err;
        // Hints are suggestions; errors and warnings are faults of the entry.
        const std::string said = r.out + r.err;
        EXPECT_EQ(said.find("error:"), std::string::npos) << said;
        EXPECT_EQ(said.find("warning:"), std::string::npos) << said;
    }
}

}  // namespace
}  // namespace kd::test
