// The contacts window and the contacts settings window, driven from inside their own event loops
// as a user would: typing into the list, clicking numbers, ticking sources, choosing files.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QTableWidget>
#include <QtTest/QTest>

#include <cstring>

#include "common/cpp/phone_numbers.h"
#include "common/cpp/settings.h"
#include "contacts/core/contact_card.h"
#include "contacts/core/rebuild.h"
#include "contacts/ui/contacts_window.h"
#include "contacts/ui/window_ids.h"
#include "contacts/ui/windows.h"
#include "tests/contacts/window_fixture.h"
#include "tests/toolkit/ui_test_util.h"
#include "toolkit/controls.h"

namespace kd::contacts::ui {
namespace {

using kd::test::ModalDriver;
using kd::test::PumpUntil;
using kd::ui::FindControlAs;

// Each test starts from the sample vCard file as the only enabled source, rebuilt into the
// contacts database before any window opens, so the window has exactly the five sample cards to
// show.
class ContactsWindowTest : public kd::test::SandboxTest {
  protected:
    void SetUp() override {
        cards_ = kd::test::UseSampleCards(sandbox);
        // A zero return from the rebuild stops the test here, before a window exists whose list
        // would otherwise be empty for reasons unrelated to the window.
        ASSERT_NE(RebuildContacts(nullptr, kRebuildReadFully), 0);
    }
    void TearDown() override {
        // A load that outlives its window must be over before the sandbox goes.
        EXPECT_TRUE(PumpUntil([] { return RunningContactLoads() == 0; }));
    }

    // Opens the window and runs `script` on it once its list is loaded.
    int Run(ContactPick* pick, const std::function<void(ContactsWindow*)>& script) {
        // The driver is built before ShowContactsWindow because that call blocks in the window's
        // own event loop; the script can only run from inside that loop, once the finder returns
        // the top-level window of that name.
        ModalDriver driver([] { return kd::test::TopLevelNamed(kContactsWindowName); },
                           [&](QWidget* w) {
                               auto* win = dynamic_cast<ContactsWindow*>(w);
                               ASSERT_NE(win, nullptr);
                               // The list is filled by a load that runs after the window appears,
                               // so every script starts only once loading() is false; if PumpUntil
                               // gives up, the assertion ends the script before it touches a
                               // half-filled list.
                               ASSERT_TRUE(PumpUntil([&] { return !win->loading(); }));
                               script(win);
                           });
        // The tests expect 1 whenever the window was shown and then closed, whether or not a
        // number was picked.
        int result = ShowContactsWindow(nullptr, pick);
        EXPECT_TRUE(driver.ran());
        EXPECT_FALSE(driver.timedOut());
        return result;
    }

    static QTableView* List(QWidget* w) { return FindControlAs<QTableView>(w, kListId); }
    static QTableWidget* Card(QWidget* w) { return FindControlAs<QTableWidget>(w, kCardListId); }
    static QLineEdit* Search(QWidget* w) { return FindControlAs<QLineEdit>(w, kSearchId); }
    static QString Status(QWidget* w) { return FindControlAs<QLabel>(w, kStatusId)->text(); }
    // shown() holds indexes into entries() in display order, so the result is the visible list's
    // names from top to bottom, which changes as the filter changes.
    static std::vector<std::string> Names(const ContactsWindow* w) {
        std::vector<std::string> names;
        for (size_t i : w->model().shown()) names.push_back(w->model().entries()[i].displayName);
        return names;
    }
    // A real mouse click at the centre of column 1 of the given card row, through the viewport, so
    // the window's own click handling runs rather than a programmatic selection.
    static void ClickCardRow(QWidget* w, int row) {
        QTableWidget* card = Card(w);
        QRect cell = card->visualItemRect(card->item(row, 1));
        QTest::mouseClick(card->viewport(), Qt::LeftButton, {}, cell.center());
    }

