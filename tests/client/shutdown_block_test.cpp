// The shutdown block reason as a login manager inhibitor, over a private bus in the sandbox.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/cpp/sysutil.h"
#include "tests/harness/process.h"
#include "tests/sysutil/log_capture.h"

namespace {

using namespace std::chrono_literals;
using kd::test::ChildProcess;

const char kReason[] =
    "Eine Serververbindung ist aktiv. Bitte warten Sie, bis diese beendet ist um Datenverluste zu "
    "vermeiden.";

class ShutdownBlockTest : public kd::test::LoggedTest {
  protected:
    // A bus of our own standing in for the system bus, with the login manager on it.
    bool StartBus() {
        std::string socket = sandbox.path("run/system_bus");
        kd::test::WriteFile(sandbox.path("bus.conf"),
                            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                            "Configuration 1.0//EN\"\n \"http://www.freedesktop.org/standards/"
                            "dbus/1.0/busconfig.dtd\">\n<busconfig>\n  <type>system</type>\n"
                            "  <listen>unix:path=" +
                                socket +
                                "</listen>\n"
                                "  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
                                "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
                                "    <allow send_destination=\"*\"/>\n"
                                "    <allow receive_sender=\"*\"/>\n  </policy>\n</busconfig>\n");
        bus = std::make_unique<ChildProcess>(
            "/usr/bin/dbus-daemon",
            std::vector<std::string>{"--nofork", "--nopidfile",
                                     "--config-file=" + sandbox.path("bus.conf")});
        // If the socket does not appear within 10s, StartBus returns false before setting the bus
        // address or starting the manager.
        if (!kd::test::WaitFor([&] { return kd::test::FileExists(socket); }, 10s)) return false;
        // The address is set only once the daemon listens, and it directs both the manager and
        // this process's own SetShutdownBlockReason calls to the private bus.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
        manager = std::make_unique<ChildProcess>(kd::test::BuildPath("tests/client/login_manager"),
                                                 std::vector<std::string>{});
        // The manager prints "ready" once it is on the bus; StartBus succeeds only if that happens
        // within 10s.
        return manager->WaitForOutput("ready", 10s);
    }
    // Both tests set this variable, so clearing it here keeps one test's bus address out of the
    // next.
    void TearDown() override { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

    std::unique_ptr<ChildProcess> bus, manager;
};

TEST_F(ShutdownBlockTest, TakesABlockInhibitorWithTheReasonAndReleasesIt) {
    ASSERT_TRUE(StartBus());
    EXPECT_TRUE(SetShutdownBlockReason(kReason));
    EXPECT_TRUE(ShutdownBlockHeld());
    EXPECT_TRUE(manager->WaitForOutput(
        std::string("inhibit what=shutdown who=ZORV-Client why=") + kReason + " mode=block\n", 5s));
    // While the same reason stays set, the inhibitor must stay held, so no release line may
    // appear.
    EXPECT_FALSE(manager->WaitForOutput("released", 300ms));

    // A new text replaces the block: the old one goes, a new one is taken.
    EXPECT_TRUE(SetShutdownBlockReason("x"));
    // Setting a different text must first release the inhibitor held for kReason, then take a new
    // one with "x".
    EXPECT_TRUE(manager->WaitForOutput("released", 5s));
    EXPECT_TRUE(manager->WaitForOutput("why=x mode=block", 5s));

    EXPECT_TRUE(SetShutdownBlockReason(nullptr));
    EXPECT_FALSE(ShutdownBlockHeld());
    EXPECT_TRUE(kd::test::WaitFor(
        [&] {
            std::string out = manager->Stdout();
            // Two "released" lines are expected: one from replacing kReason with "x", and one from
            // clearing the reason with nullptr.
            size_t first = out.find("released"), second = out.find("released", first + 1);
            return second != std::string::npos;
        },
        5s));
}

TEST_F(ShutdownBlockTest, WithoutABusItSaysSoOnceAndGoesOn) {
    // The address names a socket path inside the sandbox that nothing listens on, so each attempt
    // to reach the bus fails.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + sandbox.path("run/no_bus")).c_str(), 1);
    EXPECT_FALSE(SetShutdownBlockReason(kReason));
    EXPECT_FALSE(SetShutdownBlockReason(kReason));
    EXPECT_FALSE(ShutdownBlockHeld());
    EXPECT_TRUE(SetShutdownBlockReason(nullptr));  // nothing to release is fine
    std::string log = LogText();
    size_t first = log.find("shutdown block not available: no system bus");
    EXPECT_NE(first, std::string::npos) << log;
    // The "not available" message is searched for again after its first match, so it must have
    // been logged only once across the two failed calls.
    EXPECT_EQ(log.find("shutdown block not available", first + 1), std::string::npos) << log;
}

}  // namespace
