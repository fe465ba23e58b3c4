// The tray window in this process on Qt's offscreen platform: the display operations reach it
// from other threads, and its menu follows what is installed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMenu>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "client/app/client_state.h"
#include "client/app/display.h"
#include "client/app/gui_call.h"
#include "client/app/instance.h"
#include "client/app/tray.h"
#include "client/ui/settings_window.h"
#include "common/cpp/display.h"
#include "common/cpp/settings.h"
#include "tests/harness/client_parts.h"
#include "tests/sysutil/log_capture.h"
#include "tests/toolkit/ui_test_util.h"
#include "toolkit/controls.h"

namespace kd::client {
namespace {

using kd::test::PumpUntil;

using namespace std::chrono_literals;

class TrayTest : public kd::test::LoggedTest {
  protected:
    void SetUp() override {
        LoggedTest::SetUp();
        ResetDisplayHash();
        InstallDisplay(&display);
    }
    void TearDown() override { InstallDisplay(nullptr); }
    BridgePoller bridge{kd::test::ClientTransmitter()};
    TrayWindow tray{kd::test::ClientTransmitter(), bridge};
    TrayDisplay display{&tray};
};

TEST_F(TrayTest, ReportsFromOtherThreadsReachTheWindowAndRepeatsRaiseNoSecondBalloon) {
    std::thread worker([] {
        ShowError("Server nicht erreichbar");
        ShowError("Server nicht erreichbar");
        SetConnectionIcon(-1);
    });
    worker.join();
    ASSERT_TRUE(PumpUntil([&] { return tray.iconState() == -1; }, 2s));
    EXPECT_EQ(tray.balloonCount(), 1);
    EXPECT_EQ(tray.statusText(), "Server nicht erreichbar");
    EXPECT_EQ(tray.tooltip(), "ZORV-Client 3.0\nServer nicht erreichbar");

    std::thread([] {
        ShowStatus("Verbunden");
        SetConnectionIcon(1);
    }).join();
    ASSERT_TRUE(PumpUntil([&] { return tray.iconState() == 1; }, 2s));
    EXPECT_EQ(tray.statusText(), "Verbunden");
    EXPECT_EQ(tray.tooltip(), "ZORV-Client 3.0\nVerbunden");
    EXPECT_EQ(tray.balloonCount(), 1);
    EXPECT_TRUE(Logged("Error: Server nicht erreichbar"));
    EXPECT_TRUE(Logged("Status: Verbunden"));
}

TEST_F(TrayTest, MenuItemsAndTheirGreyedStates) {
    struct Row {
        bool printer, fax, tapi, faxCfgApp;
        bool faxAdminEnabled, dialEnabled;
    } rows[] = {
        {false, false, false, false, false, false},
        {true, false, false, false, true, false},
        // There is no fax console of the system to fall back on.
        {false, true, true, false, false, true},
        {false, true, false, true, true, false},
    };
    for (const Row& r : rows) {
        ASSERT_TRUE(RegSetString(true, "FaxCfgApp", r.faxCfgApp ? "/usr/bin/faxviewer" : ""));
        State().printerDriverPresent = r.printer;
        State().faxProviderInstalled = r.fax;
        State().tapiProviderInstalled = r.tapi;
        tray.BuildMenu();
        QStringList texts;
        for (QAction* a : tray.menu()->actions()) texts << (a->isSeparator() ? "-" : a->text());
        EXPECT_EQ(texts, (QStringList{"Faxverwaltung", "Telefonnummer wählen", "Kontakte anzeigen",
                                      "Einstellungen", "-", "Programm beenden"}));
        auto* faxAdmin = tray.menu()->findChild<QAction*>("command1027");
        auto* dial = tray.menu()->findChild<QAction*>("command1029");
        ASSERT_TRUE(faxAdmin && dial);
        EXPECT_EQ(faxAdmin->isEnabled(), r.faxAdminEnabled) << r.printer << r.fax << r.faxCfgApp;
        EXPECT_EQ(dial->isEnabled(), r.dialEnabled) << r.tapi;
        auto* settings = tray.menu()->findChild<QMenu*>("settingsMenu");
        ASSERT_TRUE(settings);
        QStringList sub;
        for (QAction* a : settings->actions()) sub << a->text();
        EXPECT_EQ(sub, (QStringList{"Allgemein", "Kontakte"}));
    }
    State().printerDriverPresent = State().faxProviderInstalled = State().tapiProviderInstalled =
        false;
}

TEST_F(TrayTest, OpeningTheMenuAgainAndAgainLeavesNothingBehind) {
    QMenu* menu = tray.menu();
    emit menu->aboutToShow();
    const auto actions = menu->findChildren<QAction*>().size();
    for (int i = 0; i < 200; ++i) emit menu->aboutToShow();
    EXPECT_EQ(menu->findChildren<QMenu*>().size(), 1);  // the settings submenu, once
    EXPECT_EQ(menu->findChildren<QAction*>().size(), actions);
    EXPECT_EQ(menu->actions().size(), 6);
}

TEST(GuiCall, AnAnswerOfZeroMeansTheCallNeverRuns) {
    QObject context;
    std::atomic<int> runs{0};
    auto call = [&] {
        ++runs;
        return 1u;
    };
    // The GUI thread is busy (here: waiting for the caller) until the caller's limit has passed.
    uint32_t reply = 7;
    std::thread([&] { reply = CallOnGuiThread(&context, call, 200ms); }).join();
    EXPECT_EQ(reply, 0u);
    QCoreApplication::processEvents();  // the GUI thread is free again and runs its queue
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(runs.load(), 0) << "the caller was told 0, but the call ran after all";

    // A GUI thread that takes the call up in time: the caller gets its result.
    std::atomic<bool> answered{false};
    std::thread caller([&] {
        reply = CallOnGuiThread(&context, call, 5000ms);
        answered = true;
    });
    EXPECT_TRUE(PumpUntil([&] { return answered.load(); }, 5s));
    caller.join();
    EXPECT_EQ(reply, 1u);
    EXPECT_EQ(runs.load(), 1);

    // A caller that gives up (the window closes) withdraws its call the same way.
    std::atomic<bool> giveUp{true};
    std::thread([&] { reply = CallOnGuiThread(&context, call, 5000ms, &giveUp); }).join();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(reply, 0u);
    EXPECT_EQ(runs.load(), 1);
}

TEST_F(TrayTest, FaxAdministrationStartsTheConfiguredProgramWithItsArgumentsAndNoShell) {
    State().printerDriverPresent = false;
    const std::string marker = sandbox.path("fax admin/marker");
    std::filesystem::create_directories(sandbox.path("fax admin"));
    // The configured program happens to be a shell here: it writes down the words it was given.
    const std::string app =
        "/bin/sh -c 'printf \"%s|\" \"$@\" > \"$0\"' '" + marker + "' \"two  words\" three\\ four";
    ASSERT_TRUE(RegSetString(true, "FaxCfgApp", app.c_str()));
    tray.RunCommand(kCmdFaxAdmin);
    EXPECT_TRUE(kd::test::WaitFor(
        [&] {
            return kd::test::FileExists(marker) &&
                   kd::test::ReadFile(marker) == "two  words|three four|";
        },
        10s));

    // What only a shell could run is refused, and a missing program is named in the log.
    struct Row {
        const char* app;
        const char* line;
    } rows[] = {
        {"faxapp; touch x", "FaxCfgApp <faxapp; touch x> not started: needs a shell"},
        {"kd-no-such-fax-app -q", "FaxCfgApp <kd-no-such-fax-app> not started: 2 "},
    };
    for (const Row& r : rows) {
        ASSERT_TRUE(RegSetString(true, "FaxCfgApp", r.app));
        tray.RunCommand(kCmdFaxAdmin);
        EXPECT_NE(LogText().find(r.line), std::string::npos) << r.app << "\n" << LogText();
    }
    EXPECT_FALSE(kd::test::FileExists(sandbox.path("home/x")));
}

TEST_F(TrayTest, SettingsCommandShowsTheWindowAndClosingOnlyHidesIt) {
    ASSERT_TRUE(RegSetString(true, "FaxServerName", "kx.example"));
    EXPECT_FALSE(tray.isVisible());
    tray.RunCommand(kCmdOpenSettings);
    EXPECT_TRUE(tray.isVisible());
    EXPECT_EQ(tray.windowTitle(), "Einstellungen für ZORV-Client");
    // The window carries the settings pages, loaded as it opens, at their size.
    auto* name = kd::ui::FindControlAs<QLineEdit>(&tray, kd::ui::kServerNameEdit);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), "kx.example");
    EXPECT_EQ(tray.width(), kd::ui::kSettingsWidth);
    tray.SetStatusField("Verbindung mit Server kx.example");
    EXPECT_EQ(tray.statusText(), "Verbindung mit Server kx.example");
    tray.close();
    EXPECT_FALSE(tray.isVisible());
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
