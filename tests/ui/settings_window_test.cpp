// The settings window without a server: each page shows the settings and writes them back on
// "Übernehmen" and "OK" but not on "Abbrechen", the limits of its fields, the enabling rules,
// the logon-mode switch, the location list and the confirmation address question. Driven by
// clicks and keys on the offscreen platform.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include <QWindow>
#include <QtTest/QTest>

#include <map>

#include <sys/stat.h>

#include "client/protocol/protocol_state.h"
#include "client/ui/settings_rules.h"
#include "client/ui/settings_window.h"
#include "common/cpp/phone_numbers.h"
#include "common/cpp/settings.h"
#include "platform/registry/registry.h"
#include "platform/system/autostart.h"
#include "tests/harness/sandbox.h"
#include "tests/toolkit/ui_test_util.h"
#include "toolkit/controls.h"

namespace kd::ui {
namespace {

using kd::test::ModalDriver;
using kd::test::PumpUntil;

// What the window's environment reports as present. Every flag defaults to true, so `Make()` with
// no argument gives the case where every field can be enabled.
struct Installed {
    bool driver = true, provider = true, tapi = true, admin = true;
};

// Each case runs in a sandbox and starts from the same server state. Tests that need a different
// state change the option bits themselves and then call `PollServerOptions` or open a new window.
class SettingsWindowTest : public kd::test::SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        // With no option bits the integrated-logon switch starts disabled.
        // `LogonModeSwitchExchangesTheEditsAndFollowsTheServer` checks this after its first poll.
        SetServerOptionBits(0);
        SetServerProtocolVersion(0x20);
    }
    // A window whose server test must not run: these cases never change the server.
    std::unique_ptr<SettingsWindow> Make(const Installed& in = {}) {
        // The hooks capture `in` by value, so the window may still call them after `Make` returns.
        // `testServer` captures the fixture and only counts its calls. Tests then assert
        // `serverTests` is still 0 to show that no save reached the server test.
        SettingsEnvironment env;
        env.printerDriverPresent = [in] { return in.driver; };
        env.faxProviderInstalled = [in] { return in.provider; };
        env.tapiProviderInstalled = [in] { return in.tapi; };
        env.administrator = [in] { return in.admin; };
        env.testServer = [this](QWidget*) {
            ++serverTests;
            return 1;
        };
        auto w = std::make_unique<SettingsWindow>(env);
        // `Open` fills the pages from the stored settings and shows the window. Tests also call it
        // again after "Abbrechen" or "Übernehmen" to reload and show the same window.
        w->Open();
        return w;
    }
    template <class T>
    static T* C(const SettingsWindow& w, int id) {
        T* control = FindControlAs<T>(&w, id);
        EXPECT_NE(control, nullptr) << "control " << id;
        return control;
    }
    static QLineEdit* E(const SettingsWindow& w, int id) { return C<QLineEdit>(w, id); }
    // Empties the field and types the new text key by key rather than calling `setText`. The
    // field's length limit, validator and change handlers then see the input exactly as they would
    // see a user's.
    static void Retype(QLineEdit* edit, const QString& text) {
        edit->setFocus();
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClicks(edit, text);
    }
    // The same three steps for a number field, using the spin box's own `selectAll` so its inner
    // edit is emptied before typing.
    static void Retype(QSpinBox* spin, const QString& text) {
        spin->setFocus();
        spin->selectAll();
        QTest::keyClick(spin, Qt::Key_Delete);
        QTest::keyClicks(spin, text);
    }
    static void Click(const SettingsWindow& w, int id) {
        QTest::mouseClick(C<QPushButton>(w, id), Qt::LeftButton);
    }
    // Returns `"<unset>"` when the read fails, so a test can tell a missing value from a stored
    // empty string.
    static std::string Text(const char* name) {
        std::string out;
        return RegGetString(name, out) ? out : "<unset>";
    }
    // Reads through `RegGetPassword`, which gives back the readable password. `UserValue` below
    // shows the stored bytes instead.
    static std::string Password(const char* name) {
        std::string out;
        return RegGetPassword(name, out) ? out : "<unset>";
    }
    // The stored bytes of a user value: a password must be the scrambled record.
    static kd::reg::Value UserValue(const char* name) {
        // The combined setting name is split into key and value name, and only the current user's
        // root is read. A value that exists only elsewhere leaves `v` default-constructed, with an
        // empty name, as the multi-user check relies on.
        std::string key, value;
        RegSplitName(name, key, value);
        kd::reg::Value v;
        kd::reg::GetValue(kd::reg::Root::CurrentUser, key, value, v);
        return v;
    }
    // Counts calls to the environment's `testServer` hook across every window made by this
    // fixture.
    int serverTests = 0;
};

// Stores one value for each setting the pages show. `MultiUserEnv` is the only one written with
// `false` as the first argument. The window must show all of them once opened.
void StoreEverything() {
    ASSERT_TRUE(RegSetString(true, "FaxServerName", "kx.example"));
    ASSERT_TRUE(RegSetNumber(true, "KXTPAuthType", 1));
    ASSERT_TRUE(RegSetString(true, "FaxServerUser", "anna"));
    ASSERT_TRUE(RegSetPassword(true, "FaxServerPass", "geheim"));
    ASSERT_TRUE(RegSetString(true, "KXTP2IWAUser", "anna@EXAMPLE.ORG"));
    ASSERT_TRUE(RegSetPassword(true, "KXTP2IWAPass", "tgt"));
    ASSERT_TRUE(RegSetString(true, "DialPrefix", "0"));
    ASSERT_TRUE(RegSetNumber(true, "DialPrefixMax", 4));
    ASSERT_TRUE(RegSetNumber(false, "MultiUserEnv", 1));
    ASSERT_TRUE(RegSetNumber(true, "KXTPAsyncOperation", 1));
    ASSERT_TRUE(RegSetString(true, "TSID", "+49 30 1234"));
    ASSERT_TRUE(RegSetString(true, "CLIP", "0301234"));
    ASSERT_TRUE(RegSetString(true, "Name", "Anna Beispiel"));
    ASSERT_TRUE(RegSetNumber(true, "FaxRepeatTimeout", 30));
    ASSERT_TRUE(RegSetNumber(true, "FaxRepeatMax", 0));  // 0: the default 5
    ASSERT_TRUE(RegSetString(true, "FaxCopyMail", "anna@example.org"));
    ASSERT_TRUE(RegSetNumber(true, "NotifyPolicy", 2));
    ASSERT_TRUE(RegSetNumber(true, "Country", 43));
    ASSERT_TRUE(RegSetString(true, "IDDPrefix", "00"));
    ASSERT_TRUE(RegSetString(true, "CountryCode", "43"));
    ASSERT_TRUE(RegSetString(true, "NDDPrefix", "0"));
    ASSERT_TRUE(RegSetString(true, "AreaCode", "1"));
    ASSERT_TRUE(RegSetString(true, "LocalNr", "0301111"));
}

