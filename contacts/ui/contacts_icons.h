// The pictures of the contacts windows, named by the numbers the windows use for them: 100 the
// window icon, 101 "browse", 104 "Aktualisieren", 105 "Einstellungen", 902, 904 and 905 the
// marks of the sources, 1000 to 1004 the card rows (contact_card.h).
#pragma once

#include <QIcon>
#include <QPixmap>

namespace kd::contacts::ui {

enum ContactsPicture : int {
    kPictureWindow = 100,
    kPictureBrowse = 101,
    kPictureRefresh = 104,
    kPictureSettings = 105,
    kPicturePersonalFolders = 902,
    kPictureVCard = 904,
    kPictureMailBook = 905,
};

// The picture at `size` x `size` pixels; a null pixmap for an unknown number.
QPixmap ContactsPixmap(int id, int size);
// The picture as an icon with sharp renderings for the usual sizes.
QIcon ContactsIcon(int id);

}  // namespace kd::contacts::ui