    // Path of the sample vCard file, kept so a test can rewrite it and then ask the window to
    // rebuild.
    std::string cards_;
};

TEST_F(ContactsWindowTest, SearchNarrowsTheListAsTheUserTypes) {
    int result = Run(nullptr, [&](ContactsWindow* w) {
        QTableView* list = List(w);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->model()->rowCount(), 5);
        // rfind with position 0 only matches at the start, so this checks that the status begins
        // with the update-time prefix while no filter is set.
        EXPECT_EQ(Status(w).toStdString().rfind("Aktualisiert: ", 0), 0u);
        // Typed into the list, the letters go to the search box, and every one narrows.
        std::vector<size_t> counts;
        // Worked example: "n" keeps 4 of the 5 cards (only the one whose name has no n drops out),
        // "no" already leaves the two cards of the same company, and the rest of "nordl" keeps
        // those two.
        for (char c : std::string("nordl")) {
            QTest::keyClick(list, c);
            counts.push_back(w->model().shown().size());
        }
        EXPECT_EQ(Search(w)->text(), "nordl");
        EXPECT_EQ(counts, (std::vector<size_t>{4, 2, 2, 2, 2}));
        EXPECT_EQ(Names(w), (std::vector<std::string>{"Anna Schmidt", "Clara Zander"}));
        EXPECT_EQ(list->model()->rowCount(), 2);
        EXPECT_EQ(Status(w), "Gefundene Kontakte: 2");
        // Only a single match selects a row; two matching rows leave selectedEntry at -1.
        EXPECT_EQ(w->selectedEntry(), -1);  // two rows: nothing chosen for the user

        // Case and umlauts do not matter; a department counts as much as a name.
        Search(w)->clear();
        Search(w)->setText(QString::fromUtf8("ÖZT"));  // typed with a compose key
        EXPECT_EQ(Names(w), (std::vector<std::string>{"Dieter Öztürk"}));
        Search(w)->clear();
        QTest::keyClicks(Search(w), "einkauf");
        EXPECT_EQ(Names(w), (std::vector<std::string>{"Clara Zander"}));

        // A leading space goes; the rest filters.
        Search(w)->setText(" vertrieb");
        // The box drops the leading space itself, so the text reads back without it and the filter
        // only sees "vertrieb".
        EXPECT_EQ(Search(w)->text(), "vertrieb");
        EXPECT_EQ(Names(w), (std::vector<std::string>{"Anna Schmidt"}));

        // Nothing found, then everything back with the update time.
        QTest::keyClicks(Search(w), "xyz");
        // keyClicks appends, so the filter is now "vertriebxyz", which matches no card; the status
        // then counts 0 instead of showing the update time.
        EXPECT_EQ(list->model()->rowCount(), 0);
        EXPECT_EQ(Status(w), "Gefundene Kontakte: 0");
        Search(w)->clear();
        // Emptying the box brings back all 5 rows and the update-time status.
        EXPECT_EQ(list->model()->rowCount(), 5);
        EXPECT_EQ(Status(w).toStdString().rfind("Aktualisiert: ", 0), 0u);
        // The search box takes at most 63 characters.
        Search(w)->setText(QString(80, QLatin1Char('a')));
        // Setting 80 characters programmatically still gets cut to kSearchMaxChars, so the limit
        // holds for setText as well as typing.
        EXPECT_EQ(Search(w)->text().size(), kSearchMaxChars);
        w->close();
    });
    EXPECT_EQ(result, 1);
}

// The first sample card carries a company with a department, three numbers, an e-mail, a web page
// and an address, which makes it the one to check what the card shows and leaves out.
TEST_F(ContactsWindowTest, OneMatchIsSelectedAndItsCardShowsOnlyNumbersAndAddresses) {
    Run(nullptr, [&](ContactsWindow* w) {
        // The company that is the contact's name shows no "Firma".
        int zeppelin = -1;
        // entries() order is not fixed by the file order, so the company-only card is found by its
        // display name rather than by position.
        for (size_t i = 0; i < w->model().entries().size(); ++i) {
            if (w->model().entries()[i].displayName == "Zeppelin Werke") zeppelin = int(i);
        }
        ASSERT_GE(zeppelin, 0);
        QTableView* list = List(w);
        // RowOfEntry maps an entries() index to its row in the shown list; column 1 is empty for a
        // contact whose name is the company.
        int row = w->model().RowOfEntry(zeppelin);
        EXPECT_EQ(list->model()->index(row, 0).data().toString(), "Zeppelin Werke");
        EXPECT_EQ(list->model()->index(row, 1).data().toString(), "");
        // Nobody has a company here but the Nordlicht people.
        EXPECT_GT(list->horizontalHeader()->sectionSize(1), 0);

        // "schmidt" leaves a single match, which is selected automatically, so exactly one list
        // row is selected and the card is filled.
        QTest::keyClicks(Search(w), "schmidt");
        ASSERT_NE(w->selectedEntry(), -1);
        EXPECT_EQ(list->selectionModel()->selectedRows().size(), 1);
        // The three card lines have consecutive ids: display name, then company, then department,
        // the latter two coming from the two parts of the ORG field.
        EXPECT_EQ(FindControlAs<QLabel>(w, kCardLineId)->text(), "Anna Schmidt");
        EXPECT_EQ(FindControlAs<QLabel>(w, kCardLineId + 1)->text(), "Nordlicht GmbH");
        EXPECT_EQ(FindControlAs<QLabel>(w, kCardLineId + 2)->text(), "Vertrieb");
        QTableWidget* card = Card(w);
        // Rows follow the card's order: the three TEL lines, then the e-mail; the address and web
        // page get no row, so 4 rows.
        ASSERT_EQ(card->rowCount(), 4);  // no address, no web page
        std::vector<int> icons;
        for (const CardRow& r : w->card().rows) icons.push_back(r.icon);
        EXPECT_EQ(icons, (std::vector<int>{kCardIconPhone, kCardIconFax, kCardIconFollowUp,
                                           kCardIconEmail}));
        // Row 1 is the second TEL line of the card, the work fax, and column 1 holds its number.
        EXPECT_EQ(card->item(1, 1)->text(), "+49 30 1112");
        EXPECT_TRUE(card->isVisible());
        // The card list sits right below the three lines: 20 + 16 + 16 + 8 pixels.
        EXPECT_EQ(card->geometry(), QRect(16, 109 + 60, 240, 4 * card->rowHeight(0)));
        // Only a non-empty returned path is checked; the image itself is not compared.
        std::string shot = kd::test::SaveScreenshot(w, "contacts_window.png");
        EXPECT_NE(shot, "");

        // Clicking another row in the full list moves the card; a filter that hides rows
        // clears it.
        Search(w)->clear();
        // Clearing the filter shows the selected contact again, so its selection and card survive.
        EXPECT_NE(w->selectedEntry(), -1);  // the chosen contact stays chosen
        // Selecting a row in the unfiltered list moves the card to that contact.
        list->selectRow(w->model().RowOfEntry(zeppelin));
        EXPECT_EQ(FindControlAs<QLabel>(w, kCardLineId)->text(), "Zeppelin Werke");
        // The department line is hidden when the card has no department part.
        EXPECT_TRUE(FindControlAs<QLabel>(w, kCardLineId + 2)->isHidden());  // no department
        // "nord" matches two cards, and with more than one row shown the selection, the card list
        // and the card lines are all cleared and hidden.
        QTest::keyClicks(Search(w), "nord");
        EXPECT_EQ(w->selectedEntry(), -1);
        EXPECT_TRUE(Card(w)->isHidden());
        EXPECT_TRUE(FindControlAs<QLabel>(w, kCardLineId)->isHidden());
        w->close();
    });
}

TEST_F(ContactsWindowTest, ThePickerHandsBackNameNumberAndTypeAndClosing) {
    char name[128] = "alt";
    char value[128] = "alt";
    // The record holds a name buffer and its size, a value buffer and its size, and a type preset
    // to 77 to show that opening the window overwrites it.
    ContactPick pick{name, sizeof name, value, sizeof value, 77};
    EXPECT_EQ(Run(&pick,
                  [&](ContactsWindow* w) {
                      // Opening emptied the caller's record.
                      EXPECT_STREQ(name, "");
                      EXPECT_STREQ(value, "");
                      EXPECT_EQ(pick.type, 0u);
                      QTest::keyClicks(Search(w), "vertrieb");
                      // After "vertrieb" only the first sample card is shown and selected; card
                      // row 2 is its third TEL line, the home fax.
                      ClickCardRow(w, 2);
                  }),
              1);
    // The click hands back the display name, the number and its type bits, and the window still
    // returns 1.
    EXPECT_STREQ(name, "Anna Schmidt");
    EXPECT_STREQ(value, "+49 30 1113");
    EXPECT_EQ(pick.type, kFax | kHome);

    // Closed without a click: 1 with empty buffers.
    EXPECT_EQ(Run(&pick, [](ContactsWindow* w) { w->close(); }), 1);
    // Closing without a pick leaves both buffers empty and the type 0, since opening already
    // cleared them.
    EXPECT_STREQ(name, "");
    EXPECT_STREQ(value, "");
    EXPECT_EQ(pick.type, 0u);

    // Small buffers are cut at a character boundary.
    char shortName[5] = "";
    // A 5-byte name buffer and a 4-byte value buffer leave room for 4 and 3 bytes plus the
    // terminator.
    char shortValue[4] = "";
    ContactPick small{shortName, sizeof shortName, shortValue, sizeof shortValue, 0};
    Run(&small, [&](ContactsWindow* w) {
        Search(w)->setText(QString::fromUtf8("öztürk"));
        ClickCardRow(w, 0);
    });
    // Worked example: the display name is cut to its first 4 bytes and "040 5555" to "040"; both
    // cuts fall between ASCII characters, so no multi-byte character is split.
    EXPECT_STREQ(shortName, "Diet");
    EXPECT_STREQ(shortValue, "040");
    EXPECT_EQ(small.type, kPhone | kHome);
}

TEST_F(ContactsWindowTest, WithoutAPickerANumberGoesToTheClipboardAndASecondOpenIsRefused) {
    QGuiApplication::clipboard()->clear();
    // The UTF-8 text is 12 bytes plus terminator, which fits the 16-byte buffer; the same buffer
    // serves as name and value, with type 5, so any write by a refused open would show.
    char keep[16] = "unverändert";
    ContactPick second{keep, sizeof keep, keep, sizeof keep, 5};
    int secondResult = -1;
    EXPECT_EQ(Run(nullptr,
                  [&](ContactsWindow* w) {
                      // A second open while the first window is still running returns 0 at once
                      // and leaves the second record untouched.
                      secondResult = ShowContactsWindow(nullptr, &second);
                      QTest::keyClicks(Search(w), "bernd");
                      // Without a pick record, clicking a number copies it to the clipboard
                      // instead of handing it back.
                      ClickCardRow(w, 0);
                  }),
              1);
    EXPECT_EQ(secondResult, 0);
    EXPECT_STREQ(keep, "unverändert");
    EXPECT_EQ(second.type, 5u);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "0171 2222");
}

