// The windows as a program reaches them: through the exports of the shared library, with the
// destination dialog's picker call on top.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTableWidget>
#include <QtTest/QTest>

#include "contacts/lib/contact_pick.h"
#include "contacts/lib/contacts_api.h"
#include "contacts/ui/window_ids.h"
#include "tests/contacts/window_fixture.h"
#include "tests/toolkit/ui_test_util.h"
#include "toolkit/controls.h"

namespace kd::contacts {
namespace {

using kd::test::ModalDriver;
using kd::test::PumpUntil;
using namespace kd::contacts::ui;

template <class T>
T* Control(QWidget* w, int id) {
    // Looks the widget up by the object name "id_" plus the number, so id 12 is found as "id_12";
    // the result is null when no child of type T has that name.
    return w->findChild<T*>(QStringLiteral("id_%1").arg(id));
}

// Waits for the list to show `rows` rows, types `search` and clicks card row `row`.
void PickRow(QWidget* w, int rows, const char* search, int row) {
    // The list must exist before its model is read, or the test stops here.
    auto* list = Control<QTableView>(w, kListId);
    ASSERT_NE(list, nullptr);
    // Passes only once the list shows exactly `rows` rows, so callers give the size of the sample
    // data.
    ASSERT_TRUE(PumpUntil([&] { return list->model()->rowCount() == rows; }));
    QTest::keyClicks(list, search);
    auto* card = Control<QTableWidget>(w, kCardListId);
    ASSERT_TRUE(PumpUntil([&] { return card->rowCount() > row; }));
    // Clicks the centre of column 1 in the wanted row; the wait above ensures that row exists.
    QRect cell = card->visualItemRect(card->item(row, 1));
    QTest::mouseClick(card->viewport(), Qt::LeftButton, {}, cell.center());
}

QWidget* ContactsWindow() {
    // Passed as a function rather than a pointer, so the window is looked up each time the driver
    // calls it, after the modal call has made it.
    return kd::test::TopLevelNamed(kContactsWindowName);
}

class Picker : public kd::test::SandboxTest {
  protected:
    void SetUp() override {
        kd::test::UseSampleCards(sandbox);
        // Each test starts from the sample cards, and UpdateContacts must report 1 before any
        // window opens.
        ASSERT_EQ(UpdateContacts(nullptr, 2), 1);
    }
};

TEST_F(Picker, TheDestinationDialogGetsNameAndNumberOrAddress) {
    QWidget dialog;
    dialog.show();
    PickedContact picked;
    {
        // The driver's function works in the contacts window while PickContact is waiting, and
        // ran() confirms that it got there.
        ModalDriver driver(ContactsWindow, [&](QWidget* w) {
            // While the picker is up the calling dialog stays disabled; it is enabled again once
            // PickContact returns.
            EXPECT_FALSE(dialog.isEnabled());
            PickRow(w, 5, "vertrieb", 1);
        });
        EXPECT_TRUE(PickContact(&dialog, picked));
        EXPECT_TRUE(driver.ran());
    }
    EXPECT_TRUE(dialog.isEnabled());
    EXPECT_EQ(picked.name, "Anna Schmidt");
    EXPECT_EQ(picked.number, "+49 30 1112");
    EXPECT_EQ(picked.email, "");
    EXPECT_EQ(picked.type, kFax | kBusiness);
    {
        // Row 3 of the same search is an e-mail entry, so the number is emptied and the type
        // becomes kEmail.
        ModalDriver driver(ContactsWindow, [&](QWidget* w) { PickRow(w, 5, "vertrieb", 3); });
        EXPECT_TRUE(PickContact(&dialog, picked));
    }
    EXPECT_EQ(picked.number, "");
    EXPECT_EQ(picked.email, "anna@nordlicht.example");
    EXPECT_EQ(picked.type, kEmail);
    // Closed without a choice: the dialog keeps what it had.
    {
        ModalDriver driver(ContactsWindow, [&](QWidget* w) { w->close(); });
        EXPECT_FALSE(PickContact(&dialog, picked));
    }
    EXPECT_EQ(picked.email, "anna@nordlicht.example");
}

TEST_F(Picker, SizesOfZeroLeaveTheBuffersAloneAndStillReportTheType) {
    char name[16] = "bleibt";
    char value[16] = "bleibt";
    // Both buffer sizes are 0, so nothing may be written into either buffer; only the type field
    // is filled.
    ContactPick pick{name, 0, value, 0, 0};
    ModalDriver driver(ContactsWindow, [&](QWidget* w) { PickRow(w, 5, "bernd", 0); });
    // Clicking the first row of that search makes OpenContactsWindow return 1, reporting kMobile.
    EXPECT_EQ(OpenContactsWindow(nullptr, &pick), 1);
    EXPECT_STREQ(name, "bleibt");
    EXPECT_STREQ(value, "bleibt");
    EXPECT_EQ(pick.type, kMobile);
}

TEST_F(Picker, TheSettingsOpenFromTheWindowAndOnTheirOwn) {
    // "Einstellungen" in the contacts window opens the settings owned by it; one settings
    // window at a time.
    int secondConfig = -1;
    ModalDriver contacts(ContactsWindow, [&](QWidget* w) {
        // The list loads in the background; it is done before the sandbox goes.
        ASSERT_TRUE(PumpUntil([&] { return Control<QPushButton>(w, kRefreshId)->isEnabled(); }));
        ModalDriver config([] { return kd::test::TopLevelNamed(kConfigWindowName); },
                           [&](QWidget* c) {
                               EXPECT_FALSE(w->isEnabled());
                               // A second request while the settings window is open must be
                               // refused with 0.
                               secondConfig = OpenContactsConfig(nullptr);
                               Control<QPushButton>(c, kConfigCancelId)->click();
                           });
        Control<QPushButton>(w, kSettingsButtonId)->click();
        EXPECT_TRUE(config.ran());
        // Once the settings close, the contacts window is enabled again.
        EXPECT_TRUE(w->isEnabled());
        w->close();
    });
    // Without a pick structure OpenContactsWindow still returns 1 when the window is simply
    // closed.
    EXPECT_EQ(OpenContactsWindow(nullptr, nullptr), 1);
    EXPECT_EQ(secondConfig, 0);

    ModalDriver config([] { return kd::test::TopLevelNamed(kConfigWindowName); },
                       [](QWidget* c) { Control<QPushButton>(c, kConfigOkId)->click(); });
    // Opened on its own, the settings window returns 1 when left with OK.
    EXPECT_EQ(OpenContactsConfig(nullptr), 1);
}

TEST_F(Picker, AnEmptyDatabaseSaysSo) {
    // CreateTestDatabase(0) must report 1, and the list below is then expected to hold no rows.
    ASSERT_EQ(CreateTestDatabase(0), 1);
    ModalDriver driver(ContactsWindow, [&](QWidget* w) {
        auto* list = Control<QTableView>(w, kListId);
        // The refresh button becoming enabled marks the end of the background load, so the row
        // count is read only after it.
        ASSERT_TRUE(PumpUntil([&] { return Control<QPushButton>(w, kRefreshId)->isEnabled(); }));
        EXPECT_EQ(list->model()->rowCount(), 0);
        // Only that the screenshot call gives a non-empty path is checked.
        EXPECT_NE(kd::test::SaveScreenshot(w, "contacts_window_empty.png"), "");
        w->close();
    });
    EXPECT_EQ(OpenContactsWindow(nullptr, nullptr), 1);
}

}  // namespace
}  // namespace kd::contacts
