/*
 * Builds the client's QIcons from SVG files compiled into the library's resources. IconFromSvg
 * renders each file through RenderIcon at every size in kIconSizes and collects the results into
 * one QIcon. RenderIcon registers the resource bundle before its first lookup. Each public
 * function maps an enum value to a file name with a switch; the value handled after the switch is
 * the fallback. Menu and paste icons pass a theme name and the icon built from the file to
 * ThemedOrOwn.
 */
#include "client/ui/icons.h"

#include <QString>

#include "common/cpp/log.h"
#include "toolkit/icons.h"

// Outside any namespace, as the resource initialiser wants it. A static library's resources are
// only linked in when something refers to them.
static void InitIconResources() {
    // The flag limits registration to the first RenderIcon call; later calls skip Q_INIT_RESOURCE.
    static bool done = false;
    if (!done) {
        Q_INIT_RESOURCE(keldora_ui);
        done = true;
    }
}

namespace kd::ui {

namespace {

// The pixel sizes an icon carries, so the tray, menus and windows each get a sharp rendering
// instead of a scaled one.
constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64};

QString ResourcePath(const char* name) {
    return QStringLiteral(":/keldora/icons/") + QString::fromUtf8(name);
}

QIcon IconFromSvg(const char* name) {
    QIcon icon;
    // A size that fails to render is skipped, so the icon holds only the sizes that were drawn. If
    // none were drawn, the QIcon stays null.
    for (int size : kIconSizes) {
        QPixmap pm = RenderIcon(name, size);
        if (!pm.isNull()) icon.addPixmap(pm);
    }
    return icon;
}

QIcon ThemedOrOwnSvg(const char* themeName, const char* svgName) {
    return ThemedOrOwn(themeName, IconFromSvg(svgName));
}

}  // namespace

QPixmap RenderIcon(const char* name, int size) {
    InitIconResources();
    QPixmap pm = RenderSvg(ResourcePath(name), size);
    // The null pixmap is still returned after logging; IconFromSvg checks isNull itself.
    if (pm.isNull()) LogPrintf("icon %s cannot be drawn", name);
    return pm;
}

QIcon TrayIcon(TrayState state) {
    switch (state) {
        case TrayState::Connected:
            return IconFromSvg("tray_connected.svg");
        case TrayState::Error:
            return IconFromSvg("tray_error.svg");
        case TrayState::Idle:
            break;
    }
    // Idle and any value outside the listed enumerators reach this line and get tray_idle.svg.
    return IconFromSvg("tray_idle.svg");
}

const char* MenuIconThemeName(MenuImage image) {
    switch (image) {
        case MenuImage::Dial:
            return "call-start";
        case MenuImage::Contacts:
            return "x-office-address-book";
        case MenuImage::Settings:
            return "preferences-system";
        case MenuImage::Quit:
            return "application-exit";
        case MenuImage::FaxAdministration:
            break;
    }
    // FaxAdministration has no standard name, so the empty string is returned for it.
    return "";
}

QIcon MenuIcon(MenuImage image) {
    // The initial value is FaxAdministration's file; the switch replaces it only for the other
    // images.
    const char* svg = "menu_faxadmin.svg";
    switch (image) {
        case MenuImage::Dial:
            svg = "menu_dial.svg";
            break;
        case MenuImage::Contacts:
            svg = "menu_contacts.svg";
            break;
        case MenuImage::Settings:
            svg = "menu_settings.svg";
            break;
        case MenuImage::Quit:
            svg = "menu_quit.svg";
            break;
        case MenuImage::FaxAdministration:
            break;
    }
    return ThemedOrOwnSvg(MenuIconThemeName(image), svg);
}

QIcon DialIcon() {
    return IconFromSvg("dial.svg");
}

QIcon PasteIcon() {
    return ThemedOrOwnSvg("edit-paste", "paste.svg");
}

QIcon SettingsPageIcon(SettingsPageImage image) {
    switch (image) {
        case SettingsPageImage::Fax:
            return IconFromSvg("page_fax.svg");
        case SettingsPageImage::Phone:
            return IconFromSvg("page_phone.svg");
        case SettingsPageImage::Server:
            break;
    }
    return IconFromSvg("page_server.svg");
}

QIcon JobStateIcon(int index) {
    static const char* const kNames[kJobStateIconCount] = {
        "job_new.svg",  "job_active.svg", "job_waiting.svg", "job_cancelled.svg",
        "job_sent.svg", "job_failed.svg", "job_server.svg"};
    // Any index outside 0 to kJobStateIconCount - 1, for example -1 or 7, becomes 0 and gives
    // job_new.svg.
    if (index < 0 || index >= kJobStateIconCount) index = 0;
    return IconFromSvg(kNames[index]);
}

QIcon AdminToolbarIcon(AdminImage image) {
    switch (image) {
        case AdminImage::Show:
            return IconFromSvg("admin_show.svg");
        case AdminImage::Save:
            return IconFromSvg("admin_save.svg");
        case AdminImage::Mail:
            return IconFromSvg("admin_mail.svg");
        case AdminImage::Resend:
            return IconFromSvg("admin_resend.svg");
        case AdminImage::Cancel:
            return IconFromSvg("admin_cancel.svg");
        case AdminImage::Delete:
            return IconFromSvg("admin_delete.svg");
        case AdminImage::Settings:
            break;
    }
    // Settings reuses the settings menu's SVG rather than a separate admin file.
    return IconFromSvg("menu_settings.svg");
}

}  // namespace kd::ui