TEST_F(ContactsWindowTest, AktualisierenRebuildsFromTheSourcesAndTheOwnerWaits) {
    // The owner is shown so the test can watch it being disabled while the contacts window is open
    // and enabled again afterwards.
    QWidget owner;
    owner.show();
    ModalDriver driver([] { return kd::test::TopLevelNamed(kContactsWindowName); },
                       [&](QWidget* widget) {
                           auto* w = dynamic_cast<ContactsWindow*>(widget);
                           EXPECT_FALSE(owner.isEnabled());
                           ASSERT_TRUE(PumpUntil([&] { return !w->loading(); }));
                           EXPECT_EQ(w->model().entries().size(), kd::test::kSampleCount);
                           // A sixth card is appended to the source file while the window is open,
                           // so only a rebuild can make it appear.
                           kd::test::WriteFile(
                               cards_, std::string(kd::test::kSampleCards) +
                                           "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Emil Neu\r\n"
                                           "N:Neu;Emil;;;\r\nTEL:089 6666\r\nEND:VCARD\r\n");
                           FindControlAs<QPushButton>(w, kRefreshId)->click();
                           // The refresh button stays disabled while the rebuild runs, so a second
                           // click cannot start another one.
                           EXPECT_FALSE(FindControlAs<QPushButton>(w, kRefreshId)->isEnabled());
                           ASSERT_TRUE(PumpUntil([&] { return !w->loading(); }));
                           EXPECT_EQ(w->model().entries().size(), kd::test::kSampleCount + 1);
                           EXPECT_TRUE(FindControlAs<QPushButton>(w, kRefreshId)->isEnabled());
                           w->close();
                       });
    EXPECT_EQ(ShowContactsWindow(&owner, nullptr), 1);
    EXPECT_TRUE(driver.ran());
    // After ShowContactsWindow returns, the owner is usable again.
    EXPECT_TRUE(owner.isEnabled());
}