// "Beim Anmelden starten" on the telephone page is the desktop's own switch: the package's entry
// in the system's autostart folder, hidden for this user by an entry of the same name in theirs.
TEST_F(SettingsWindowTest, StartAtLoginSwitchesTheUsersAutostartEntry) {
    // The user's own autostart entry inside the sandbox. Whether this file exists and what it says
    // is how the test observes the switch.
    const std::string userEntry = sandbox.configHome() + "/autostart/keldora-zorvclient.desktop";
    unsetenv("XDG_CONFIG_DIRS");  // <machine root>/etc/xdg
    {
        // Without the package's entry there is nothing to switch.
        auto w = Make();
        // With no packaged entry in the system folder, the box is both unticked and disabled.
        QCheckBox* box = C<QCheckBox>(*w, kAutostartCheck);
        EXPECT_FALSE(box->isEnabled());
        EXPECT_FALSE(box->isChecked());
    }
    // Copies the packaged desktop entry into the system autostart folder, so a window opened
    // afterwards has an entry to switch.
    kd::test::WriteFile(sandbox.machineRoot() + "/etc/xdg/autostart/keldora-zorvclient.desktop",
                        kd::test::ReadFile(kd::test::SourcePath(
                            "packaging/desktop/autostart/keldora-zorvclient.desktop")));
    auto w = Make();
    SettingsWindow& s = *w;
    s.SelectSettingsPage(kPagePhone);
    QCheckBox* box = C<QCheckBox>(s, kAutostartCheck);
    EXPECT_EQ(box->text(), " Beim &Anmelden starten");
    ASSERT_TRUE(box->isEnabled());
    EXPECT_TRUE(box->isChecked());
    // `SaveScreenshot` returns the saved file's path; an empty string would mean nothing was
    // written.
    EXPECT_NE(kd::test::SaveScreenshot(&s, "settings_phone_page.png"), "");

    // Unticked and cancelled: nothing written. Unticked and applied: the user's entry hides it.
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_FALSE(box->isChecked());
    // "Abbrechen" writes nothing and puts the box back to the stored state, as the next two checks
    // show.
    Click(s, kSettingsCancel);
    EXPECT_FALSE(kd::test::FileExists(userEntry));
    EXPECT_TRUE(box->isChecked());
    // `Open` shows the same window again. The page must then be selected again before clicking the
    // box.
    s.Open();
    s.SelectSettingsPage(kPagePhone);
    QTest::mouseClick(box, Qt::LeftButton);
    Click(s, kSettingsApply);
    ASSERT_TRUE(kd::test::FileExists(userEntry));
    const std::string hidden = kd::test::ReadFile(userEntry);
    // The user's entry hides the system entry through a `Hidden=true` line, which `GetAutostart`
    // then reports as off.
    EXPECT_NE(hidden.find("\nHidden=true\n"), std::string::npos) << hidden;
    EXPECT_EQ(kd::sys::GetAutostart(), kd::sys::AutostartState::Off);
    struct stat st {};
    ASSERT_EQ(stat(userEntry.c_str(), &st), 0);
    // Only the permission bits are compared, so `07777` masks out the file-type bits of `st_mode`.
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // A window opened afterwards shows it off; ticked again and saved with OK, the entry goes.
    auto again = Make();
    QCheckBox* box2 = C<QCheckBox>(*again, kAutostartCheck);
    EXPECT_FALSE(box2->isChecked());
    again->SelectSettingsPage(kPagePhone);
    QTest::mouseClick(box2, Qt::LeftButton);
    Click(*again, kSettingsOk);
    // Ticking the box again removes the user's entry instead of rewriting it, so the system entry
    // applies again.
    EXPECT_FALSE(kd::test::FileExists(userEntry));
    EXPECT_EQ(kd::sys::GetAutostart(), kd::sys::AutostartState::On);
}

// The captions say what a field is in the words every text uses, stand clear of their field, and
// the fields with a short technical name explain it in a tooltip.
TEST_F(SettingsWindowTest, CaptionsAndTooltipsSayWhatAFieldIs) {
    auto w = Make();
    // Matches a label by its text with the `&` mnemonic marker removed, and returns the first
    // match or null.
    auto caption = [&](const QString& text) -> QLabel* {
        for (QLabel* label : w->findChildren<QLabel*>())
            if (label->text().remove('&') == text) return label;
        return nullptr;
    };
    // Each row names a field, its expected caption, where the caption sits, and part of the
    // expected tooltip.
    const struct {
        int field;
        const char* caption;
        bool leftOfField;  // otherwise above it
        const char* tip;   // a part of the field's tooltip, or null for none asked
    } cases[] = {
        {kUserEdit, "Benutzer", true, nullptr},
        {kPasswordEdit, "Kennwort", true, nullptr},
        {kTsidEdit, "Faxkennung (TSID):", true, "Absenderkennung, die das Faxgerät des Empfängers"},
        {kClipEdit, "Lokale Nummer (CLIP):", true, "dem Empfänger beim Anruf als Nummer"},
        {kSenderNameEdit, "Absendername:", true, nullptr},
        {kIddEdit, "IDD-Präfix", false, "vor einer Auslandsnummer (in Deutschland 00)"},
        {kNddEdit, "NDD-Präfix", false, "vor der Ortsvorwahl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caption);
        QWidget* field = C<QWidget>(*w, c.field);
        QLabel* label = caption(QString::fromUtf8(c.caption));
        ASSERT_NE(label, nullptr);
        ASSERT_NE(field, nullptr);
        // For captions left of their field: both share a parent, there is at least a 4-pixel gap
        // between the caption's right edge and the field, and the caption is wide enough for its
        // whole text.
        if (c.leftOfField) {
            EXPECT_EQ(label->parentWidget(), field->parentWidget());
            EXPECT_GE(field->x() - (label->x() + label->width()), 4) << "the caption touches";
            EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text().remove('&')),
                      label->width());
        }
        if (c.tip) {
            EXPECT_TRUE(field->toolTip().contains(QString::fromUtf8(c.tip)))
                << field->toolTip().toStdString();
            // The caption carries the field's tooltip too, so hovering either one shows the
            // explanation.
            EXPECT_EQ(label->toolTip(), field->toolTip());
        }
    }
    // The settings text says "Kennwort" everywhere, so no caption may read "Passwort".
    EXPECT_EQ(caption("Passwort"), nullptr);
    EXPECT_EQ(
        C<QCheckBox>(*w, kMultiUserCheck)->text().remove('&').trimmed(),
        QString::fromUtf8("Client läuft in einer Mehrbenutzerumgebung (z. B. Terminalserver)"));
}

TEST_F(SettingsWindowTest, FrameToolbarAndPages) {
    auto w = Make();
    EXPECT_EQ(w->windowTitle(), "Einstellungen für ZORV-Client");
    // The window's width is fixed at 396.
    EXPECT_EQ(w->width(), 396);
    EXPECT_TRUE(w->isVisible());
    const struct {
        int command;
        const char* text;
        const char* tip;
        const char* cls;
    } pages[] = {
        {kPageServer, "Server", "Servereinstellungen", "win3_client_OpenServerWindow_class"},
        {kPageFax, "Fax", "Faxeinstellungen", "win3_client_OpenFaxWindow_class"},
        {kPagePhone, "Telefon", "Telefoneinstellungen", "win3_client_OpenPhoneWindow_class"}};
    // A newly opened window starts on the server page.
    EXPECT_EQ(w->currentPage(), kPageServer);
    for (const auto& p : pages) {
        QAction* a = w->pageAction(p.command);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->text(), p.text);
        EXPECT_EQ(a->toolTip(), p.tip);
        EXPECT_EQ(w->page(p.command)->objectName(), p.cls);
        // Triggering the action stands in for a toolbar click. Afterwards exactly one page is
        // visible and exactly one page action is checked.
        a->trigger();
        EXPECT_EQ(w->currentPage(), p.command);
        for (const auto& q : pages) {
            EXPECT_EQ(w->page(q.command)->isVisible(), q.command == p.command) << p.text;
            EXPECT_EQ(w->pageAction(q.command)->isChecked(), q.command == p.command) << p.text;
        }
    }
    // The version label joins a fixed version string with the build architecture, and is shown
    // disabled.
    EXPECT_EQ(C<QLabel>(*w, kVersionLabelId)->text().toStdString(),
              std::string("Version 3.0.13 ") + BuildArchitecture());
    EXPECT_FALSE(C<QLabel>(*w, kVersionLabelId)->isEnabled());
    EXPECT_EQ(C<QPushButton>(*w, kSettingsOk)->text(), "OK");
    EXPECT_EQ(C<QPushButton>(*w, kSettingsApply)->text(), "Über&nehmen");
    EXPECT_EQ(C<QPushButton>(*w, kSettingsCancel)->text(), "Abbrechen");
    // The close box only hides the window.
    w->close();
    EXPECT_FALSE(w->isVisible());
}

