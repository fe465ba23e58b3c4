// The number window driven from inside its own modal loop, as a user would: typing, pasting,
// Return, Escape, the close box; every run ends within its watchdog.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QDialog>
#include <QGroupBox>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest/QTest>

#include <cstring>

#include "client/ui/ask_number.h"
#include "client/ui/ask_number_ids.h"
#include "client/ui/icons.h"
#include "common/cpp/settings.h"
#include "tests/harness/sandbox.h"
#include "tests/toolkit/ui_test_util.h"
#include "toolkit/controls.h"

namespace kd::ui {
namespace {

using kd::test::ModalDriver;

// Each test drives the modal number window through Run: a ModalDriver finds the window by its
// object name inside AskNumber's own loop and acts on it as a user would.
class AskNumberTest : public kd::test::SandboxTest {
  protected:
    // Runs AskNumber with `script` acting on the window once it shows.
    int Run(char* buf, size_t size, const std::function<void(QWidget*)>& script,
            const QIcon* icon = nullptr) {
        // The driver has to exist before AskNumber starts, because AskNumber blocks in its modal
        // loop until the window closes. The driver's timers fire inside that loop, and its default
        // watchdog closes the window after 10 s if the script leaves it open.
        ModalDriver driver([] { return kd::test::TopLevelNamed(kNumberWindowName); }, script);
        // As the tests use it, the result is 1 after OK or Return, and 2 after Abbrechen, Escape
        // or the close box.
        int result = AskNumber("Anruf ausführen", icon, buf, size);
        // ran() true and timedOut() false together prove that the script itself ended the window,
        // not the watchdog.
        EXPECT_TRUE(driver.ran());
        EXPECT_FALSE(driver.timedOut());
        return result;
    }
    static QLineEdit* Edit(QWidget* w) { return FindControlAs<QLineEdit>(w, kNumberEditId); }
    static QPushButton* Button(QWidget* w, int id) { return FindControlAs<QPushButton>(w, id); }
};

TEST_F(AskNumberTest, OkIsDisabledWhileEmptyTypingEnablesItAndReturnAccepts) {
    // The buffer starts empty, so "OK" starts disabled.
    char buf[128] = "";
    int result = Run(buf, sizeof buf, [&](QWidget* w) {
        QLineEdit* edit = Edit(w);
        QPushButton* ok = Button(w, kNumberOkId);
        ASSERT_NE(edit, nullptr);
        ASSERT_NE(ok, nullptr);
        EXPECT_FALSE(ok->isEnabled());
        QTest::keyClicks(edit, "+49 30 12");
        EXPECT_TRUE(ok->isEnabled());
        EXPECT_STREQ(buf, "+49 30 12");  // every change reaches the buffer at once
        // Ctrl+A followed by Delete empties the field, which disables "OK" again and empties the
        // buffer.
        QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(edit, Qt::Key_Delete);
        EXPECT_FALSE(ok->isEnabled());
        EXPECT_STREQ(buf, "");
        // Return does nothing while "OK" is disabled.
        QTest::keyClick(edit, Qt::Key_Return);
        EXPECT_TRUE(w->isVisible());
        // The text is typed again so that "OK" is enabled. Return then accepts, so the result is 1
        // and the buffer holds the last text.
        QTest::keyClicks(edit, "030 123");
        QTest::keyClick(edit, Qt::Key_Return);
    });
    EXPECT_EQ(result, 1);
    EXPECT_STREQ(buf, "030 123");
}

TEST_F(AskNumberTest, ShowsWhatTheNumberWillBeDialledAsWhileTyping) {
    // These settings give the user a location, so the preview turns what is typed into the digits
    // actually dialled from there.
    ASSERT_TRUE(RegSetNumber(true, "Country", 49));
    ASSERT_TRUE(RegSetString(true, "IDDPrefix", "00"));
    ASSERT_TRUE(RegSetString(true, "CountryCode", "49"));
    ASSERT_TRUE(RegSetString(true, "NDDPrefix", "0"));
    ASSERT_TRUE(RegSetString(true, "AreaCode", "030"));
    ASSERT_TRUE(RegSetString(true, "DialPrefix", "0"));
    ASSERT_TRUE(RegSetNumber(true, "DialPrefixMax", 4));
    char buf[128] = "";
    Run(buf, sizeof buf, [&](QWidget* w) {
        auto* preview = FindControlAs<QLabel>(w, kNumberPreviewId);
        ASSERT_NE(preview, nullptr);
        EXPECT_TRUE(preview->text().isEmpty());
        const struct {
            const char* typed;
            const char* shown;
        } steps[] = {{"+49 30 12", "Wird gewählt als: 12"},
                     {"3", "Wird gewählt als: 123"},
                     {"45", "Wird gewählt als: 012345"},
                     {" / (040)", "Wird gewählt als: 012345040"}};
        // keyClicks appends to the field, so each step extends the previous text: "+49 30 12",
        // then "+49 30 123", then "+49 30 12345", and last "+49 30 12345 / (040)". The preview is
        // checked after every step. With the settings above, 12 and 123 are shown without a prefix
        // while 12345 gets a 0 in front. In the last step the separators are dropped and 040 is
        // appended as plain digits.
        for (const auto& step : steps) {
            QTest::keyClicks(Edit(w), step.typed);
            EXPECT_EQ(preview->text().toStdString(), step.shown) << step.typed;
        }
        // Escape ends the run; this test does not check the result.
        QTest::keyClick(Edit(w), Qt::Key_Escape);
    });
}

TEST_F(AskNumberTest, WithoutALocationTheNumberIsShownInInternationalForm) {
    // A fresh user: no country, no prefixes.
    char buf[128] = "";
    Run(buf, sizeof buf, [&](QWidget* w) {
        auto* preview = FindControlAs<QLabel>(w, kNumberPreviewId);
        ASSERT_NE(preview, nullptr);
        const struct {
            const char* typed;
            const char* shown;
        } steps[] = {{"tel:+4930123", "Wird gewählt als: +4930123"},
                     {"+43 1 5551234", "Wird gewählt als: +4315551234"}};
        for (const auto& step : steps) {
            // Unlike the previous test, the field is cleared before each step, so each row shows
            // one number on its own. The "tel:" prefix and the spaces do not appear in the
            // preview.
            Edit(w)->clear();
            QTest::keyClicks(Edit(w), step.typed);
            EXPECT_EQ(preview->text().toStdString(), step.shown) << step.typed;
        }
        QTest::keyClick(Edit(w), Qt::Key_Escape);
    });
}

TEST_F(AskNumberTest, EscapeCancelsAndTheInitialTextIsSelectedWithOkEnabled) {
    // The buffer's text becomes the field's initial text. It is shown selected, so typing would
    // replace it, and "OK" is already enabled because the field is not empty.
    char buf[64] = "0301234";
    int result = Run(buf, sizeof buf, [&](QWidget* w) {
        QLineEdit* edit = Edit(w);
        EXPECT_EQ(edit->text(), "0301234");
        EXPECT_EQ(edit->selectedText(), "0301234");
        EXPECT_TRUE(Button(w, kNumberOkId)->isEnabled());
        // The window has to be active before the focus widget means anything, so the test waits
        // for that first.
        ASSERT_TRUE(QTest::qWaitForWindowActive(w, 5000));
        EXPECT_EQ(QApplication::focusWidget(), edit);
        // Coming back to the window puts the focus into the field again.
        Button(w, kNumberCancelId)->setFocus();
        // A plain local widget serves as the other window and is destroyed when the lambda ends.
        QWidget other;
        other.show();
        other.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&other, 5000));
        w->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(w, 5000));
        EXPECT_EQ(QApplication::focusWidget(), edit);
        QTest::keyClick(edit, Qt::Key_Escape);
    });
    // Escape cancels with 2 and leaves the initial text unchanged in the buffer.
    EXPECT_EQ(result, 2);
    EXPECT_STREQ(buf, "0301234");
}

