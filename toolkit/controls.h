// The control creators: every window of the client and of the contacts library places its
// controls through these, in layout units (layout.h), with the shared dialog font. Each control
// carries its identifier as object name "id_<n>" and as property "controlId", so windows and their
// tests find it again.
//
// Texts are UTF-8. Label and edit texts take leading format characters that are not shown:
// "<" left-aligns, "|" centres, ">" right-aligns; edit fields also take "!" for read-only, and
// any number of these may lead an edit text ("!|42": read-only, centred, shows 42). A label only
// looks at its first character.
#pragma once

#include <QString>
#include <Qt>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QGroupBox;
class QIcon;
class QLabel;
class QLineEdit;
class QPixmap;
class QPushButton;
class QSpinBox;
class QTimeEdit;
class QWidget;

namespace kd::ui {

// ---- Identifiers --------------------------------------------------------------------------------
constexpr const char kControlIdProperty[] = "controlId";
// Names the control "id_<id>" and sets its "controlId" property.
void SetControlId(QWidget* control, int id);
// The control's identifier, -1 when it has none.
int ControlId(const QWidget* control);
// The control with identifier `id` anywhere below `window`; null when there is none.
QWidget* FindControl(const QWidget* window, int id);
template <class T>
T* FindControlAs(const QWidget* window, int id) {
    return qobject_cast<T*>(FindControl(window, id));
}

// ---- Text rules ---------------------------------------------------------------------------------
struct ControlText {
    Qt::Alignment alignment = Qt::AlignLeft;
    bool readOnly = false;
    QString text;  // what the control shows
};
// A label's text: at most the first character is a format character.
ControlText ParseLabelText(const char* text);
// An edit field's text: every leading format character counts, "!" among them.
ControlText ParseEditText(const char* text);

// ---- Creators -----------------------------------------------------------------------------------
// All take the parent, the identifier and the position and size in units (x, y, w, h); the
// control belongs to the parent and is shown with it.

// Push button; takes the keyboard focus with Tab.
QPushButton* CreateButton(QWidget* parent, int id, const char* text, double x, double y, double w,
                          double h);
// Push button showing `icon` at 16 x 16 instead of a text.
QPushButton* CreateIconButton(QWidget* parent, int id, const QIcon& icon, double x, double y,
                              double w, double h);
QCheckBox* CreateCheckBox(QWidget* parent, int id, const char* text, double x, double y, double w,
                          double h);
QCheckBox* CreateIconCheckBox(QWidget* parent, int id, const QIcon& icon, double x, double y,
                              double w, double h);
// Frame with a caption; six pixels shorter than other controls of the same height in units.
QGroupBox* CreateGroupFrame(QWidget* parent, int id, const char* caption, double x, double y,
                            double w, double h);
// Drop-down list with an editable field holding `text`. Height in units is the closed field's
// (the whole h x 12); the list opens below it.
QComboBox* CreateEditableList(QWidget* parent, int id, const char* text, double x, double y,
                              double w, double h);
// Drop-down list to choose from, without an editable field.
QComboBox* CreateFixedList(QWidget* parent, int id, double x, double y, double w, double h);
// One line of text, vertically centred, aligned by its first character.
QLabel* CreateLabel(QWidget* parent, int id, const char* text, double x, double y, double w,
                    double h);
// A label showing `pixmap` at its own size, centred in the rectangle.
QLabel* CreateIconLabel(QWidget* parent, int id, const QPixmap& pixmap, double x, double y,
                        double w, double h);
// Left-aligned text from the top, wrapped at word boundaries.
QLabel* CreatePlainText(QWidget* parent, int id, const char* text, double x, double y, double w,
                        double h);
// One-line edit field, scrolling horizontally.
QLineEdit* CreateEdit(QWidget* parent, int id, const char* text, double x, double y, double w,
                      double h);
// Number field with up and down arrows (buttons and arrow keys); digits only. When `lower` and
// `upper` differ they are its range, otherwise any number from 0 to 999999999.
QSpinBox* CreateNumberField(QWidget* parent, int id, const char* text, double x, double y, double w,
                            double h, int lower = 0, int upper = 0);
// Edit field whose characters are hidden; "<", "|", ">" as for edit fields.
QLineEdit* CreatePasswordField(QWidget* parent, int id, const char* text, double x, double y,
                               double w, double h);
// Date with a calendar to drop down, shown as " dd'. 'MMM yyyy " (German month names).
QDateEdit* CreateDatePicker(QWidget* parent, int id, double x, double y, double w, double h);
// Time with up and down arrows, shown as " HH':'mm':'ss ".
QTimeEdit* CreateTimePicker(QWidget* parent, int id, double x, double y, double w, double h);
constexpr const char kDatePickerFormat[] = " dd'. 'MMM yyyy ";
constexpr const char kTimePickerFormat[] = " HH':'mm':'ss ";

// Lets the edit take at most `maxBytes` bytes of UTF-8: the settings behind the fields hold bytes,
// so typing stops where the stored value would be cut.
void LimitTextBytes(QLineEdit* edit, int maxBytes);

// Attaches a tooltip to a control; it shows even while the window is not active, and its text
// is shown as it is (no markup).
void AttachTooltip(QWidget* control, const char* text);

// ---- Small helpers ------------------------------------------------------------------------------
// Places a top-level window so that its client area is centred on the primary screen's
// available area (the frame, unknown before the window shows, is left out of the sum).
void CentreOnScreen(QWidget* window);
// Sets the text of a label, edit field, button, group frame or (otherwise) the window title only
// when it differs, so a timer that refreshes texts does not make them flicker. True when changed.
bool SetTextIfChanged(QWidget* control, const QString& text);

}  // namespace kd::ui
