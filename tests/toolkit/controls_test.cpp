// The control creators on real widgets: geometry, identifiers, the text format characters, the
// shared font, number fields, date and time pickers and tooltips.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFileInfo>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimeEdit>
#include <QtTest/QTest>

#include "tests/harness/sandbox.h"
#include "toolkit/controls.h"
#include "toolkit/font.h"
#include "toolkit/icons.h"

namespace kd::ui {
namespace {

// Geometry is relative to the parent, so the rectangles expected below are pixel offsets inside
// window.
QRect Rect(const QWidget* w) {
    return w->geometry();
}

// Any picture does for the icon controls; the toolkit's own is the wait animation's.
QIcon Picture() {
    return QIcon(WaitFrame(0));
}

// Each test gets a new fixture and so a new window, which the tests never show; the controls are
// checked by their properties alone.
class ControlsTest : public kd::test::SandboxTest {
  protected:
    QWidget window;
};

TEST_F(ControlsTest, EditFieldWithExclamationAndBarIsReadOnlyCentredAndShowsTheRest) {
    // Edit fields read several leading format characters: "!" makes the field read-only and "|"
    // centres it, and both are stripped from the shown text.
    QLineEdit* e = CreateEdit(&window, 30, "!|42", 1, 1, 6, 2);
    EXPECT_TRUE(e->isReadOnly());
    EXPECT_EQ(e->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    EXPECT_EQ(e->text(), "42");

    QLineEdit* plain = CreateEdit(&window, 31, "abc", 1, 3, 6, 2);
    EXPECT_FALSE(plain->isReadOnly());
    EXPECT_EQ(plain->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);

    // In a password field ">" right-aligns and is stripped, so ">geheim" shows "geheim" behind the
    // password echo.
    QLineEdit* pw = CreatePasswordField(&window, 32, ">geheim", 1, 5, 6, 2);
    EXPECT_EQ(pw->echoMode(), QLineEdit::Password);
    EXPECT_EQ(pw->text(), "geheim");
    EXPECT_EQ(pw->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
}

TEST_F(ControlsTest, LabelWithGreaterThanIsRightAlignedAndShowsTheRest) {
    QLabel* l = CreateLabel(&window, 40, ">x", 0, 0, 5, 2);
    EXPECT_EQ(l->alignment(), Qt::AlignRight | Qt::AlignVCenter);
    EXPECT_EQ(l->text(), "x");
    // Labels show their text as written, never as markup.
    QLabel* m = CreateLabel(&window, 41, "<b>fett</b>", 0, 2, 5, 2);
    EXPECT_EQ(m->textFormat(), Qt::PlainText);
    // The leading "<" is read as the left-align character and stripped, so "<b>fett</b>" shows
    // "b>fett</b>" as plain text.
    EXPECT_EQ(m->text(), "b>fett</b>");

    // Plain text wraps and sits at the top left, unlike a label, which is centred vertically.
    QLabel* p = CreatePlainText(&window, 42, "zwei Zeilen Text, die umbrechen", 0, 4, 5, 3);
    EXPECT_TRUE(p->wordWrap());
    EXPECT_EQ(p->alignment(), Qt::AlignLeft | Qt::AlignTop);
}

TEST_F(ControlsTest, EveryCreatorPlacesOnTheGridNamesTheControlAndUsesTheDialogFont) {
    std::vector<QWidget*> made = {
        CreateButton(&window, 1, "OK", 10.5, 10.5, 6, 2),
        CreateIconButton(&window, 2, Picture(), 20.2, 6.7, 2, 1.8),
        CreateCheckBox(&window, 3, "Ein", 1, 1, 8, 1.8),
        CreateIconCheckBox(&window, 4, Picture(), 1, 3, 3, 1.8),
        CreateGroupFrame(&window, 5, "Rahmen", 1, 5, 22, 5),
        CreateEditableList(&window, 6, "0301234", 20.8, 7.62, 15.7, 2),
        CreateFixedList(&window, 7, 11, 15.7, 8, 1.8),
        CreateLabel(&window, 8, "Text", 1, 12, 8, 1.8),
        CreateIconLabel(&window, 9, Picture().pixmap(32, 32), 1, 14, 3, 3),
        CreatePlainText(&window, 10, "Text", 1, 17, 8, 3),
        CreateEdit(&window, 11, "x", 2, 6.7, 17.8, 1.8),
        CreateNumberField(&window, 12, "5", 1, 20, 4, 1.8),
        CreatePasswordField(&window, 13, "", 1, 22, 8, 1.8),
        CreateDatePicker(&window, 14, 1, 24, 8, 1.8),
        CreateTimePicker(&window, 15, 1, 26, 8, 1.8),
    };
    // The rows fit twelve pixels per unit with fractions dropped, one pixel added to left and top
    // and two taken from the size: control 11 at (2, 6.7, 17.8, 1.8) gives 24+1 = 25, 80+1 = 81,
    // 213−2 = 211 and 21−2 = 19. The group frame loses six more pixels of height, and the two
    // lists keep their full height, 2×12 = 24.
    const QRect want[] = {
        {127, 127, 70, 22}, {243, 81, 22, 19},  {13, 13, 94, 19},   {13, 37, 34, 19},
        {13, 61, 262, 52},  {250, 92, 186, 24}, {133, 189, 94, 21}, {13, 145, 94, 19},
        {13, 169, 34, 34},  {13, 205, 94, 34},  {25, 81, 211, 19},  {13, 241, 46, 19},
        {13, 265, 94, 19},  {13, 289, 94, 19},  {13, 313, 94, 19},
    };
    ASSERT_EQ(made.size(), std::size(want));
    const QFont& font = DialogFont();
    for (size_t i = 0; i < made.size(); ++i) {
        // The controls were made with ids 1 to 15 in order, so index i holds id i + 1.
        const int id = static_cast<int>(i) + 1;
        SCOPED_TRACE(testing::Message()
                     << "control " << id << " " << made[i]->metaObject()->className());
        EXPECT_EQ(Rect(made[i]), want[i]);
        // Each id is kept twice, as the name "id_<n>" and as the controlId property, and ControlId
        // and FindControl must agree with both.
        EXPECT_EQ(made[i]->objectName(), QStringLiteral("id_%1").arg(id));
        EXPECT_EQ(made[i]->property("controlId").toInt(), id);
        EXPECT_EQ(ControlId(made[i]), id);
        EXPECT_EQ(FindControl(&window, id), made[i]);
        EXPECT_EQ(made[i]->font(), font);
        EXPECT_EQ(made[i]->parentWidget(), &window);
    }
    // An unknown id finds nothing, and a widget not made by a creator has id -1.
    EXPECT_EQ(FindControl(&window, 99), nullptr);
    EXPECT_EQ(ControlId(&window), -1);
    // The editable list shows its text as given, leading zero included.
    EXPECT_EQ(FindControlAs<QComboBox>(&window, 6)->currentText(), "0301234");
    EXPECT_TRUE(FindControlAs<QComboBox>(&window, 6)->isEditable());
    EXPECT_FALSE(FindControlAs<QComboBox>(&window, 7)->isEditable());
    EXPECT_EQ(FindControlAs<QComboBox>(&window, 9), nullptr);  // a label, not a list
}

TEST_F(ControlsTest, DialogFontIsElevenPixelMediumTahomaOrItsStandIn) {
    const QFont& f = DialogFont();
    EXPECT_EQ(f.pixelSize(), 11);
    EXPECT_EQ(&f, &DialogFont());  // made once
    QString family = DialogFontFamily();
    // dev.sh installs the metric-compatible face; without it the stand-in is DejaVu Sans.
    if (QFileInfo::exists("/usr/share/wine/fonts/tahoma.ttf")) {
        EXPECT_EQ(family, "Tahoma");
        EXPECT_EQ(f.weight(), QFont::Medium);
    } else {
        EXPECT_EQ(family, "DejaVu Sans");
    }
    // QFontInfo reports the font actually resolved, so this holds whichever family was found.
    EXPECT_EQ(QFontInfo(f).pixelSize(), 11);
}

TEST_F(ControlsTest, NumberFieldTakesDigitsOnlyWithinItsRange) {
    // The last two arguments are the range; "|" centres the text and the rest, 30, becomes the
    // value.
    QSpinBox* limited = CreateNumberField(&window, 50, "|30", 1, 1, 4, 1.8, 1, 99);
    EXPECT_EQ(limited->minimum(), 1);
    EXPECT_EQ(limited->maximum(), 99);
    EXPECT_EQ(limited->value(), 30);
    EXPECT_EQ(limited->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);

    QSpinBox* open = CreateNumberField(&window, 51, "123456", 1, 3, 6, 1.8);
    EXPECT_EQ(open->minimum(), 0);
    EXPECT_EQ(open->maximum(), 999999999);
    EXPECT_EQ(open->value(), 123456);

    QSpinBox* clamped = CreateNumberField(&window, 52, "500", 1, 5, 4, 1.8, 10, 60);
    // A start value above the range is clamped to its maximum, 500 to 60.
    EXPECT_EQ(clamped->value(), 60);

    QSpinBox* readOnly = CreateNumberField(&window, 53, "!7", 1, 7, 4, 1.8);
    EXPECT_TRUE(readOnly->isReadOnly());
    EXPECT_EQ(readOnly->value(), 7);

    // Typed letters, signs and points are refused; the arrow keys step within the range.
    QLineEdit* line = open->findChild<QLineEdit*>();
    ASSERT_NE(line, nullptr);
    // Selecting first makes the typed keys replace 123456 instead of adding to it.
    line->selectAll();
    QTest::keyClicks(line, "7a-8.");
    // Commits the typed text to the value; of "7a-8." only the digits 7 and 8 got in.
    open->interpretText();
    EXPECT_EQ(line->text(), "78");
    EXPECT_EQ(open->value(), 78);
    QTest::keyClick(open, Qt::Key_Up);
    EXPECT_EQ(open->value(), 79);
    limited->setValue(99);
    // At the maximum a step up stays at 99 instead of wrapping round.
    limited->stepUp();
    EXPECT_EQ(limited->value(), 99);
}

TEST_F(ControlsTest, DateAndTimePickersUseTheirDisplayFormats) {
    QDateEdit* d = CreateDatePicker(&window, 60, 1, 1, 8, 1.8);
    d->setDate(QDate(2024, 3, 5));
    // The spaces on both sides are part of the format and appear in the shown text.
    EXPECT_EQ(d->displayFormat(), " dd'. 'MMM yyyy ");
    EXPECT_TRUE(d->calendarPopup());
    // The month shows as "März", so the picker formats with a German locale.
    EXPECT_EQ(d->text(), QString::fromUtf8(" 05. März 2024 "));

    QTimeEdit* t = CreateTimePicker(&window, 61, 1, 3, 8, 1.8);
    t->setTime(QTime(7, 5, 9));
    EXPECT_EQ(t->displayFormat(), " HH':'mm':'ss ");
    EXPECT_EQ(t->text(), " 07:05:09 ");
}

TEST_F(ControlsTest, TooltipsShowTheirTextAsWrittenAndAlways) {
    QPushButton* b = CreateButton(&window, 70, "x", 1, 1, 2, 2);
    AttachTooltip(b, "Einfügen");
    EXPECT_EQ(b->toolTip(), QString::fromUtf8("Einfügen"));
    // The attribute lets the tooltip show even when the window is not active.
    EXPECT_TRUE(b->testAttribute(Qt::WA_AlwaysShowToolTips));

    QPushButton* m = CreateButton(&window, 71, "y", 1, 3, 2, 2);
    AttachTooltip(m, "<b>nicht fett</b>");
    // Tags are escaped to entities, so the tooltip shows them as written instead of bold; contains
    // fixes only the escaped part of the tooltip's text.
    EXPECT_TRUE(m->toolTip().contains("&lt;b&gt;nicht fett&lt;/b&gt;"))
        << m->toolTip().toStdString();
}

TEST_F(ControlsTest, SetTextIfChangedTouchesOnlyDifferentTexts) {
    QLabel* l = CreateLabel(&window, 80, "alt", 1, 1, 5, 2);
    QLineEdit* e = CreateEdit(&window, 81, "alt", 1, 3, 5, 2);
    QPushButton* b = CreateButton(&window, 82, "alt", 1, 5, 5, 2);
    QGroupBox* g = CreateGroupFrame(&window, 83, "alt", 1, 7, 5, 3);
    int edits = 0;
    // Counts the edit's change signals, to prove the second, unchanged call does not set the text
    // again.
    QObject::connect(e, &QLineEdit::textChanged, [&] { ++edits; });
    // Each kind keeps its text in a different place: label and edit text, button text, group box
    // title and, for the bare window, the window title.
    for (QWidget* w : std::initializer_list<QWidget*>{l, e, b, g, &window}) {
        SCOPED_TRACE(w->metaObject()->className());
        // The first call reports a change; the repeat with equal text reports none.
        EXPECT_TRUE(SetTextIfChanged(w, "neu"));
        EXPECT_FALSE(SetTextIfChanged(w, "neu"));
    }
    EXPECT_EQ(l->text(), "neu");
    EXPECT_EQ(e->text(), "neu");
    EXPECT_EQ(b->text(), "neu");
    EXPECT_EQ(g->title(), "neu");
    EXPECT_EQ(window.windowTitle(), "neu");
    EXPECT_EQ(edits, 1);
}

}  // namespace
}  // namespace kd::ui