TEST_F(ContactsWindowTest, ThePlaceAndSizeComeBackAtTheNextOpening) {
    Run(nullptr, [](ContactsWindow* w) {
        // A first opening with no stored window data uses the default client size.
        EXPECT_EQ(w->size(), QSize(kContactsClientWidth, kContactsClientHeight));
        w->resize(700, 480);
        // The list and the search box follow the right and bottom edges.
        EXPECT_EQ(List(w)->geometry(), QRect(272, 98, 700 - 10 - 272, 480 - 108));
        EXPECT_EQ(Search(w)->geometry(), QRect(700 - 106, 71, 96, 19));
        w->close();
    });
    std::string record;
    // Closing stores the place and size as a 16-byte binary record under kSettingWindowData, which
    // the next opening reads back.
    EXPECT_TRUE(RegGetBinary(kSettingWindowData, record));
    EXPECT_EQ(record.size(), 16u);
    Run(nullptr, [](ContactsWindow* w) {
        EXPECT_EQ(w->size(), QSize(700, 480));
        w->close();
    });
}

// ---- The settings window ------------------------------------------------------------------------

class ContactsConfigTest : public kd::test::SandboxTest {
  protected:
    // The settings start with surname-first names, the personal folders source ticked with its own
    // file, the vCard source off, and country 49 with matching location prefixes, so each test can
    // see what the dialog shows and what it writes.
    void SetUp() override {
        kd::test::UseSampleCards(sandbox);
        RegSetNumber(true, kSettingOptions, kOptionSurnameFirst);
        RegSetNumber(true, SourceSetting(kPersonalFoldersSettingsId, "Options").c_str(),
                     kSourceEnabled | kSourceOwnFile);
        RegSetString(true, SourceSetting(kPersonalFoldersSettingsId, "Source").c_str(),
                     "/alt/a.pst");
        RegSetNumber(true, SourceSetting(kVCardSourceId, "Options").c_str(), 0);
        RegSetNumber(true, "Country", 49);
        SetLocationSetting(kLocationIDDPrefix, "00");
        SetLocationSetting(kLocationCountryCode, "49");
        SetLocationSetting(kLocationNDDPrefix, "0");
        SetLocationSetting(kLocationAreaCode, "30");
    }
    int Run(const std::function<void(QDialog*)>& script) {
        // The script receives the window cast to QDialog, which is null if the found window is not
        // a dialog.
        ModalDriver driver([] { return kd::test::TopLevelNamed(kConfigWindowName); },
                           [&](QWidget* w) { script(qobject_cast<QDialog*>(w)); });
        // The tests expect 1 after OK and 0 after Escape or Cancel.
        int result = ShowContactsConfig(nullptr);
        EXPECT_TRUE(driver.ran());
        EXPECT_FALSE(driver.timedOut());
        return result;
    }
    template <class T>
    static T* Get(QWidget* w, int id) {
        T* control = FindControlAs<T>(w, id);
        EXPECT_NE(control, nullptr) << id;
        return control;
    }
    // Picks `path` in the file chooser that `open` brings up.
    static void Choose(const std::function<void()>& open, const QString& path) {
        // The chooser driver is set up before open() because the file dialog blocks in its own
        // loop; it selects the path and accepts the dialog through a queued-free invokeMethod
        // call.
        ModalDriver chooser([] { return kd::test::TopLevelNamed(kFileChooserName); },
                            [&](QWidget* d) {
                                auto* dialog = qobject_cast<QFileDialog*>(d);
                                ASSERT_NE(dialog, nullptr);
                                dialog->selectFile(path);
                                QMetaObject::invokeMethod(dialog, "accept");
                            });
        open();
        EXPECT_TRUE(chooser.ran());
    }
    // A click on the box itself, left of its text.
    static void Tick(QCheckBox* box) {
        // x 7 lands on the check indicator, so the click toggles the box through its own hit test
        // rather than through the label.
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(7, box->height() / 2));
    }
    static uint32_t Options(const char* id) {
        return RegGetNumber(SourceSetting(id, "Options").c_str());
    }
    static std::string Source(const char* id) {
        std::string s;
        RegGetString(SourceSetting(id, "Source").c_str(), s);
        return s;
    }
};