TEST_F(SettingsWindowTest, PagesShowTheSettingsCancelWritesNothingApplyAndOkWriteBack) {
    // Every setting is stored first, so each check below can compare a field against a known
    // stored value.
    StoreEverything();
    auto w = Make();
    SettingsWindow& s = *w;
    EXPECT_EQ(E(s, kServerNameEdit)->text(), "kx.example");
    EXPECT_EQ(E(s, kUserEdit)->text(), "anna");
    EXPECT_EQ(E(s, kPasswordEdit)->text(), "geheim");
    EXPECT_EQ(E(s, kPasswordEdit)->echoMode(), QLineEdit::Password);
    EXPECT_EQ(E(s, kIwaUserEdit)->text(), "anna@EXAMPLE.ORG");
    EXPECT_EQ(E(s, kIwaPasswordEdit)->text(), "tgt");
    EXPECT_EQ(E(s, kDialPrefixEdit)->text(), "0");
    EXPECT_EQ(E(s, kDialPrefixMaxEdit)->text(), "4");
    EXPECT_TRUE(C<QCheckBox>(s, kMultiUserCheck)->isChecked());
    EXPECT_TRUE(C<QCheckBox>(s, kServerQueueCheck)->isChecked());
    EXPECT_EQ(E(s, kTsidEdit)->text(), "+49 30 1234");
    EXPECT_EQ(E(s, kClipEdit)->text(), "0301234");
    EXPECT_EQ(E(s, kSenderNameEdit)->text(), "Anna Beispiel");
    EXPECT_EQ(C<QSpinBox>(s, kRepeatTimeoutField)->value(), 30);
    // `FaxRepeatMax` was stored as 0. The field shows 5, the value 0 stands for.
    EXPECT_EQ(C<QSpinBox>(s, kRepeatMaxField)->value(), 5);
    EXPECT_EQ(E(s, kCopyMailEdit)->text(), "anna@example.org");
    // `NotifyPolicy` 2 selects this entry; the entries' texts start with a space.
    EXPECT_EQ(C<QComboBox>(s, kNotifyList)->currentText(), " Versand oder Fehlschlag");
    // `Country` 43 selects this list entry.
    EXPECT_EQ(C<QComboBox>(s, kCountryList)->currentText(), "Österreich");
    EXPECT_EQ(E(s, kCountryCodeEdit)->text(), "43");
    EXPECT_EQ(E(s, kAreaCodeEdit)->text(), "1");
    EXPECT_EQ(E(s, kLocalNrEdit)->text(), "0301111");

    // Every control changed, then "Abbrechen": nothing is written, the pages show the settings.
    auto changeAll = [&] {
        Retype(E(s, kUserEdit), "Bernd");
        Retype(E(s, kPasswordEdit), "neu");
        Retype(E(s, kDialPrefixEdit), "9");
        Retype(E(s, kDialPrefixMaxEdit), "3");
        QTest::mouseClick(C<QCheckBox>(s, kMultiUserCheck), Qt::LeftButton);
        s.SelectSettingsPage(kPageFax);
        QTest::mouseClick(C<QCheckBox>(s, kServerQueueCheck), Qt::LeftButton);
        Retype(E(s, kTsidEdit), "+49 40 999");
        Retype(E(s, kClipEdit), "040999");
        Retype(E(s, kSenderNameEdit), "Bernd Muster");
        Retype(C<QSpinBox>(s, kRepeatTimeoutField), "45");
        Retype(C<QSpinBox>(s, kRepeatMaxField), "7");
        Retype(E(s, kCopyMailEdit), "Bernd <bernd@example.org>");
        C<QComboBox>(s, kNotifyList)->setCurrentIndex(3);
        s.SelectSettingsPage(kPagePhone);
        C<QComboBox>(s, kCountryList)->setCurrentIndex(1);  // Deutschland
        Retype(E(s, kAreaCodeEdit), "040");
        Retype(E(s, kLocalNrEdit), "0402222");
    };
    changeAll();
    // "Abbrechen" hides the window and brings back the stored values, both in the settings and in
    // the fields.
    Click(s, kSettingsCancel);
    EXPECT_FALSE(s.isVisible());
    EXPECT_EQ(Text("FaxServerUser"), "anna");
    EXPECT_EQ(Password("FaxServerPass"), "geheim");
    EXPECT_EQ(Text("TSID"), "+49 30 1234");
    EXPECT_EQ(RegGetNumber("Country"), 43u);
    EXPECT_EQ(Text("LocalNr"), "0301111");
    EXPECT_EQ(RegGetNumber("MultiUserEnv"), 1u);
    EXPECT_EQ(E(s, kUserEdit)->text(), "anna");
    EXPECT_EQ(E(s, kTsidEdit)->text(), "+49 30 1234");
    EXPECT_EQ(E(s, kLocalNrEdit)->text(), "0301111");
    EXPECT_EQ(C<QComboBox>(s, kCountryList)->currentText(), "Österreich");

    // The same changes again, made from the reloaded values, but saved this time.
    s.Open();
    changeAll();
    Click(s, kSettingsApply);
    EXPECT_TRUE(s.isVisible());  // "Übernehmen" keeps the window open
    EXPECT_EQ(Text("FaxServerUser"), "Bernd");
    EXPECT_EQ(Password("FaxServerPass"), "neu");
    // "neu" is three characters, yet the stored value has the fixed record size.
    EXPECT_EQ(UserValue("FaxServerPass").data.size(), kPasswordRecordSize);  // scrambled
    EXPECT_EQ(Text("DialPrefix"), "9");
    EXPECT_EQ(RegGetNumber("DialPrefixMax"), 3u);
    // The multi-user switch is the machine's: written there, the user's own value gone.
    EXPECT_EQ(RegGetNumber("MultiUserEnv"), 0u);
    // No value of that name remains under the current user.
    EXPECT_TRUE(UserValue("MultiUserEnv").name.empty());
    // The unticked queue switch is stored as 0.
    EXPECT_EQ(RegGetNumber("KXTPAsyncOperation"), 0u);
    EXPECT_EQ(Text("TSID"), "+49 40 999");
    EXPECT_EQ(Text("CLIP"), "040999");
    EXPECT_EQ(Text("Name"), "Bernd Muster");
    EXPECT_EQ(RegGetNumber("FaxRepeatTimeout"), 45u);
    EXPECT_EQ(RegGetNumber("FaxRepeatMax"), 7u);
    EXPECT_EQ(Text("FaxCopyMail"), "Bernd <bernd@example.org>");
    EXPECT_EQ(RegGetNumber("NotifyPolicy"), 3u);
    // "Deutschland" brings its prefixes with it: IDD "00", country code "49" and NDD "0" are
    // written although the test typed none of them.
    EXPECT_EQ(RegGetNumber("Country"), 49u);
    EXPECT_EQ(Text("IDDPrefix"), "00");
    EXPECT_EQ(Text("CountryCode"), "49");
    EXPECT_EQ(Text("NDDPrefix"), "0");
    EXPECT_EQ(Text("AreaCode"), "040");
    EXPECT_EQ(Text("LocalNr"), "0402222");
    // The server name was not touched, so it stays as stored and the server test is never run.
    EXPECT_EQ(Text("FaxServerName"), "kx.example");
    EXPECT_EQ(serverTests, 0);  // the server did not change

    // "OK" saves and hides.
    Retype(E(s, kClipEdit), "0403333");
    // OK writes the one change made since "Übernehmen" and then hides the window.
    Click(s, kSettingsOk);
    EXPECT_FALSE(s.isVisible());
    EXPECT_EQ(Text("CLIP"), "0403333");
    EXPECT_EQ(serverTests, 0);
}

