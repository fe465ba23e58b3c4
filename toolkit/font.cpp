#include "toolkit/font.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QString>

#include "common/cpp/log.h"

namespace kd::ui {

namespace {

// Files of Tahoma-compatible faces that Debian installs outside the fontconfig paths.
const char* const kTahomaFiles[] = {
    "/usr/share/wine/fonts/tahoma.ttf",
    "/usr/share/wine/fonts/tahomabd.ttf",
};

bool HasFamily(const QString& family) {
    return QFontDatabase::families().contains(family, Qt::CaseInsensitive);
}

QFont MakeDialogFont() {
    QString family = QStringLiteral("Tahoma");
    if (!HasFamily(family)) {
        for (const char* file : kTahomaFiles)
            QFontDatabase::addApplicationFont(QString::fromUtf8(file));
    }
    if (!HasFamily(family)) {
        family = QStringLiteral("DejaVu Sans");
        if (!HasFamily(family)) {
            LogPrintf("dialog font: neither Tahoma nor DejaVu Sans, using the default font");
            QFont f = QApplication::font();
            f.setPixelSize(11);
            return f;
        }
    }
    QFont f(family);
    f.setPixelSize(11);
    f.setWeight(QFont::Medium);
    f.setStyleHint(QFont::SansSerif);
    return f;
}

}  // namespace

const QFont& DialogFont() {
    // Never destroyed: widgets may still use it while the application object goes away.
    static const QFont* font = new QFont(MakeDialogFont());
    return *font;
}

QString DialogFontFamily() {
    return QFontInfo(DialogFont()).family();
}

}  // namespace kd::ui
