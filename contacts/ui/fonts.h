// The fonts of the contacts windows: the toolkit's dialog face at the sizes the windows use.
#pragma once

#include <QFont>

namespace kd::contacts::ui {

// The dialog font at `pixelSize`; bold text in a face whose bold is really heavier.
QFont ContactsFont(int pixelSize, bool bold);

}  // namespace kd::contacts::ui