TEST_F(AskNumberTest, AbbrechenAndTheCloseBoxCancel) {
    // The buffer holds "1" and none of the runs edits it, so "OK" is enabled in the third run. The
    // same buffer is reused for all three runs.
    char buf[16] = "1";
    EXPECT_EQ(Run(buf, sizeof buf, [](QWidget* w) { Button(w, kNumberCancelId)->click(); }), 2);
    EXPECT_EQ(Run(buf, sizeof buf, [](QWidget* w) { w->close(); }), 2);
    EXPECT_EQ(Run(buf, sizeof buf, [](QWidget* w) { Button(w, kNumberOkId)->click(); }), 1);
}

TEST_F(AskNumberTest, PasteButtonFollowsTheClipboardAndPastingEnablesOk) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    // The clipboard is cleared first so the paste button starts disabled.
    clipboard->clear();
    char buf[64] = "";
    int result = Run(buf, sizeof buf, [&](QWidget* w) {
        QPushButton* paste = Button(w, kNumberPasteId);
        QPushButton* ok = Button(w, kNumberOkId);
        // The paste button's state follows the clipboard while the window is open, both when text
        // arrives and when it is cleared.
        EXPECT_FALSE(paste->isEnabled());
        clipboard->setText("+49 (30) 555-0100");
        EXPECT_TRUE(paste->isEnabled());
        clipboard->clear();
        EXPECT_FALSE(paste->isEnabled());
        clipboard->setText("+49 (30) 555-0100");
        // Filling the clipboard alone does not touch the field, so "OK" stays disabled until Paste
        // puts the text into the field.
        EXPECT_FALSE(ok->isEnabled());
        paste->click();
        EXPECT_EQ(Edit(w)->text(), "+49 (30) 555-0100");
        EXPECT_TRUE(ok->isEnabled());
        ok->click();
    });
    EXPECT_EQ(result, 1);
    EXPECT_STREQ(buf, "+49 (30) 555-0100");
}