TEST_F(SettingsWindowTest, FieldsHoldTheirLimits) {
    auto w = Make();
    SettingsWindow& s = *w;
    const struct {
        int id;
        int chars;
    } edits[] = {{kServerNameEdit, 127}, {kUserEdit, 63},      {kPasswordEdit, 63},
                 {kDialPrefixEdit, 127}, {kTsidEdit, 20},      {kClipEdit, 64},
                 {kSenderNameEdit, 63},  {kCopyMailEdit, 127}, {kIddEdit, 7},
                 {kCountryCodeEdit, 7},  {kNddEdit, 7},        {kAreaCodeEdit, 7},
                 {kLocalNrEdit, 127}};
    for (const auto& e : edits) {
        QLineEdit* edit = E(s, e.id);
        // Some of these fields can be disabled (the prefixes by the country list), and a disabled
        // edit takes no keys.
        edit->setEnabled(true);
        // Two hundred digits are typed; each field keeps only as many as its limit.
        Retype(edit, QString(200, QChar('7')));
        EXPECT_EQ(edit->text().size(), e.chars) << "control " << e.id;
        // Characters beyond one byte count by their bytes: the settings hold bytes.
        Retype(edit, "");
        // A key event carrying text but no key code inserts the character. "ä" is two bytes in
        // UTF-8, so a limit of 20 holds 10 of them. An odd limit of 127 holds 63 (126 bytes),
        // which is why the expected size drops by `chars % 2`.
        for (int i = 0; i < 100; ++i)
            QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString::fromUtf8("ä"),
                                Qt::NoModifier);
        EXPECT_EQ(edit->text().toUtf8().size(), e.chars - e.chars % 2) << "control " << e.id;
    }
    // The digit count of the outside-line prefix: one digit, nothing else.
    QLineEdit* max = E(s, kDialPrefixMaxEdit);
    // The "x" is rejected, the "5" is taken, and the "7" would be a second digit, so the field
    // reads "5".
    Retype(max, "x57");
    EXPECT_EQ(max->text(), "5");
    // 1 to 9999 in the repeat fields, by typing and by the arrow keys.
    for (int id : {kRepeatTimeoutField, kRepeatMaxField}) {
        QSpinBox* spin = C<QSpinBox>(s, id);
        // Typing stops at four digits: "123456" gives 1234, within the 1 to 9999 range.
        Retype(spin, "123456");
        EXPECT_EQ(spin->value(), 1234) << id;
        spin->setValue(9999);
        // The arrow keys stop at the bounds instead of wrapping round.
        QTest::keyClick(spin, Qt::Key_Up);
        EXPECT_EQ(spin->value(), 9999) << id;
        spin->setValue(1);
        QTest::keyClick(spin, Qt::Key_Down);
        EXPECT_EQ(spin->value(), 1) << id;
        EXPECT_EQ(spin->minimum(), 1);
    }
    // A line break pasted into a field does not reach the settings.
    s.LoadSettingsPages();
    // `setText` puts the line break in directly, as a paste would. Saving then drops it:
    // "0301\n234" is stored as "0301234".
    E(s, kClipEdit)->setText("0301\n234");
    Click(s, kSettingsApply);
    EXPECT_EQ(Text("CLIP"), "0301234");
}

TEST_F(SettingsWindowTest, EnablingFollowsPrinterDriverFaxProviderTelephonyAndAdministrator) {
    // A stored address keeps the notification list's enabling down to the environment alone.
    ASSERT_TRUE(RegSetString(true, "FaxCopyMail", "a@b.example"));
    // In these rows the printer-driver fields follow the driver and the local number follows
    // telephony. The mail field is on with the driver or the fax provider. The multi-user switch
    // is shown with the fax provider and enabled only when the user is also an administrator.
    struct Row {
        Installed in;
        bool driverFields, mail, notify, multiUserShown, multiUserEnabled, localNr;
    } rows[] = {
        {{true, true, true, true}, true, true, true, true, true, true},
        {{false, true, true, true}, false, true, false, true, true, true},
        {{false, false, false, true}, false, false, false, false, false, false},
        {{true, false, true, false}, true, true, true, false, false, true},
        {{false, true, false, false}, false, true, false, true, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "driver " << r.in.driver << " provider " << r.in.provider
                                        << " tapi " << r.in.tapi << " admin " << r.in.admin);
        auto w = Make(r.in);
        SettingsWindow& s = *w;
        for (int id : {kTsidEdit, kSenderNameEdit, kRepeatTimeoutField, kRepeatMaxField})
            EXPECT_EQ(FindControl(&s, id)->isEnabled(), r.driverFields) << id;
        // The CLIP field stays enabled in every row.
        EXPECT_TRUE(E(s, kClipEdit)->isEnabled());
        EXPECT_EQ(E(s, kCopyMailEdit)->isEnabled(), r.mail);
        EXPECT_EQ(C<QComboBox>(s, kNotifyList)->isEnabled(), r.notify);
        EXPECT_EQ(C<QCheckBox>(s, kMultiUserCheck)->isVisibleTo(s.page(kPageServer)),
                  r.multiUserShown);
        EXPECT_EQ(C<QCheckBox>(s, kMultiUserCheck)->isEnabled(), r.multiUserEnabled);
        EXPECT_EQ(E(s, kLocalNrEdit)->isEnabled(), r.localNr);
        // The frames close up without the multi-user switch.
        const int statusTop = FindControl(&s, kStatusGroupId)->geometry().top();
        // The status frame's top is 11 * 12 + 1 = 133 with the switch shown. Without it the top is
        // int(9.2 * 12) + 1 = 110 + 1 = 111.
        EXPECT_EQ(statusTop, r.multiUserShown ? 11 * 12 + 1 : static_cast<int>(9.2 * 12) + 1);
        // Only with the driver, since without it the list is disabled whatever the address.
        if (r.in.driver) {
            // An empty confirmation address leaves nothing to choose.
            s.SelectSettingsPage(kPageFax);
            // Emptying the address disables the list at once, and typing an address enables it
            // again, without saving.
            Retype(E(s, kCopyMailEdit), "");
            EXPECT_FALSE(C<QComboBox>(s, kNotifyList)->isEnabled());
            QTest::keyClicks(E(s, kCopyMailEdit), "x@y.example");
            EXPECT_TRUE(C<QComboBox>(s, kNotifyList)->isEnabled());
        }
    }
}

