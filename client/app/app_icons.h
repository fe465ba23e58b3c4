// The pictures of the tray window: the notification icon's three states and the menu images.
#pragma once

#include <QIcon>

namespace kd::client {

enum class MenuImage { None, FaxAdmin, Dial, Contacts, Settings, Quit };

// -1 error, 0 idle, 1 connected.
QIcon TrayStateIcon(int state);
QIcon MenuImageIcon(MenuImage image);

}  // namespace kd::client