// The source ticks enable their path fields and browse buttons, and a country from the table fills
// and locks its prefixes, while the first combo entry unlocks them.
TEST_F(ContactsConfigTest, EnablingRulesFollowTheTicksAndTheCountry) {
    EXPECT_EQ(Run([&](QDialog* w) {
                  auto* pst = Get<QCheckBox>(w, kPersonalFoldersId);
                  EXPECT_TRUE(pst->isChecked());
                  EXPECT_TRUE(Get<QLineEdit>(w, kPersonalFoldersPathId)->isEnabled());
                  EXPECT_EQ(Get<QLineEdit>(w, kPersonalFoldersPathId)->text(), "/alt/a.pst");
                  // Without the tick its path and browse button are off.
                  Tick(pst);
                  EXPECT_FALSE(Get<QLineEdit>(w, kPersonalFoldersPathId)->isEnabled());
                  EXPECT_FALSE(Get<QPushButton>(w, kPersonalFoldersBrowseId)->isEnabled());
                  // Every source: the path is the source.
                  EXPECT_FALSE(Get<QLineEdit>(w, kVCardPathId)->isEnabled());
                  // Ticking the vCard box enables its path field and browse button; the untouched
                  // mail address book path stays disabled.
                  Tick(Get<QCheckBox>(w, kVCardId));
                  EXPECT_TRUE(Get<QLineEdit>(w, kVCardPathId)->isEnabled());
                  EXPECT_TRUE(Get<QPushButton>(w, kVCardBrowseId)->isEnabled());
                  EXPECT_FALSE(Get<QLineEdit>(w, kMailBookPathId)->isEnabled());

                  // A country of the table brings its prefixes; "Selbstdefiniert" opens them.
                  auto* country = Get<QComboBox>(w, kCountryId);
                  EXPECT_EQ(country->currentText(), "Deutschland");
                  // For a country from the table the international prefix is fixed and disabled,
                  // while the area code stays editable.
                  EXPECT_FALSE(Get<QLineEdit>(w, kIddPrefixId)->isEnabled());
                  EXPECT_TRUE(Get<QLineEdit>(w, kAreaCodeId)->isEnabled());
                  // Picking another country fills its country code and national prefix from the
                  // table; here the national prefix is empty.
                  country->setCurrentIndex(country->findText("Liechtenstein"));
                  EXPECT_EQ(Get<QLineEdit>(w, kCountryCodeId)->text(), "423");
                  EXPECT_EQ(Get<QLineEdit>(w, kNddPrefixId)->text(), "");
                  // Index 0 is the self-defined entry, which enables all three prefix fields for
                  // editing.
                  country->setCurrentIndex(0);
                  EXPECT_TRUE(Get<QLineEdit>(w, kIddPrefixId)->isEnabled());
                  EXPECT_TRUE(Get<QLineEdit>(w, kCountryCodeId)->isEnabled());
                  EXPECT_TRUE(Get<QLineEdit>(w, kNddPrefixId)->isEnabled());
                  EXPECT_EQ(w->size(), QSize(kConfigClientWidth, kConfigClientHeight));
                  EXPECT_NE(kd::test::SaveScreenshot(w, "contacts_settings.png"), "");
                  // Closing writes nothing.
                  QTest::keyClick(w, Qt::Key_Escape);
              }),
              0);
    EXPECT_EQ(Options(kPersonalFoldersSettingsId), kSourceEnabled | kSourceOwnFile);
    EXPECT_EQ(Options(kVCardSourceId), 0u);
    EXPECT_EQ(RegGetNumber("Country"), 49u);
}