TEST_F(SettingsWindowTest, ServerPageShowsTheDiscoveredServersAndTheOneInUse) {
    std::vector<std::string> lines;
    std::string choice;
    // Only the discovery hooks are set here, so the window runs with the environment's other
    // members at their defaults.
    SettingsEnvironment env;
    // Both hooks capture by reference, so the test can change what discovery reports while the
    // window is open.
    env.discoveredServers = [&] { return lines; };
    env.discoveredChoice = [&] { return choice; };
    SettingsWindow w(env);
    w.Open();
    QLabel* list = C<QLabel>(w, kDiscoveredTextId);
    // With nothing discovered, the list says so and the server name gets no placeholder.
    EXPECT_EQ(list->text().toStdString(), "Keine Server gefunden.");
    EXPECT_EQ(E(w, kServerNameEdit)->placeholderText().toStdString(), "");
    // Below the status frame.
    EXPECT_GT(FindControl(&w, kDiscoveredGroupId)->geometry().top(),
              FindControl(&w, kStatusGroupId)->geometry().bottom());

    // Five servers are reported. The list shows the first three and sums up the rest: 5 - 3 = 2
    // gives "... und 2 weitere".
    lines = {"10.9.8.7  verfügbar, wird ohne Servernamen verwendet", "10.9.8.8  nicht verfügbar",
             "10.9.8.9  verfügbar", "10.9.8.10  verfügbar", "10.9.8.11  verfügbar"};
    choice = "10.9.8.7";
    // The window follows discovery while it is open (once a second).
    ASSERT_TRUE(kd::test::WaitFor(
        [&] {
            // Events must be processed, or the window's timer cannot fire and refresh the list.
            QCoreApplication::processEvents();
            return list->text().startsWith("10.9.8.7");
        },
        std::chrono::seconds(5)));
    EXPECT_EQ(list->text().toStdString(),
              "10.9.8.7  verfügbar, wird ohne Servernamen verwendet\n10.9.8.8  nicht "
              "verfügbar\n10.9.8.9  verfügbar\n... und 2 weitere");
    // The placeholder names the server discovery chose, so the user sees what an empty server name
    // means.
    EXPECT_EQ(E(w, kServerNameEdit)->placeholderText().toStdString(), "automatisch: 10.9.8.7");
}

TEST_F(SettingsWindowTest, LogonModeSwitchExchangesTheEditsAndFollowsTheServer) {
    // The queue is stored off, so the test can see integrated logon force it on and then put it
    // back.
    ASSERT_TRUE(RegSetNumber(true, "KXTPAsyncOperation", 0));
    auto w = Make();
    SettingsWindow& s = *w;
    QCheckBox* integrated = C<QCheckBox>(s, kIntegratedLogonCheck);
    QCheckBox* queue = C<QCheckBox>(s, kServerQueueCheck);
    EXPECT_EQ(integrated->text(), "&Integrierte Anmeldung (Kerberos)");
    // Visibility is checked relative to the window, so whether the server page itself is shown
    // does not matter.
    auto shows = [&](bool iwa) {
        EXPECT_EQ(E(s, kUserEdit)->isVisibleTo(&s), !iwa);
        EXPECT_EQ(E(s, kPasswordEdit)->isVisibleTo(&s), !iwa);
        EXPECT_EQ(E(s, kIwaUserEdit)->isVisibleTo(&s), iwa);
        EXPECT_EQ(E(s, kIwaPasswordEdit)->isVisibleTo(&s), iwa);
    };
    // A server that does not offer integrated logon: the box cannot be ticked.
    s.PollServerOptions();
    EXPECT_FALSE(integrated->isEnabled());
    shows(false);
    EXPECT_TRUE(queue->isEnabled());
    EXPECT_FALSE(queue->isChecked());

    // With these option bits the next poll enables the switch.
    SetServerOptionBits(0x400);
    s.PollServerOptions();
    ASSERT_TRUE(integrated->isEnabled());
    QTest::mouseClick(integrated, Qt::LeftButton);
    shows(true);
    // The integrated-logon user is empty: the hint says the Kerberos ticket is used.
    EXPECT_TRUE(E(s, kIwaUserEdit)->text().isEmpty());
    EXPECT_TRUE(E(s, kIwaUserEdit)->placeholderText().startsWith("Kerberos-Ticket"));
    // Integrated logon always goes through the server's queue.
    EXPECT_TRUE(queue->isChecked());
    EXPECT_FALSE(queue->isEnabled());
    QTest::keyClicks(E(s, kIwaUserEdit), "anna@EXAMPLE.ORG");
    QTest::keyClicks(E(s, kIwaPasswordEdit), "Kennwort");
    // Unticking shows the plain edits again and puts the queue back to the user's own choice.
    QTest::mouseClick(integrated, Qt::LeftButton);
    shows(false);
    EXPECT_FALSE(queue->isChecked());  // back to what the user had
    EXPECT_TRUE(queue->isEnabled());
    // Ticked again, so the steps below start in integrated-logon mode.
    QTest::mouseClick(integrated, Qt::LeftButton);

    // The server takes integrated logon away: the plain edits come back.
    SetServerOptionBits(0);
    // Although the box is still ticked, losing the option disables it and shows the plain edits.
    s.PollServerOptions();
    EXPECT_FALSE(integrated->isEnabled());
    shows(false);
    SetServerOptionBits(0x400);
    // Once the option is back, the integrated-logon edits show again, because the tick was kept.
    s.PollServerOptions();
    shows(true);

    // Saved without a server name: no test, the type and both edits written.
    Retype(E(s, kServerNameEdit), "");
    Click(s, kSettingsApply);
    EXPECT_EQ(RegGetNumber("KXTPAuthType"), 2u);
    EXPECT_EQ(Text("KXTP2IWAUser"), "anna@EXAMPLE.ORG");
    EXPECT_EQ(Password("KXTP2IWAPass"), "Kennwort");
    EXPECT_EQ(UserValue("KXTP2IWAPass").data.size(), kPasswordRecordSize);
    EXPECT_EQ(Text("FaxServerName"), "<unset>");
    EXPECT_EQ(serverTests, 0);

    // Loading shows the integrated-logon edits for a stored type 2.
    s.Open();
    EXPECT_TRUE(integrated->isChecked());
    shows(true);
}

TEST_F(SettingsWindowTest, CountryListFillsOrFreesThePrefixes) {
    auto w = Make();
    SettingsWindow& s = *w;
    s.SelectSettingsPage(kPagePhone);
    QComboBox* list = C<QComboBox>(s, kCountryList);
    QStringList names;
    for (int i = 0; i < list->count(); ++i) names << list->itemText(i);
    EXPECT_EQ(names, (QStringList{"Selbstdefiniert", "Deutschland", "Österreich", "Schweiz",
                                  "Liechtenstein"}));
    // Entry 4, "Liechtenstein", fills IDD "00" and country code "423" and leaves NDD empty. All
    // three are locked while the area code stays editable.
    list->setCurrentIndex(4);
    EXPECT_EQ(E(s, kIddEdit)->text(), "00");
    EXPECT_EQ(E(s, kCountryCodeEdit)->text(), "423");
    EXPECT_EQ(E(s, kNddEdit)->text(), "");
    for (int id : {kIddEdit, kCountryCodeEdit, kNddEdit}) EXPECT_FALSE(E(s, id)->isEnabled());
    EXPECT_TRUE(E(s, kAreaCodeEdit)->isEnabled());
    // The first entry lets the user type every prefix.
    list->setCurrentIndex(0);
    for (int id : {kIddEdit, kCountryCodeEdit, kNddEdit}) EXPECT_TRUE(E(s, id)->isEnabled());
    Retype(E(s, kIddEdit), "011");
    Retype(E(s, kCountryCodeEdit), "1");
    Retype(E(s, kNddEdit), "1");
    Retype(E(s, kAreaCodeEdit), "212");
    Click(s, kSettingsApply);
    // The user-defined entry is stored as country 9999, along with the prefixes typed for it.
    EXPECT_EQ(RegGetNumber("Country"), 9999u);
    EXPECT_EQ(Text("IDDPrefix"), "011");
    EXPECT_EQ(Text("CountryCode"), "1");
    EXPECT_EQ(Text("NDDPrefix"), "1");
    EXPECT_EQ(Text("AreaCode"), "212");
}

