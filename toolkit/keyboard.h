// The keys every window on the toolkit answers as people expect from a desktop dialog: Return
// presses the default button (or the push button that has the focus), Escape cancels, Tab walks
// the controls in reading order, and the focus starts in the first field a user fills.
//
// QDialog does Return and Escape by itself; windows that are plain widgets (the settings window,
// carried by the tray window) get the same through InstallDialogKeys. The keys are taken only
// after the control with the focus has passed them on, so an open drop-down list or calendar
// closes on Escape without closing the window, and a number field takes its value first.
#pragma once

class QPushButton;
class QWidget;

namespace kd::ui {

// Return and Enter click `accept` (when enabled) unless a push button of the window has the
// focus, which is clicked instead; Escape clicks `cancel`. `accept` is drawn as the default
// button. Either button may be null. The handler belongs to `window`.
void InstallDialogKeys(QWidget* window, QPushButton* accept, QPushButton* cancel);

// Makes Escape in an open drop-down list or calendar close only that, not the window below as
// well. Once per program; the creators of controls with such a list call it.
void GuardPopupEscape();

// Sets the Tab order of the controls below `window` (those with a control identifier) to the
// reading order: row by row from the top, left to right within a row. Controls whose vertical
// centres lie less than half a layout unit apart share a row. Hidden and disabled controls keep
// their place and are skipped by Tab while they are so.
void SetReadingTabOrder(QWidget* window);

// Gives the focus to the first control below `container` that Tab would reach (visible, enabled,
// taking Tab); true when there was one.
bool FocusFirstField(QWidget* container);

}  // namespace kd::ui
