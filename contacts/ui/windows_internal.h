// What the two windows share inside the library.
#pragma once

namespace kd::contacts::ui {

// The owner the contacts window's background load gives its message boxes. The load may
// outlive the window, so it never holds the window itself: the box looks for the open contacts
// window on the GUI thread and is unowned when there is none.
void* OpenContactsWindowOwner();

}  // namespace kd::contacts::ui