TEST_F(SettingsWindowTest, DialPreviewFollowsTheValuesOnThePagesAsTheUserTypes) {
    auto w = Make();
    SettingsWindow& s = *w;
    s.SelectSettingsPage(kPagePhone);
    // "Deutschland" sets IDD "00", country code "49" and NDD "0", and the area code is "030". The
    // preview is worked out from these values.
    C<QComboBox>(s, kCountryList)->setCurrentIndex(1);
    Retype(E(s, kAreaCodeEdit), "030");
    QLineEdit* preview = E(s, kDialPreviewId);
    EXPECT_TRUE(preview->isReadOnly());
    QLineEdit* local = E(s, kLocalNrEdit);
    Retype(local, "");
    // Each typed local number and the number the preview dials. "+" becomes the IDD "00". "+49" is
    // the country itself, so it becomes the NDD "0". "+49 30" is the local area, which is dropped.
    // Only the digits after it remain, so "+49 30 1234" gives "1234".
    const struct {
        const char* typed;
        const char* shown;
    } steps[] = {{"+", "00"},         {"+4", "004"},         {"+49", "0"},           {"+49 30", ""},
                 {"+49 30 12", "12"}, {"+49 30 123", "123"}, {"+49 30 1234", "1234"}};
    for (const auto& step : steps) {
        Retype(local, step.typed);
        EXPECT_EQ(preview->text(), step.shown) << step.typed;
    }
    // The outside-line prefix from the server page counts at once.
    Retype(E(s, kDialPrefixEdit), "0");
    Retype(E(s, kDialPrefixMaxEdit), "3");
    EXPECT_EQ(preview->text(), "01234");
    Retype(E(s, kDialPrefixMaxEdit), "4");
    EXPECT_EQ(preview->text(), "1234");
    // Nothing was saved for it.
    EXPECT_EQ(Text("DialPrefix"), "<unset>");
}

TEST_F(SettingsWindowTest, WithoutAnIddPrefixThePageSaysTheLocationIsNotSet) {
    // A fresh user: no country, no prefixes.
    auto w = Make();
    SettingsWindow& s = *w;
    s.SelectSettingsPage(kPagePhone);
    QLabel* hint = C<QLabel>(s, kLocationHintId);
    // A fresh user has no IDD prefix, so the hint is shown.
    EXPECT_FALSE(hint->isHidden());
    EXPECT_EQ(hint->text(), "Standort nicht festgelegt: Nummern mit „+“ bleiben international.");
    Retype(E(s, kLocalNrEdit), "+43 1 5551234");
    // With no location, the number keeps its "+" and loses only its spaces.
    EXPECT_EQ(E(s, kDialPreviewId)->text(), "+4315551234");
    // A country from the list brings its prefix, and the "+" becomes it.
    C<QComboBox>(s, kCountryList)->setCurrentIndex(1);
    EXPECT_TRUE(hint->isHidden());
    EXPECT_EQ(E(s, kDialPreviewId)->text(), "004315551234");
    // Typed by hand it counts the same; emptied again, the hint is back.
    C<QComboBox>(s, kCountryList)->setCurrentIndex(0);
    Retype(E(s, kIddEdit), "");
    EXPECT_FALSE(hint->isHidden());
    Retype(E(s, kIddEdit), "011");
    EXPECT_TRUE(hint->isHidden());
    EXPECT_EQ(E(s, kDialPreviewId)->text(), "0114315551234");
}

TEST_F(SettingsWindowTest, InvalidConfirmationAddressAsksAndNoKeepsTheEarlierSteps) {
    auto w = Make();
    SettingsWindow& s = *w;
    // The local number is saved before the address is checked, and the TSID after it. That makes
    // the point where saving stopped visible.
    Retype(E(s, kLocalNrEdit), "0305555");
    Retype(E(s, kCopyMailEdit), "anna@");
    Retype(E(s, kTsidEdit), "+49 1");
    QString question;
    // The first callback finds the message box once it is the active modal widget. The second
    // records its text and answers "Nein". `ran()` then tells whether the box was handled at all.
    ModalDriver no([] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); },
                   [&](QWidget* box) {
                       auto* m = static_cast<QMessageBox*>(box);
                       question = m->text();
                       EXPECT_EQ(m->windowTitle(), "ZORV-Client");
                       for (QAbstractButton* b : m->buttons())
                           if (b->text() == "Nein") b->click();
                   });
    Click(s, kSettingsOk);
    ASSERT_TRUE(no.ran());
    // The question is compared exactly, including the two spaces before the line break.
    EXPECT_EQ(question.toStdString(),
              "Der angegebene E-Mail-Adresse hat kein gültiges Format.  \nWollen sie diese "
              "Adresse trotzdem verwenden?");
    EXPECT_TRUE(s.isVisible());             // "Nein" keeps the window open
    EXPECT_EQ(Text("LocalNr"), "0305555");  // step 5 was saved
    EXPECT_EQ(Text("FaxCopyMail"), "<unset>");
    EXPECT_EQ(Text("TSID"), "<unset>");  // step 8 was not reached

    // Answering "Ja" keeps the address as typed. Saving then continues past it, writes the TSID
    // and closes the window.
    ModalDriver yes([] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); },
                    [&](QWidget* box) {
                        for (QAbstractButton* b : static_cast<QMessageBox*>(box)->buttons())
                            if (b->text() == "Ja") b->click();
                    });
    Click(s, kSettingsOk);
    ASSERT_TRUE(yes.ran());
    EXPECT_FALSE(s.isVisible());
    EXPECT_EQ(Text("FaxCopyMail"), "anna@");
    EXPECT_EQ(Text("TSID"), "+49 1");
}

// ---- The keyboard ---------------------------------------------------------------------------
// Keys go to the shown window as the keyboard sends them: to the focused control first, to an
// open drop-down list instead while one is open.
class SettingsKeysTest : public SettingsWindowTest {
  protected:
    // Waits until the window is active and some widget has the focus. Keys sent to the window
    // handle go to the focused control, so without focus they would reach nothing.
    std::unique_ptr<SettingsWindow> Shown(const Installed& in = {}) {
        auto w = Make(in);
        w->activateWindow();
        EXPECT_TRUE(PumpUntil([&] { return w->isActiveWindow() && QApplication::focusWidget(); }));
        return w;
    }
    static void Key(SettingsWindow& w, int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        // The key is sent to the window handle, not to a widget, so the window's normal delivery
        // decides who gets it: an open popup or the focused control.
        QTest::keyClick(w.windowHandle(), static_cast<Qt::Key>(key), mods);
    }
    // The control that has the focus (a list or number field for its inner edit); -1 for none.
    static int FocusedId() {
        // Climbs from the focused widget to the first widget with a control id. A list's or number
        // field's inner edit therefore reports the outer control's id.
        for (QWidget* f = QApplication::focusWidget(); f != nullptr; f = f->parentWidget())
            if (ControlId(f) >= 0) return ControlId(f);
        return -1;
    }
};

