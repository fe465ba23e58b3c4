/*
 * Builds the toolkit's dialog controls, plus the helpers that find and update them. Each creator
 * makes a Qt widget on its parent and applies the parsed format prefix or a fixed style. It then
 * hands the widget to Place, which sets the unit-based geometry, the dialog font and the
 * identifier in one step. The identifier lives both as object name and as property: FindControl
 * searches by name and ControlId reads the property, so SetControlId must set both. The drop-down
 * list creators and the date picker install the application-wide Escape guard before any popup can
 * open.
 */
#include "toolkit/controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QTextDocument>
#include <QTimeEdit>
#include <QValidator>
#include <QVariant>

#include <algorithm>
#include <string>

#include "common/cpp/textutil.h"
#include "toolkit/font.h"
#include "toolkit/keyboard.h"
#include "toolkit/layout.h"

namespace kd::ui {

namespace {

// Range used when a number field gets equal lower and upper limits, such as the defaults 0 and 0.
constexpr int kDefaultNumberMax = 999999999;

// Shared last step of every creator: geometry, then font, then identifier. It returns the same
// pointer, so creators can end with return Place(...). The shape goes to UnitRect and stays Plain
// unless a creator asks for another.
template <class W>
W* Place(W* control, int id, double x, double y, double w, double h,
         ControlShape shape = ControlShape::Plain) {
    PixelRect r = UnitRect(x, y, w, h, shape);
    control->setGeometry(r.left, r.top, r.width, r.height);
    control->setFont(DialogFont());
    SetControlId(control, id);
    return control;
}

// A null text becomes an empty QString, so every creator accepts null.
QString Utf8(const char* text) {
    return QString::fromUtf8(text ? text : "");
}

// Only '|' and '>' map to something; '<' and every other character fall to the default and give
// left alignment.
Qt::Alignment AlignmentOf(char c) {
    switch (c) {
        case '|':
            return Qt::AlignHCenter;
        case '>':
            return Qt::AlignRight;
        default:
            return Qt::AlignLeft;
    }
}

// Shared by CreateEdit and CreatePasswordField, so both honour the same format prefix.
// AlignVCenter is added so the text sits in the middle of a taller field.
QLineEdit* MakeEdit(QWidget* parent, int id, const char* text, double x, double y, double w,
                    double h) {
    ControlText t = ParseEditText(text);
    auto* edit = new QLineEdit(parent);
    edit->setAlignment(t.alignment | Qt::AlignVCenter);
    edit->setReadOnly(t.readOnly);
    edit->setText(t.text);
    return Place(edit, id, x, y, w, h);
}

// Refuses any text longer than its bytes allow.
class Utf8BytesValidator : public QValidator {
  public:
    // The validator is parented to the given object, so it is deleted along with that object.
    Utf8BytesValidator(int maxBytes, QObject* parent) : QValidator(parent), max_(maxBytes) {}
    // Counts the UTF-8 bytes of the whole input, not its characters. With a limit of 4, "äöü" has
    // 3 characters but 6 bytes and is Invalid, so the keystroke that would produce it is refused.
    State validate(QString& input, int&) const override {
        return input.toUtf8().size() <= max_ ? Acceptable : Invalid;
    }