TEST_F(ContactsConfigTest, OkWritesTheSourcesChosenWithTheirFileOrFolder) {
    std::string folder = sandbox.path("karten");
    kd::test::WriteFile(folder + "/a.vcf", kd::test::kSampleCards);
    std::string pst = sandbox.path("archiv.pst");
    kd::test::WriteFile(pst, "!BDN");
    EXPECT_EQ(Run([&](QDialog* w) {
                  // The personal folders file through the open-file dialog.
                  Choose([&] { Get<QPushButton>(w, kPersonalFoldersBrowseId)->click(); },
                         QString::fromStdString(pst));
                  // The chosen file lands in the personal folders path field.
                  EXPECT_EQ(Get<QLineEdit>(w, kPersonalFoldersPathId)->text().toStdString(), pst);
                  // The vCard source reads a whole folder, chosen from its browse menu.
                  Tick(Get<QCheckBox>(w, kVCardId));
                  // The vCard browse button carries a menu, and its folder action is found by
                  // object name, so a whole folder can be chosen instead of a single file.
                  QMenu* menu = Get<QPushButton>(w, kVCardBrowseId)->menu();
                  ASSERT_NE(menu, nullptr);
                  QAction* chooseFolder = menu->findChild<QAction*>(kChooseFolderAction);
                  ASSERT_NE(chooseFolder, nullptr);
                  Choose([&] { chooseFolder->trigger(); }, QString::fromStdString(folder));
                  EXPECT_EQ(Get<QLineEdit>(w, kVCardPathId)->text().toStdString(), folder);
                  // Thunderbird with a path typed in.
                  Tick(Get<QCheckBox>(w, kMailBookId));
                  // A path typed straight into the field counts like a chosen one when OK is
                  // pressed.
                  QTest::keyClicks(Get<QLineEdit>(w, kMailBookPathId), "/home/u/abook.sqlite");
                  // Updates when the picker opens, and Austria with the area code 1.
                  Tick(Get<QCheckBox>(w, kUpdateOnOpenId));
                  auto* country = Get<QComboBox>(w, kCountryId);
                  country->setCurrentIndex(country->findText(QString::fromUtf8("Österreich")));
                  auto* area = Get<QLineEdit>(w, kAreaCodeId);
                  area->selectAll();
                  // The area code field takes digits only, so the x is dropped and the text stays
                  // "1".
                  QTest::keyClicks(area, "1x");  // digits only
                  EXPECT_EQ(area->text(), "1");
                  Get<QPushButton>(w, kConfigOkId)->click();
              }),
              1);
    // OK keeps the surname-first option and adds the update-on-open tick.
    EXPECT_EQ(RegGetNumber(kSettingOptions), kOptionSurnameFirst | kOptionUpdateOnOpen);
    EXPECT_EQ(Options(kPersonalFoldersSettingsId), kSourceEnabled | kSourceOwnFile);
    EXPECT_EQ(Source(kPersonalFoldersSettingsId), pst);
    EXPECT_EQ(Options(kVCardSourceId), kSourceEnabled);
    EXPECT_EQ(Source(kVCardSourceId), folder);
    EXPECT_EQ(Options(kThunderbirdSourceId), kSourceEnabled);
    EXPECT_EQ(Source(kThunderbirdSourceId), "/home/u/abook.sqlite");
    // Choosing the country in the dialog stores its number and also its country code as a location
    // setting.
    EXPECT_EQ(RegGetNumber("Country"), 43u);
    std::string v;
    EXPECT_TRUE(GetLocationSetting(kLocationCountryCode, v));
    EXPECT_EQ(v, "43");
    EXPECT_TRUE(GetLocationSetting(kLocationAreaCode, v));
    EXPECT_EQ(v, "1");

    // The next rebuild reads the folder the window chose.
    RegSetNumber(true, SourceSetting(kPersonalFoldersSettingsId, "Options").c_str(), 0);
    // With the other two sources switched off, the rebuild reads only the chosen vCard folder.
    RegSetNumber(true, SourceSetting(kThunderbirdSourceId, "Options").c_str(), 0);
    RebuildReport report;
    ASSERT_NE(RebuildContacts(nullptr, kRebuildReadFully, &report), 0);
    size_t stored = 0;
    for (const SourceOutcome& s : report.sources) stored += s.stored;
    // All five sample cards carry a number, so all five are stored from the folder's single file.
    EXPECT_EQ(stored, kd::test::kSampleCount);
}