TEST_F(SettingsKeysTest, ReturnPressesOkOrTheFocusedButtonAndEscapeCancels) {
    const struct {
        const char* what;
        int page, field;
        const char* typed;
        int key;
        int focusButton;  // 0: the field keeps the focus
        const char* setting;
        const char* stored;  // afterwards
    } cases[] = {
        {"Return in the server name", kPageServer, kServerNameEdit, "kx.example", Qt::Key_Return, 0,
         "FaxServerName", "kx.example"},
        {"Enter in the server name", kPageServer, kServerNameEdit, "ky.example", Qt::Key_Enter, 0,
         "FaxServerName", "ky.example"},
        {"Escape in the server name", kPageServer, kServerNameEdit, "kz.example", Qt::Key_Escape, 0,
         "FaxServerName", "ky.example"},
        {"Return on Abbrechen", kPageServer, kServerNameEdit, "kz.example", Qt::Key_Return,
         kSettingsCancel, "FaxServerName", "ky.example"},
        {"Return on Übernehmen", kPageFax, kTsidEdit, "+49 30 1", Qt::Key_Return, kSettingsApply,
         "TSID", "+49 30 1"},
        {"Return in a drop-down list", kPagePhone, kAreaCodeEdit, "89", Qt::Key_Return,
         kCountryList, "AreaCode", "89"},
        {"Escape in the telephone page", kPagePhone, kLocalNrEdit, "0301", Qt::Key_Escape, 0,
         "LocalNr", "<unset>"},
    };
    // The cases run in order against the same stored settings. The Escape case expects
    // "ky.example" because the Enter case before it saved that.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new window for each case, loaded from whatever the earlier cases stored.
        auto w = Shown();
        w->SelectSettingsPage(c.page);
        Retype(E(*w, c.field), c.typed);
        // Return with a button focused presses that button. With the country list focused it still
        // reaches OK, so that window closes too.
        if (c.focusButton != 0) FindControl(w.get(), c.focusButton)->setFocus();
        Key(*w, c.key);
        EXPECT_EQ(Text(c.setting), c.stored);
        // "Übernehmen" keeps the window open; OK and "Abbrechen" close it.
        EXPECT_EQ(w->isVisible(), c.focusButton == kSettingsApply);
        if (c.key == Qt::Key_Escape) {
            // Escape cancels, which puts the stored value back into the field in place of the
            // typed text.
            EXPECT_NE(E(*w, c.field)->text(), c.typed);
        }
    }
}

TEST_F(SettingsKeysTest, EscapeInAnOpenDropDownListClosesOnlyTheList) {
    auto w = Shown();
    w->SelectSettingsPage(kPagePhone);
    Retype(E(*w, kAreaCodeEdit), "89");
    auto* country = C<QComboBox>(*w, kCountryList);
    const int chosen = country->currentIndex();
    country->setFocus();
    // Alt+Down opens the country list's drop-down.
    Key(*w, Qt::Key_Down, Qt::AltModifier);
    ASSERT_TRUE(PumpUntil([] { return QApplication::activePopupWidget() != nullptr; }));
    // The first Escape goes to the popup: the list closes, the typed area code stays and the
    // chosen entry is unchanged.
    Key(*w, Qt::Key_Escape);
    EXPECT_TRUE(PumpUntil([] { return QApplication::activePopupWidget() == nullptr; }));
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(E(*w, kAreaCodeEdit)->text(), "89");
    EXPECT_EQ(country->currentIndex(), chosen);
    // A second Escape is the window's.
    Key(*w, Qt::Key_Escape);
    // The window closes as with "Abbrechen", so the typed area code is never saved.
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(Text("AreaCode"), "<unset>");
}

