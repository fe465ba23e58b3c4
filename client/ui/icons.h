// The client's own pictures: tray states, menu images, the dialling and paste icons, the
// settings pages and the fax administration. All are drawn from the SVG files in icons/, built
// into the library; menu images prefer the desktop's icon theme where a standard name fits. The
// wait animation's frames are the toolkit's (toolkit/icons.h).
#pragma once

#include <QIcon>
#include <QPixmap>

namespace kd::ui {

enum class TrayState { Idle, Connected, Error };
// The notification icon: idle, connected to the server, or an error.
QIcon TrayIcon(TrayState state);

enum class MenuImage { FaxAdministration, Dial, Contacts, Settings, Quit };
// A 16 x 16 menu image: the theme's icon of the matching standard name, else our own.
QIcon MenuIcon(MenuImage image);
// The freedesktop name MenuIcon looks up first; empty when no standard name fits.
const char* MenuIconThemeName(MenuImage image);

// The dialling icon of the number window (32 x 32).
QIcon DialIcon();
// The paste icon of the number window's paste button (16 x 16), the theme's "edit-paste" first.
QIcon PasteIcon();

// The 32 x 32 pictures of the settings window's toolbar buttons.
enum class SettingsPageImage { Server, Fax, Phone };
QIcon SettingsPageIcon(SettingsPageImage image);

// The state icons of the fax administration's job list (16 x 16), by index: 0 new or waiting,
// 1 being sent, 2 waiting for its sending time or held, 3 cancelled, 4 sent, 5 failed, 6 owned by
// the server. An index out of range gives the first.
constexpr int kJobStateIconCount = 7;
QIcon JobStateIcon(int index);

// The 32 x 32 pictures of the fax administration's toolbar.
enum class AdminImage { Show, Save, Mail, Resend, Cancel, Delete, Settings };
QIcon AdminToolbarIcon(AdminImage image);

// Renders one of our SVG pictures ("tray_idle.svg") at `size` x `size` pixels; a null pixmap
// when the picture does not exist.
QPixmap RenderIcon(const char* name, int size);

}  // namespace kd::ui
