// The tray menu's contacts items open the contacts library's windows: "Kontakte anzeigen" the
// contacts window without an owner, "Einstellungen" > "Kontakte" the settings owned by the tray.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QPushButton>

#include "client/app/instance.h"
#include "client/app/tray.h"
#include "tests/harness/client_parts.h"
#include "tests/harness/sandbox.h"
#include "tests/toolkit/ui_test_util.h"

namespace kd::client {
namespace {

using kd::test::ModalDriver;
using kd::test::PumpUntil;

class TrayContactsTest : public kd::test::SandboxTest {
  protected:
    BridgePoller bridge{kd::test::ClientTransmitter()};
    TrayWindow tray{kd::test::ClientTransmitter(), bridge};
};

TEST_F(TrayContactsTest, MenuItemsOpenTheContactsWindowAndItsSettings) {
    tray.BuildMenu();
    QAction* show = tray.menu()->findChild<QAction*>("command1031");
    ASSERT_NE(show, nullptr);
    ModalDriver contacts([] { return kd::test::TopLevelNamed("hv_contacts_class"); },
                         [](QWidget* w) {
                             EXPECT_EQ(w->windowTitle(), "Kontakte");
                             // Its list loads in the background; let it finish first.
                             auto* refresh = w->findChild<QPushButton*>("id_102");
                             ASSERT_NE(refresh, nullptr);
                             ASSERT_TRUE(PumpUntil([&] { return refresh->isEnabled(); }));
                             w->close();
                         });
    show->trigger();
    EXPECT_TRUE(contacts.ran());

    auto* settings = tray.menu()->findChild<QMenu*>("settingsMenu");
    ASSERT_NE(settings, nullptr);
    QAction* config = settings->findChild<QAction*>("command1030");
    ASSERT_NE(config, nullptr);
    ModalDriver window([] { return kd::test::TopLevelNamed("hv_contacts_config_class"); },
                       [&](QWidget* w) {
                           EXPECT_FALSE(tray.isEnabled());  // the owner waits
                           w->close();
                       });
    config->trigger();
    EXPECT_TRUE(window.ran());
    EXPECT_TRUE(tray.isEnabled());
}

}  // namespace
}  // namespace kd::client