// The sources offered are those this system has, and none is ticked until the user chooses one:
// not even with the settings earlier versions wrote on their first load, which switched the
// personal folders source on without its file. The prefixes explain themselves in tooltips.
TEST_F(ContactsConfigTest, OffersThisSystemsSourcesWithNoneTicked) {
    // Enabled without kSourceOwnFile is the first-load shape described above; the dialog must show
    // it unticked and OK then writes 0 for it.
    RegSetNumber(true, SourceSetting(kPersonalFoldersSettingsId, "Options").c_str(),
                 kSourceEnabled);
    EXPECT_EQ(Run([&](QDialog* w) {
                  QStringList ticked;
                  QStringList boxes;
                  for (QCheckBox* box : w->findChildren<QCheckBox*>()) {
                      // Removing '&' strips the mnemonic markers so the texts compare as shown on
                      // screen.
                      const QString text = box->text().remove('&');
                      boxes << text;
                      if (box->isChecked()) ticked << text;
                  }
                  // Sorting makes the comparison independent of the order the children are found
                  // in.
                  boxes.sort();
                  EXPECT_EQ(boxes,
                            QStringList({"Aktualisiere Kontaktinformationen beim Programmstart",
                                         QString::fromUtf8("Aktualisiere Kontaktinformationen "
                                                           "beim Öffnen der Kontaktauswahl"),
                                         QString::fromUtf8("Aktualisiere Kontaktinformationen "
                                                           "regelmäßig im Hintergrund"),
                                         QString::fromUtf8("PST-Datei (persönliche Ordner)"),
                                         "Thunderbird-Adressbuch", "vCard-Dateien"}));
                  EXPECT_EQ(ticked, QStringList());
                  EXPECT_FALSE(Get<QLineEdit>(w, kPersonalFoldersPathId)->isEnabled());
                  // Both prefix tooltips carry a domestic example for the country set up in SetUp.
                  for (int id : {kIddPrefixId, kNddPrefixId}) {
                      EXPECT_TRUE(Get<QLineEdit>(w, id)->toolTip().contains(
                          QString::fromUtf8("(in Deutschland 0")))
                          << id;
                  }
                  EXPECT_NE(kd::test::SaveScreenshot(w, "contacts_settings_sources.png"), "");
                  Get<QPushButton>(w, kConfigOkId)->click();
              }),
              1);
    // Saved untouched: every source is off, the personal folders file keeps its path.
    EXPECT_EQ(Options(kPersonalFoldersSettingsId), 0u);
    EXPECT_EQ(Source(kPersonalFoldersSettingsId), "/alt/a.pst");
    EXPECT_EQ(Options(kVCardSourceId), 0u);
    EXPECT_EQ(Options(kThunderbirdSourceId), 0u);
}

