/*
 * Maps the contacts picture numbers to SVG files in a compiled-in resource and renders them at a
 * requested pixel size. ContactsPixmap makes sure the resource is registered, looks the number up
 * in FileOf and renders the file through the toolkit. ContactsIcon gathers renderings at 16, 24,
 * 32 and 48 pixels into one icon.
 */
#include "contacts/ui/contacts_icons.h"

#include <QString>

#include "common/cpp/log.h"
#include "contacts/core/contact_card.h"
#include "toolkit/icons.h"

// Outside any namespace, as the resource initialiser wants it. A static library's resources are
// only linked in when something refers to them.
static void InitContactsResources() {
    // Registers the resource on the first call; later calls only test the flag.
    static bool done = false;
    if (!done) {
        Q_INIT_RESOURCE(contacts_ui);
        done = true;
    }
}

namespace kd::contacts::ui {

namespace {

// Covers the window pictures and the card row icons; any other number gives nullptr, which
// ContactsPixmap turns into a null pixmap without logging.
const char* FileOf(int id) {
    switch (id) {
        case kPictureWindow:
            return "contacts.svg";
        case kPictureBrowse:
            return "browse.svg";
        case kPictureRefresh:
            return "refresh.svg";
        case kPictureSettings:
            return "settings.svg";
        case kPicturePersonalFolders:
            return "source_personal_folders.svg";
        case kPictureVCard:
            return "source_vcard.svg";
        case kPictureMailBook:
            return "source_mailbook.svg";
        case kCardIconFollowUp:
            return "card_followup.svg";
        case kCardIconPhone:
            return "card_phone.svg";
        case kCardIconMobile:
            return "card_mobile.svg";
        case kCardIconFax:
            return "card_fax.svg";
        case kCardIconEmail:
            return "card_email.svg";
        default:
            return nullptr;
    }
}

}  // namespace

QPixmap ContactsPixmap(int id, int size) {
    InitContactsResources();
    const char* file = FileOf(id);
    if (file == nullptr) return QPixmap();
    QPixmap pm =
        kd::ui::RenderSvg(QStringLiteral(":/keldora/contacts/") + QString::fromLatin1(file), size);
    // A known number whose file fails to render is logged, and the null pixmap still goes back to
    // the caller.
    if (pm.isNull()) LogPrintf("contacts picture %d cannot be drawn", id);
    return pm;
}

QIcon ContactsIcon(int id) {
    QIcon icon;
    for (int size : {16, 24, 32, 48}) {
        QPixmap pm = ContactsPixmap(id, size);
        // Sizes that fail are skipped, so an unknown number yields an icon with no pixmaps.
        if (!pm.isNull()) icon.addPixmap(pm);
    }
    return icon;
}

}  // namespace kd::contacts::ui