TEST_F(AskNumberTest, BufferIsCutAtItsSizeAndTheFieldAt127Characters) {
    // A 5-byte buffer holds 4 characters plus the terminator, so "123456789" stays whole in the
    // field but reaches the buffer as "1234".
    char small[5] = "";
    EXPECT_EQ(Run(small, sizeof small,
                  [](QWidget* w) {
                      QTest::keyClicks(Edit(w), "123456789");
                      EXPECT_EQ(Edit(w)->text(), "123456789");
                      QTest::keyClick(Edit(w), Qt::Key_Return);
                  }),
              1);
    EXPECT_STREQ(small, "1234");

    // A cut never leaves half a character behind.
    char umlaut[4] = "";
    EXPECT_EQ(Run(umlaut, sizeof umlaut,
                  [](QWidget* w) {
                      Edit(w)->setText(QString::fromUtf8("ääää"));
                      Button(w, kNumberCancelId)->click();
                  }),
              2);
    EXPECT_STREQ(umlaut, "ä");

    // A 300-character initial text meets the field's limit of 127. The field keeps only 127
    // sevens, refuses the "8" typed at the end, and the buffer receives exactly those 127 sevens.
    char big[512];
    std::memset(big, '7', 300);
    big[300] = 0;
    EXPECT_EQ(Run(big, sizeof big,
                  [](QWidget* w) {
                      EXPECT_EQ(Edit(w)->text().size(), 127);
                      QTest::keyClick(Edit(w), Qt::Key_End);
                      QTest::keyClicks(Edit(w), "8");
                      EXPECT_EQ(Edit(w)->text().size(), 127);
                      QTest::keyClick(Edit(w), Qt::Key_Return);
                  }),
              1);
    EXPECT_EQ(std::strlen(big), 127u);
    EXPECT_EQ(std::string(big), std::string(127, '7'));
}