TEST_F(ContactsConfigTest, APathWithAControlCharacterIsRefusedAndNothingIsWritten) {
    int boxes = 0;
    EXPECT_EQ(Run([&](QDialog* w) {
                  Tick(Get<QCheckBox>(w, kVCardId));
                  Get<QLineEdit>(w, kVCardPathId)->setText(QString::fromUtf8("/a\tb.vcf"));
                  // The box driver is set up before OK is clicked because the message box is
                  // modal; its finder scans the visible top-level windows for one that inherits
                  // QMessageBox.
                  ModalDriver box(
                      [] {
                          for (QWidget* t : QApplication::topLevelWidgets()) {
                              if (t->isVisible() && t->inherits("QMessageBox")) return t;
                          }
                          return static_cast<QWidget*>(nullptr);
                      },
                      [&](QWidget* b) {
                          ++boxes;
                          b->close();
                      });
                  Get<QPushButton>(w, kConfigOkId)->click();
                  // A refused path keeps the dialog open for correction instead of closing it.
                  EXPECT_TRUE(w->isVisible());  // still open to be corrected
                  // Cancelling afterwards returns 0, and exactly one message box was seen, with
                  // nothing written for the vCard source.
                  Get<QPushButton>(w, kConfigCancelId)->click();
              }),
              0);
    EXPECT_EQ(boxes, 1);
    EXPECT_EQ(Options(kVCardSourceId), 0u);
}

}  // namespace
}  // namespace kd::contacts::ui