  private:
    int max_;
};

}  // namespace

// setMaxLength counts UTF-16 units, which never exceed the UTF-8 byte count, so the validator is
// what holds the byte limit. A null edit is ignored.
void LimitTextBytes(QLineEdit* edit, int maxBytes) {
    if (edit == nullptr) return;
    edit->setMaxLength(maxBytes);
    edit->setValidator(new Utf8BytesValidator(maxBytes, edit));
}

// The name format must match the one FindControl builds; changing one means changing the other.
void SetControlId(QWidget* control, int id) {
    control->setObjectName(QStringLiteral("id_%1").arg(id));
    control->setProperty(kControlIdProperty, id);
}

// Returns -1 for a null control, a missing property, or a property that does not convert to int.
int ControlId(const QWidget* control) {
    QVariant v = control ? control->property(kControlIdProperty) : QVariant();
    bool ok = false;
    int id = v.toInt(&ok);
    return v.isValid() && ok ? id : -1;
}

// findChild searches recursively, so controls inside nested containers are found. When identifiers
// repeat, Qt returns one of the matches.
QWidget* FindControl(const QWidget* window, int id) {
    if (window == nullptr) return nullptr;
    return window->findChild<QWidget*>(QStringLiteral("id_%1").arg(id));
}

ControlText ParseLabelText(const char* text) {
    ControlText t;
    const char* p = text ? text : "";
    // Only one prefix character is consumed: "<<a" gives left alignment and shows "<a". "!" is not
    // a format character here, so it is shown.
    if (*p == '<' || *p == '|' || *p == '>') t.alignment = AlignmentOf(*p++);
    t.text = QString::fromUtf8(p);
    return t;
}

ControlText ParseEditText(const char* text) {
    ControlText t;
    const char* p = text ? text : "";
    // Every leading format character is consumed, and later alignments override earlier ones:
    // ">|x" centres and shows "x". "!" may stand anywhere in the prefix.
    for (; *p == '<' || *p == '|' || *p == '>' || *p == '!'; ++p) {
        if (*p == '!')
            t.readOnly = true;
        else
            t.alignment = AlignmentOf(*p);
    }
    t.text = QString::fromUtf8(p);
    return t;
}

QPushButton* CreateButton(QWidget* parent, int id, const char* text, double x, double y, double w,
                          double h) {
    // StrongFocus lets the button take focus by Tab as well as by click, so TakesTab in the
    // keyboard code counts it for the reading order.
    auto* b = new QPushButton(Utf8(text), parent);
    b->setFocusPolicy(Qt::StrongFocus);
    return Place(b, id, x, y, w, h);
}

QPushButton* CreateIconButton(QWidget* parent, int id, const QIcon& icon, double x, double y,
                              double w, double h) {
    auto* b = new QPushButton(parent);
    b->setIcon(icon);
    // The icon is drawn at 16 x 16 whatever the button's size.
    b->setIconSize(QSize(16, 16));
    b->setFocusPolicy(Qt::StrongFocus);
    return Place(b, id, x, y, w, h);
}

QCheckBox* CreateCheckBox(QWidget* parent, int id, const char* text, double x, double y, double w,
                          double h) {
    return Place(new QCheckBox(Utf8(text), parent), id, x, y, w, h);
}

QCheckBox* CreateIconCheckBox(QWidget* parent, int id, const QIcon& icon, double x, double y,
                              double w, double h) {
    auto* c = new QCheckBox(parent);
    c->setIcon(icon);
    c->setIconSize(QSize(16, 16));
    return Place(c, id, x, y, w, h);
}

QGroupBox* CreateGroupFrame(QWidget* parent, int id, const char* caption, double x, double y,
                            double w, double h) {
    auto* g = new QGroupBox(Utf8(caption), parent);
    // Controls "inside" the frame are its siblings, placed on the same parent; the frame must
    // not take the keyboard focus or clicks away from them.
    g->setFocusPolicy(Qt::NoFocus);
    // The frame line runs through the middle of the caption, as dialog frames classically do,
    // so the controls laid out on the grid keep their air below it.
    g->setStyleSheet(QStringLiteral(
        "QGroupBox { border: 1px solid palette(mid); border-radius: 2px; margin-top: 6px; }"
        "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left;"
        " left: 6px; padding: 0px 2px; }"));
    return Place(g, id, x, y, w, h, ControlShape::GroupFrame);
}

QComboBox* CreateEditableList(QWidget* parent, int id, const char* text, double x, double y,
                              double w, double h) {
    // Installs the app-wide Escape guard once, before this list can open its popup.
    GuardPopupEscape();
    auto* c = new QComboBox(parent);
    c->setEditable(true);
    // NoInsert keeps typed text out of the item list when Enter is pressed; the text stays only in
    // the edit field.
    c->setInsertPolicy(QComboBox::NoInsert);
    c->setEditText(Utf8(text));
    return Place(c, id, x, y, w, h, ControlShape::DropDown);
}

QComboBox* CreateFixedList(QWidget* parent, int id, double x, double y, double w, double h) {
    GuardPopupEscape();
    return Place(new QComboBox(parent), id, x, y, w, h, ControlShape::DropDown);
}

QLabel* CreateLabel(QWidget* parent, int id, const char* text, double x, double y, double w,
                    double h) {
    ControlText t = ParseLabelText(text);
    auto* l = new QLabel(parent);
    // PlainText stops Qt from treating text that looks like markup as rich text.
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(t.alignment | Qt::AlignVCenter);
    l->setText(t.text);
    return Place(l, id, x, y, w, h);
}

QLabel* CreateIconLabel(QWidget* parent, int id, const QPixmap& pixmap, double x, double y,
                        double w, double h) {
    auto* l = new QLabel(parent);
    l->setPixmap(pixmap);
    l->setAlignment(Qt::AlignCenter);
    return Place(l, id, x, y, w, h);
}

QLabel* CreatePlainText(QWidget* parent, int id, const char* text, double x, double y, double w,
                        double h) {
    // Word wrap with top alignment lets a long text flow down the rectangle instead of sitting
    // centred on one line.
    auto* l = new QLabel(Utf8(text), parent);
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    l->setWordWrap(true);
    return Place(l, id, x, y, w, h);
}

QLineEdit* CreateEdit(QWidget* parent, int id, const char* text, double x, double y, double w,
                      double h) {
    return MakeEdit(parent, id, text, x, y, w, h);
}

QSpinBox* CreateNumberField(QWidget* parent, int id, const char* text, double x, double y, double w,
                            double h, int lower, int upper) {
    ControlText t = ParseEditText(text);
    auto* s = new QSpinBox(parent);
    // Reversed limits are accepted: lower 10 and upper 5 give the range 5 to 10.
    if (lower != upper)
        s->setRange(std::min(lower, upper), std::max(lower, upper));
    else
        s->setRange(0, kDefaultNumberMax);
    s->setAlignment(t.alignment | Qt::AlignVCenter);
    s->setReadOnly(t.readOnly);
    // A read-only field hides its arrows, so it does not offer steps it would refuse.
    if (t.readOnly) s->setButtonSymbols(QAbstractSpinBox::NoButtons);
    std::string digits = t.text.toStdString();
    size_t used = 0;
    // Reads a number from the start of the text. When nothing was read, the field keeps the value
    // the range left it with.
    long value = ParseDecimalPrefix(digits, &used);
    // Clamping happens in long before the cast, so "1500" in a 0 to 100 field shows 100.
    if (used > 0)
        s->setValue(static_cast<int>(std::clamp<long>(value, s->minimum(), s->maximum())));
    return Place(s, id, x, y, w, h);
}

QLineEdit* CreatePasswordField(QWidget* parent, int id, const char* text, double x, double y,
                               double w, double h) {
    QLineEdit* e = MakeEdit(parent, id, text, x, y, w, h);
    e->setEchoMode(QLineEdit::Password);
    return e;
}

QDateEdit* CreateDatePicker(QWidget* parent, int id, double x, double y, double w, double h) {
    GuardPopupEscape();
    // Starts at today's date. The German locale supplies the month names that MMM in the format
    // shows.
    auto* d = new QDateEdit(QDate::currentDate(), parent);
    d->setLocale(QLocale(QLocale::German, QLocale::Germany));
    d->setDisplayFormat(QString::fromLatin1(kDatePickerFormat));
    d->setCalendarPopup(true);
    return Place(d, id, x, y, w, h);
}

QTimeEdit* CreateTimePicker(QWidget* parent, int id, double x, double y, double w, double h) {
    // No calendar popup is enabled here, so this creator does not install the Escape guard.
    auto* t = new QTimeEdit(QTime::currentTime(), parent);
    t->setLocale(QLocale(QLocale::German, QLocale::Germany));
    t->setDisplayFormat(QString::fromLatin1(kTimePickerFormat));
    return Place(t, id, x, y, w, h);
}

void AttachTooltip(QWidget* control, const char* text) {
    if (control == nullptr) return;
    control->setAttribute(Qt::WA_AlwaysShowToolTips, true);
    QString tip = Utf8(text);
    // A text that looks like markup is escaped so it shows as it was written.
    if (Qt::mightBeRichText(tip))
        tip = QStringLiteral("<p style='white-space:pre'>%1</p>").arg(tip.toHtmlEscaped());
    control->setToolTip(tip);
}

// Uses the window's current size without its frame. On an available area at 0,0 of 1920 x 1040, a
// 400 x 300 window lands at 760, 370. A null window or a missing primary screen leaves the
// geometry alone.
void CentreOnScreen(QWidget* window) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (window == nullptr || screen == nullptr) return;
    QRect area = screen->availableGeometry();
    QSize size = window->size();
    window->setGeometry(area.left() + (area.width() - size.width()) / 2,
                        area.top() + (area.height() - size.height()) / 2, size.width(),
                        size.height());
}

bool SetTextIfChanged(QWidget* control, const QString& text) {
    if (control == nullptr) return false;
    // Goes through member-function pointers, so each widget type's own getter and setter are used.
    // Setting only on a difference avoids a needless repaint.
    auto apply = [&](auto* w, auto get, auto set) {
        if ((w->*get)() == text) return false;
        (w->*set)(text);
        return true;
    };
    // The specific types are tried first; any other widget falls through to its window title.
    if (auto* l = qobject_cast<QLabel*>(control)) return apply(l, &QLabel::text, &QLabel::setText);
    if (auto* e = qobject_cast<QLineEdit*>(control))
        return apply(e, &QLineEdit::text, &QLineEdit::setText);
    if (auto* b = qobject_cast<QAbstractButton*>(control))
        return apply(b, &QAbstractButton::text, &QAbstractButton::setText);
    if (auto* g = qobject_cast<QGroupBox*>(control))
        return apply(g, &QGroupBox::title, &QGroupBox::setTitle);
    return apply(control, &QWidget::windowTitle, &QWidget::setWindowTitle);
}

}  // namespace kd::ui