TEST_F(AskNumberTest, WindowLayoutMatchesTheGridAndGoesToTheScreenshots) {
    char buf[64] = "+49 30 1234567";
    QIcon none;  // an empty icon counts as none: the dialling icon shows
    QGuiApplication::clipboard()->setText("0301234");
    int result = Run(
        buf, sizeof buf,
        [&](QWidget* w) {
            EXPECT_EQ(w->windowTitle(), QString::fromUtf8("Anruf ausführen"));
            // The window has a fixed size of 288 by 162.
            EXPECT_EQ(w->size(), QSize(288, 162));
            EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
            EXPECT_TRUE(w->isModal());
            QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
            EXPECT_LE(std::abs(w->geometry().center().x() - screen.center().x()), 1);
            EXPECT_LE(std::abs(w->geometry().center().y() - screen.center().y()), 1);

            auto* group = FindControlAs<QGroupBox>(w, kNumberGroupId);
            ASSERT_NE(group, nullptr);
            EXPECT_EQ(group->title(), "Zielrufnummer eingeben");
            // The layout is pinned pixel by pixel. The group box spans 13 to 275. The field sits
            // at 25,81 with the paste button to its right at 243. Both buttons are at y 127: OK
            // ends at 127 + 70 = 197, and Abbrechen starts 8 pixels later at 205.
            EXPECT_EQ(group->geometry(), QRect(13, 61, 262, 52));
            EXPECT_EQ(Edit(w)->geometry(), QRect(25, 81, 211, 19));
            EXPECT_EQ(Edit(w)->maxLength(), 127);
            QPushButton* paste = Button(w, kNumberPasteId);
            EXPECT_EQ(paste->geometry(), QRect(243, 81, 22, 19));
            EXPECT_EQ(paste->toolTip(), QString::fromUtf8("Einfügen"));
            EXPECT_FALSE(paste->icon().isNull());
            // The paste button is enabled because the clipboard was filled before the window
            // opened.
            EXPECT_TRUE(paste->isEnabled());
            EXPECT_EQ(Button(w, kNumberOkId)->geometry(), QRect(127, 127, 70, 22));
            EXPECT_EQ(Button(w, kNumberOkId)->text(), "OK");
            EXPECT_EQ(Button(w, kNumberCancelId)->geometry(), QRect(205, 127, 70, 22));
            EXPECT_EQ(Button(w, kNumberCancelId)->text(), "Abbrechen");

            // The band is white down to 48 pixels with the dialling icon at 8, 8; below it the
            // window's own background.
            QImage shot = w->grab().toImage();
            EXPECT_EQ(shot.pixelColor(2, 2), QColor(Qt::white));
            EXPECT_EQ(shot.pixelColor(280, 47), QColor(Qt::white));
            EXPECT_NE(shot.pixelColor(280, 48), QColor(Qt::white));
            // The dialling icon is drawn at 8,8, so pixel 16,4 of a 32-pixel rendering should
            // appear at 24,12 in the screenshot. Both images are brought to ARGB32, and only the
            // RGB parts are compared.
            QImage icon =
                DialIcon().pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
            EXPECT_EQ(shot.pixelColor(8 + 16, 8 + 4).rgb(), icon.pixelColor(16, 4).rgb());
            EXPECT_NE(kd::test::SaveScreenshot(w, "number_window.png"), "");
            Button(w, kNumberCancelId)->click();
        },
        &none);
    EXPECT_EQ(result, 2);
}

TEST_F(AskNumberTest, RefusesWithoutABuffer) {
    // A null buffer or a zero size returns 0. There is no driver here, because no window is
    // expected to appear.
    EXPECT_EQ(AskNumber("x", nullptr, nullptr, 10), 0);
    char buf[4] = "";
    EXPECT_EQ(AskNumber("x", nullptr, buf, 0), 0);
}

}  // namespace
}  // namespace kd::ui
