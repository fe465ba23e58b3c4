// A callback from the dial box or a tel: link and the interactive server test, in this process
// with the tray window on Qt's offscreen platform, against the server simulator on loopback.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <thread>

#include "client/app/client_state.h"
#include "client/app/display.h"
#include "client/app/server_test_window.h"
#include "client/app/tray.h"
#include "client/protocol/protocol_state.h"
#include "common/cpp/display.h"
#include "common/cpp/settings.h"
#include "common/fax/fax_states.h"
#include "tests/counterparts/server/sim_client.h"
#include "tests/harness/client_parts.h"
#include "tests/sysutil/log_capture.h"
#include "tests/toolkit/ui_test_util.h"

namespace kd::client {
namespace {

using kd::test::PumpUntil;

using namespace std::chrono_literals;

class CallbackTest : public kd::test::LoggedTest {
  protected:
    void SetUp() override {
        LoggedTest::SetUp();
        ResetDisplayHash();
        InstallDisplay(&display);
        for (int i = 0; i < kSlotCount; ++i) PrivateSlots().at(i) = TransferRequest{};
    }
    void TearDown() override { InstallDisplay(nullptr); }
    void Serve(const std::vector<std::string>& args) {
        server = std::make_unique<simtest::SimServer>(sandbox, args);
        ASSERT_TRUE(server->ok());
        ASSERT_TRUE(RegSetString(true, "FaxServerName", "127.0.0.1"));
        ASSERT_TRUE(RegSetNumber(true, "KXTPServerPort", static_cast<uint32_t>(server->port())));
        ASSERT_TRUE(RegSetNumber(true, "CryptConnection", 2));
        ASSERT_TRUE(RegSetString(true, "LocalNr", "0301111"));
    }
    std::string Scenario(const std::string& json) {
        std::string path = sandbox.path("scenario.json");
        kd::test::WriteFile(path, json);
        return path;
    }

    BridgePoller bridge{kd::test::ClientTransmitter()};
    TrayWindow tray{kd::test::ClientTransmitter(), bridge};
    TrayDisplay display{&tray};
    std::unique_ptr<simtest::SimServer> server;
};

TEST_F(CallbackTest, CallbackReachesTheServerAndComesBackToTheTray) {
    Serve({"--delay-ms", "300"});
    ShutdownGuard guard([](const char*) { return true; });
    // The copy-data request of the dial box and of "-url": the number with its terminator.
    ASSERT_EQ(StartCallbackRequest(kd::test::ClientTransmitter(), 2, std::string("0409999\0", 8)),
              1u);
    TransferRequest& slot = PrivateSlots().at(0);

    // While the server works the connection counts, and a session end is refused.
    ASSERT_TRUE(PumpUntil([] { return ActiveConnections() == 1; }));
    EXPECT_FALSE(guard.QueryEndSession(ActiveConnections()));
    State().shutdownPending = 0;
    ASSERT_TRUE(PumpUntil([&] { return LoadField(slot.status) == FS_DIALING; }));
    EXPECT_EQ(tray.iconState(), 1);

    ASSERT_TRUE(PumpUntil([&] { return LoadField(slot.done) == 1; }));
    EXPECT_EQ(slot.status, FS_COMPLETED);
    EXPECT_EQ(slot.code, 200u);
    EXPECT_EQ(slot.provisionalCount, 2u);
    EXPECT_STREQ(slot.from, "0301111");  // the own number, filled in by the transfer
    EXPECT_EQ(ActiveConnections(), 0);
    EXPECT_TRUE(guard.QueryEndSession(ActiveConnections()));
    // The status field, the balloon and the tooltip arrive as separate queued calls: wait for
    // the last of them.
    ASSERT_TRUE(PumpUntil([&] {
        return tray.statusText() == "Verbindung hergestellt" &&
               tray.tooltip() == "ZORV-Client 3.0\nVerbindung hergestellt";
    }));
    EXPECT_EQ(tray.iconState(), 1);
    EXPECT_GE(tray.balloonCount(), 3);  // dialling, answered, connected
    for (const char* line :
         {"callback requested to 0409999", "Status: Verbindung mit Server 127.0.0.1",
          "start callback to 0409999 (0301111)", "Status: Nummer wird gewählt",
          "Status: Gegenstelle antwortet", "Status: Verbindung hergestellt"})
        EXPECT_TRUE(Logged(line)) << line;
    auto journal = server->WaitJournal(1);
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0]["request"], "PUT tapi_callback.kdd KXTP/2.0");
    // The slot is free for the next callback.
    EXPECT_EQ(PrivateSlots().FirstFree(), 0);
}

TEST_F(CallbackTest, FailedCallbackShowsTheErrorAndTheErrorIcon) {
    Serve({"--delay-ms", "0", "--scenario", Scenario(R"({"rules": {"0405555": {"final": 602}}})")});
    ASSERT_EQ(StartCallbackRequest(kd::test::ClientTransmitter(), 2, std::string("0405555\0", 8)),
              1u);
    TransferRequest& slot = PrivateSlots().at(0);
    ASSERT_TRUE(PumpUntil([&] { return LoadField(slot.done) == 1; }));
    EXPECT_EQ(slot.status, FS_BUSY);
    ASSERT_TRUE(PumpUntil([&] { return tray.statusText() == "Gegenstelle besetzt"; }));

    // No server at all: the error text, and the icon turns to the error state.
    server.reset();
    ResetDisplayHash();
    ASSERT_EQ(StartCallbackRequest(kd::test::ClientTransmitter(), 2, std::string("0405555\0", 8)),
              1u);
    ASSERT_TRUE(PumpUntil([&] { return LoadField(slot.done) == 1 && slot.code == 609; }));
    EXPECT_EQ(slot.status, FS_LINE_UNAVAILABLE);
    ASSERT_TRUE(PumpUntil([&] { return tray.iconState() == -1; }));
    EXPECT_EQ(tray.statusText(), "Server 127.0.0.1 nicht erreichbar oder nicht aktiv");
    EXPECT_TRUE(Logged("Error: Server 127.0.0.1 nicht erreichbar oder nicht aktiv"));
}

TEST_F(CallbackTest, InteractiveServerTest) {
    // A server that answers: 1, and the owner is usable again.
    Serve({"--delay-ms", "0"});
    QWidget owner;
    owner.show();
    EXPECT_EQ(TestServer(kd::test::ClientTransmitter(), &owner), 1);
    EXPECT_TRUE(owner.isEnabled());
    EXPECT_TRUE(Logged("connect to server, status 200"));

    // Without an owner and without a server: 0, and the status text of the transfer.
    server.reset();
    EXPECT_EQ(TestServer(kd::test::ClientTransmitter(), nullptr), 0);
    EXPECT_TRUE(Logged("connect to server, status 0"));
    EXPECT_TRUE(Logged("Status: Server 127.0.0.1 nicht erreichbar oder nicht aktiv"));

    // A server that never answers the probe: "Abbrechen" in the wait window returns 0 at once.
    Serve(
        {"--delay-ms", "0", "--scenario", Scenario(R"({"rules": {}, "options": {"hang": true}})")});
    bool sawWindow = false;
    QTimer::singleShot(500, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->windowTitle() == "Serververbindung herstellen") {
                sawWindow = true;
                EXPECT_FALSE(owner.isEnabled());
                w->close();
            }
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(TestServer(kd::test::ClientTransmitter(), &owner), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_TRUE(sawWindow);
    EXPECT_TRUE(owner.isEnabled());
    EXPECT_TRUE(Logged("TestServer() cancelled"));
}

}  // namespace
}  // namespace kd::client

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
