#include "contacts/ui/fonts.h"

#include <QFontDatabase>
#include <QStringList>

#include "toolkit/font.h"

namespace kd::contacts::ui {

QFont ContactsFont(int pixelSize, bool bold) {
    QFont font = kd::ui::DialogFont();
    // The Tahoma stand-in that Debian ships has a bold face barely heavier than its regular one,
    // so names and titles would not stand out.
    if (bold && QFontDatabase::families().contains(QStringLiteral("DejaVu Sans")))
        font.setFamily(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

}  // namespace kd::contacts::ui
