// The tray window in this process on Qt's offscreen platform: the display operations reach it
// from other threads, and its menu follows what is installed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>

#include <chrono>
#include <thread>

#include "client/app/client_state.h"
#include "client/app/display.h"
#include "client/app/instance.h"
#include "client/app/tray.h"
#include "common/cpp/display.h"
#include "common/cpp/settings.h"
#include "tests/sysutil/log_capture.h"
#include "tests/ui/ui_test_util.h"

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
    TrayWindow tray;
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

TEST_F(TrayTest, SettingsCommandShowsTheWindowAndClosingOnlyHidesIt) {
    EXPECT_FALSE(tray.isVisible());
    tray.RunCommand(kCmdOpenSettings);
    EXPECT_TRUE(tray.isVisible());
    EXPECT_EQ(tray.windowTitle(), "Einstellungen für ZORV-Client");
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
