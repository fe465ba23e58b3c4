// Message boxes: German buttons, the error box's text with the system's error text, results of
// every button, and boxes asked for from another thread.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest/QTest>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "tests/harness/sandbox.h"
#include "tests/toolkit/ui_test_util.h"
#include "toolkit/message_box.h"
#include "toolkit/wait_window.h"

namespace {

using kd::test::ModalDriver;

// Returns the first visible message box among the top-level widgets, or null while none is shown.
QMessageBox* VisibleBox() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
    }
    return nullptr;
}

// Sorted, so the expected lists below need not follow the order in which the box lays out its
// buttons.
QStringList ButtonTexts(QMessageBox* box) {
    QStringList texts;
    for (QAbstractButton* b : box->buttons()) texts << b->text();
    texts.sort();
    return texts;
}

// Matches the whole text exactly; null when no button carries it.
QAbstractButton* ButtonNamed(QMessageBox* box, const char* text) {
    for (QAbstractButton* b : box->buttons()) {
        if (b->text() == QString::fromUtf8(text)) return b;
    }
    return nullptr;
}

class MessageBoxTest : public kd::test::SandboxTest {
  protected:
    // Shows a box through `show` while `script` acts on it; returns what `show` returned.
    int Run(const std::function<int()>& show, const std::function<void(QMessageBox*)>& script) {
        // show returns only once the box has closed, so the driver, set up first, finds the
        // visible box and runs script on it while it is open; ran and timedOut confirm it acted in
        // time.
        ModalDriver driver([] { return static_cast<QWidget*>(VisibleBox()); },
                           [&](QWidget* w) { script(static_cast<QMessageBox*>(w)); });
        int result = show();
        EXPECT_TRUE(driver.ran());
        EXPECT_FALSE(driver.timedOut());
        return result;
    }
};

TEST_F(MessageBoxTest, ErrorBoxAddsALineBreakAndTheErrorInGerman) {
    // The formatted text is followed by a line break and the system's German text for ENOENT.
    const std::string want = "Datei fehlt: a.kdj\nDie Datei oder der Ordner ist nicht vorhanden.";
    int result = Run(
        [] {
            return ShowErrorBox(BoxOk | BoxIconError, "Fehler", ENOENT, "Datei fehlt: %s", "a.kdj");
        },
        [&](QMessageBox* box) {
            EXPECT_EQ(box->text().toStdString(), want);
            EXPECT_EQ(box->windowTitle(), "Fehler");
            EXPECT_EQ(box->icon(), QMessageBox::Critical);
            EXPECT_EQ(ButtonTexts(box), QStringList{"OK"});
            // Error boxes stay on top of other windows.
            EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint);
            ButtonNamed(box, "OK")->click();
        });
    EXPECT_EQ(result, BoxResultOk);

    // A text that ends in a line break gets no second one; a text over 2047 bytes is cut there.
    Run([] { return ShowErrorBox(BoxOk, "Fehler", EACCES, "zwei Zeilen\n"); },
        [&](QMessageBox* box) {
            EXPECT_EQ(box->text().toStdString(),
                      "zwei Zeilen\nKeine Berechtigung für den Zugriff.");
            box->close();
        });
    const std::string longText(3000, 'x');
    Run([&] { return ShowErrorBox(BoxOk, "Fehler", 0, "%s", longText.c_str()); },
        [&](QMessageBox* box) {
            std::string text = box->text().toStdString();
            // The 3000 bytes are cut to 2047 before the line break, so the break lands at offset
            // 2047.
            EXPECT_EQ(text.find('\n'), 2047u);
            EXPECT_EQ(text.substr(0, 2047), longText.substr(0, 2047));
            box->close();
        });
}

// Escape answers with Cancel where the set has it, else with No, else with OK, as the rows expect.
TEST_F(MessageBoxTest, ButtonSetsGiveTheirResultsAndEscapeTheLastButton) {
    struct Row {
        uint32_t type;
        QStringList buttons;
        const char* press;  // null: Escape
        int want;
    } rows[] = {
        {BoxOkCancel | BoxIconWarning, {"Abbrechen", "OK"}, "OK", BoxResultOk},
        {BoxOkCancel, {"Abbrechen", "OK"}, nullptr, BoxResultCancel},
        {BoxYesNo | BoxIconQuestion, {"Ja", "Nein"}, "Ja", BoxResultYes},
        {BoxYesNo | BoxIconQuestion, {"Ja", "Nein"}, nullptr, BoxResultNo},
        {BoxYesNoCancel, {"Abbrechen", "Ja", "Nein"}, "Nein", BoxResultNo},
        {BoxYesNoCancel, {"Abbrechen", "Ja", "Nein"}, nullptr, BoxResultCancel},
        {BoxOk | BoxIconInformation, {"OK"}, nullptr, BoxResultOk},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << r.type << " press "
                                        << (r.press ? r.press : "Escape"));
        int result = Run([&] { return ShowMessageBox(nullptr, "Text", "Titel", r.type); },
                         [&](QMessageBox* box) {
                             EXPECT_EQ(ButtonTexts(box), r.buttons);
                             // A named button is clicked; without one, Escape goes to the box.
                             if (r.press)
                                 ButtonNamed(box, r.press)->click();
                             else
                                 QTest::keyClick(box, Qt::Key_Escape);
                         });
        EXPECT_EQ(result, r.want);
    }
}

// BoxDefaultButton2 makes the second button, Nein, the default, so Return answers No.
TEST_F(MessageBoxTest, SecondButtonAsDefaultAnswersReturn) {
    int result = Run(
        [] { return ShowMessageBox(nullptr, "Löschen?", "Frage", BoxYesNo | BoxDefaultButton2); },
        [](QMessageBox* box) {
            EXPECT_EQ(box->defaultButton()->text(), "Nein");
            QTest::keyClick(box, Qt::Key_Return);
        });
    EXPECT_EQ(result, BoxResultNo);
}

TEST_F(MessageBoxTest, AnotherThreadGetsTheBoxShownOnTheGuiThread) {
    // -1 marks no answer yet; both values are written from the asker thread or the driver's
    // callback and read on this thread.
    std::atomic<int> result{-1};
    std::atomic<bool> sameThread{true};
    const QThread* gui = QThread::currentThread();
    // The driver is set up before the asker starts, so it is already watching when the box
    // appears.
    ModalDriver driver([] { return static_cast<QWidget*>(VisibleBox()); },
                       [&](QWidget* w) {
                           auto* box = static_cast<QMessageBox*>(w);
                           // The box must belong to the GUI thread even though the asker thread
                           // asked for it.
                           sameThread = box->thread() == gui;
                           EXPECT_EQ(box->text(), QString::fromUtf8("Verbindung trennen?"));
                           ButtonNamed(box, "Ja")->click();
                       });
    std::thread asker([&] {
        result =
            ShowMessageBox(nullptr, "Verbindung trennen?", "Frage", BoxYesNo | BoxIconQuestion);
    });
    // This thread stays in WaitWithWindow until the asker stores its answer; the box is shown
    // meanwhile, which the thread check above confirms.
    kd::ui::WaitWithWindow(
        nullptr, [&] { return result != -1; }, 10000, 10);
    // Joined before the checks so the asker has finished.
    asker.join();
    EXPECT_TRUE(driver.ran());
    EXPECT_TRUE(sameThread);
    EXPECT_EQ(result, BoxResultYes);
}

}  // namespace
