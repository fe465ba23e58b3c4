// The address watcher against real address changes, in a network namespace of a helper process
// (it needs the right to make one: root in CI; skipped with the reason elsewhere).
#include <string>

#include "tests/harness/process.h"
#include "tests/net/net_fixture.h"

namespace kd::test {
namespace {

using AddressWatchTest = NetTest;

TEST_F(AddressWatchTest, WatcherSeesAddressesComeAndGo) {
    RunResult r = kd::test::Run(BuildPath("tests/net/net_address_watch_helper"), {},
                                std::chrono::seconds(60));
    if (r.exitCode == 77) GTEST_SKIP() << r.out;
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("step start: <none>\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("step ipv4: 10.9.8.7/255.255.255.0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("step removed: 10.9.8.7/255.255.255.0\n"), std::string::npos) << r.out;

    // The helper's log shows each new list, as an administrator would read it.
    std::string log =
        ReadFile(sandbox.machineRoot() + "/var/log/keldora/net_address_watch_helper.log");
    EXPECT_NE(log.find("] host address: 10.9.8.7\r\n"), std::string::npos) << log;
    EXPECT_TRUE(log.find("] host addresses: 10.9.8.7, [fd00::7]\r\n") != std::string::npos ||
                log.find("] host addresses: [fd00::7], 10.9.8.7\r\n") != std::string::npos)
        << log;
    EXPECT_EQ(log.find("127.0.0.1"), std::string::npos) << log;
}

}  // namespace
}  // namespace kd::test