TEST_F(SettingsKeysTest, FocusStartsInTheServerNameAndTabFollowsTheReadingOrder) {
    // The integrated logon is offered, so its switch takes the focus as well.
    SetServerOptionBits(0x400);
    const struct {
        int page;
        std::vector<int> order;  // from the first field on, once round
    } pages[] = {
        {kPageServer,
         {kServerNameEdit, kUserEdit, kIntegratedLogonCheck, kPasswordEdit, kDialPrefixEdit,
          kDialPrefixMaxEdit, kMultiUserCheck, kSettingsOk, kSettingsApply, kSettingsCancel,
          kPageServer, kPageFax, kPagePhone}},
        {kPageFax,
         {kServerQueueCheck, kTsidEdit, kClipEdit, kSenderNameEdit, kRepeatTimeoutField,
          kRepeatMaxField, kCopyMailEdit, kNotifyList, kSettingsOk, kSettingsApply, kSettingsCancel,
          kPageServer, kPageFax, kPagePhone}},
        {kPagePhone,
         {kCountryList, kIddEdit, kCountryCodeEdit, kNddEdit, kAreaCodeEdit, kLocalNrEdit,
          kAutostartCheck, kSettingsOk, kSettingsApply, kSettingsCancel, kPageServer, kPageFax,
          kPagePhone}},
    };
    ASSERT_TRUE(RegSetString(true, "FaxCopyMail", "anna@example.org"));  // the list is on
    unsetenv("XDG_CONFIG_DIRS");  // <machine root>/etc/xdg: the package's entry, so the box is on
    // The packaged entry enables the autostart box, so it is in the phone page's tab chain.
    kd::test::WriteFile(sandbox.machineRoot() + "/etc/xdg/autostart/keldora-zorvclient.desktop",
                        kd::test::ReadFile(kd::test::SourcePath(
                            "packaging/desktop/autostart/keldora-zorvclient.desktop")));
    for (const auto& p : pages) {
        auto w = Shown();
        w->SelectSettingsPage(p.page);
        // Only the server page is the one a window opens on, so only there the starting focus is
        // checked.
        if (p.page == kPageServer) {
            EXPECT_EQ(FocusedId(), kServerNameEdit);
        }
        // Starts at the first field and presses Tab once per entry. On the server page 13 Tabs
        // must visit the 12 other entries in order and return to the server name. The page buttons
        // report the page ids.
        FindControl(w.get(), p.order.front())->setFocus();
        std::vector<int> seen = {FocusedId()};
        for (size_t i = 0; i < p.order.size(); ++i) {
            Key(*w, Qt::Key_Tab);
            seen.push_back(FocusedId());
        }
        std::vector<int> expected = p.order;
        expected.push_back(p.order.front());
        EXPECT_EQ(seen, expected) << "page " << p.page;
        // Shift+Tab walks back.
        Key(*w, Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_EQ(FocusedId(), p.order.back());
    }
}

TEST_F(SettingsKeysTest, CtrlTabAndThePageButtonsSwitchPagesFromTheKeyboard) {
    auto w = Shown();
    const struct {
        int key;
        Qt::KeyboardModifiers mods;
        int page;
        int focus;  // the page's first field
    } steps[] = {
        {Qt::Key_Tab, Qt::ControlModifier, kPageFax, kServerQueueCheck},
        {Qt::Key_Tab, Qt::ControlModifier, kPagePhone, kCountryList},
        {Qt::Key_Tab, Qt::ControlModifier, kPageServer, kServerNameEdit},
        {Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, kPagePhone, kCountryList},
        {Qt::Key_PageUp, Qt::ControlModifier, kPageFax, kServerQueueCheck},
        {Qt::Key_PageDown, Qt::ControlModifier, kPagePhone, kCountryList},
    };
    for (const auto& s : steps) {
        Key(*w, s.key, s.mods);
        EXPECT_EQ(w->currentPage(), s.page) << "key " << s.key;
        EXPECT_EQ(FocusedId(), s.focus) << "key " << s.key;
    }
    // A page button with the focus takes Space like any button.
    auto* fax = qobject_cast<QToolButton*>(FindControl(w.get(), kPageFax));
    ASSERT_NE(fax, nullptr);
    fax->setFocus();
    // Space presses the focused page button and does not reach OK, so the window stays open.
    Key(*w, Qt::Key_Space);
    EXPECT_EQ(w->currentPage(), kPageFax);
    EXPECT_TRUE(w->isVisible());
}

TEST_F(SettingsKeysTest, AltAndTheUnderlinedLetterReachEveryLabelledField) {
    auto w = Shown();
    const struct {
        int page;
        int key;
        int field;
    } cases[] = {
        {kPageServer, Qt::Key_S, kServerNameEdit}, {kPageServer, Qt::Key_B, kUserEdit},
        {kPageServer, Qt::Key_P, kPasswordEdit},   {kPageServer, Qt::Key_W, kDialPrefixEdit},
        {kPageFax, Qt::Key_T, kTsidEdit},          {kPageFax, Qt::Key_Z, kRepeatMaxField},
        {kPagePhone, Qt::Key_L, kCountryList},     {kPagePhone, Qt::Key_R, kLocalNrEdit},
    };
    for (const auto& c : cases) {
        w->SelectSettingsPage(c.page);
        // The focus starts on OK each time, so reaching the field shows the mnemonic moved it
        // there. The window staying open shows Alt did not press OK.
        FindControl(w.get(), kSettingsOk)->setFocus();
        Key(*w, c.key, Qt::AltModifier);
        EXPECT_EQ(FocusedId(), c.field) << "page " << c.page << " key " << c.key;
        EXPECT_TRUE(w->isVisible());
    }
    // On every page the letters of what shows are different, and a label with a letter leads to
    // its field; the server name has its label.
    for (int page : {kPageServer, kPageFax, kPagePhone}) {
        w->SelectSettingsPage(page);
        std::map<QKeySequence, QString> letters;
        // Collects the mnemonic of every visible button and label on the page. A letter used twice
        // on one page fails, and a label with a letter must have a buddy to move the focus to.
        for (QWidget* c : w->findChildren<QWidget*>()) {
            if (!c->isVisible()) continue;
            QString text;
            if (auto* b = qobject_cast<QAbstractButton*>(c)) text = b->text();
            if (auto* l = qobject_cast<QLabel*>(c)) {
                text = l->text();
                if (text.contains('&')) {
                    EXPECT_NE(l->buddy(), nullptr) << text.toStdString();
                }
            }
            const QKeySequence letter = QKeySequence::mnemonic(text);
            if (letter.isEmpty()) continue;
            EXPECT_FALSE(letters.count(letter))
                << text.toStdString() << " and " << letters[letter].toStdString();
            letters[letter] = text;
        }
        // At least five distinct letters must be shown on each page.
        EXPECT_GE(letters.size(), 5u) << "page " << page;
    }
    bool labelled = false;
    // Some label, on whichever page, must name the server name edit as its buddy.
    for (QLabel* l : w->findChildren<QLabel*>())
        labelled |= l->buddy() == FindControl(w.get(), kServerNameEdit);
    EXPECT_TRUE(labelled);
}

TEST_F(SettingsKeysTest, CountryListShowsTheStoredLocationAndNeverStartsEmpty) {
    const struct {
        uint32_t stored;  // 0: none yet
        const char* shown;
        uint32_t afterOk;
    } cases[] = {
        {0, "Selbstdefiniert", 9999},
        {41, "Schweiz", 41},
        {9999, "Selbstdefiniert", 9999},
        // A country outside the table is the user's own location and keeps its code.
        {33, "Selbstdefiniert", 33},
    };
    for (const auto& c : cases) {
        // A stored 0 stands for no country chosen yet.
        ASSERT_TRUE(RegSetNumber(true, "Country", c.stored));
        auto w = Shown();
        w->SelectSettingsPage(kPagePhone);
        EXPECT_EQ(C<QComboBox>(*w, kCountryList)->currentText().toStdString(), c.shown) << c.stored;
        // OK with no change writes the country back, which shows how the shown entry maps to the
        // stored value.
        Click(*w, kSettingsOk);
        EXPECT_EQ(RegGetNumber("Country"), c.afterOk) << c.stored;
    }
    // The pages after the change, for the eye.
    auto w = Shown();
    for (int page : {kPageServer, kPageFax, kPagePhone}) {
        w->SelectSettingsPage(page);
        // Pending events are processed so the page switch is painted before each screenshot.
        QApplication::processEvents();
        EXPECT_NE(
            kd::test::SaveScreenshot(w.get(), "settings_keys_" + std::to_string(page) + ".png"),
            "");
    }
}

TEST(SettingsRules, ConfirmationAddressForm) {
    const struct {
        const char* text;
        bool ok;
    } rows[] = {
        {"anna@example.org", true},        {"Anna Beispiel <anna.b-x_1@example.org>", true},
        {"Anna <anna@example.org", false},                    // "<" without ">"
        {"Anna <anna@>", false},           {"anna@", false},  // ends with the "@"
        {"@example.org", false},           {"anna.example.org", false},
        {"anna+fax@example.org", false},  // "+" is not among the allowed characters
        {"änna@example.org", false},       {"a@b", true},
    };
    for (const auto& r : rows) EXPECT_EQ(MailAddressFormOk(r.text), r.ok) << r.text;
}

TEST(SettingsRules, ChangedTextsAndAdministrators) {
    // With `false` as the third argument a difference in case is no change; with `true` the texts
    // must match exactly.
    EXPECT_FALSE(TextChanged("KX.Example", "kx.example", false));
    EXPECT_TRUE(TextChanged("Anna", "anna", true));  // user names and passwords: exactly
    EXPECT_FALSE(TextChanged("anna", "anna", true));
    const std::vector<gid_t> groups = {100, 27};
    // The all-zero case with no groups is accepted. The other cases differ from the accepted
    // second one only in the permission bits or the group.
    EXPECT_TRUE(AdministratorByGroups(0, 0, 0755, {}));
    EXPECT_TRUE(AdministratorByGroups(1000, 27, 02775, groups));
    EXPECT_FALSE(AdministratorByGroups(1000, 27, 0755, groups));  // the group may not write
    EXPECT_FALSE(AdministratorByGroups(1000, 50, 0775, groups));  // not a member
    // Tab, CR and LF are dropped: "a\tb\r\nc" gives "abc".
    EXPECT_EQ(SettingText("a\tb\r\nc", 127), "abc");
    // The limit counts bytes and never splits a character. "ääää" is 8 bytes, so with a limit of 7
    // three "ä" (6 bytes) remain.
    EXPECT_EQ(SettingText("ääää", 7), "äää");
}

}  // namespace
}  // namespace kd::ui
