/*
 * Maps the tray window's states and menu entries onto icons from the UI icon set, translating the
 * client's own MenuImage values case by case into the UI enumeration.
 */
#include "client/app/app_icons.h"

#include "client/ui/icons.h"

namespace kd::client {

QIcon TrayStateIcon(int state) {
    using kd::ui::TrayState;
    // Any negative state counts as an error and any positive one as connected, so values beyond -1
    // and 1 still pick an icon.
    return kd::ui::TrayIcon(state < 0   ? TrayState::Error
                            : state > 0 ? TrayState::Connected
                                        : TrayState::Idle);
}

QIcon MenuImageIcon(MenuImage image) {
    using kd::ui::MenuImage;
    switch (image) {
        case kd::client::MenuImage::FaxAdmin:
            return kd::ui::MenuIcon(MenuImage::FaxAdministration);
        case kd::client::MenuImage::Dial:
            return kd::ui::MenuIcon(MenuImage::Dial);
        case kd::client::MenuImage::Contacts:
            return kd::ui::MenuIcon(MenuImage::Contacts);
        case kd::client::MenuImage::Settings:
            return kd::ui::MenuIcon(MenuImage::Settings);
        case kd::client::MenuImage::Quit:
            return kd::ui::MenuIcon(MenuImage::Quit);
        case kd::client::MenuImage::None:
            break;
    }
    // Reached for None and for any value outside the enumeration, giving an empty icon.
    return QIcon();
}

}  // namespace kd::client
