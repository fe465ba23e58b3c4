/*
 * Turns SVG files into pixmaps of a requested square size, and picks a desktop theme icon before
 * the toolkit's own one.
 */
#include "toolkit/icons.h"

#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

namespace kd::ui {

QPixmap RenderSvg(const QString& path, int size) {
    QSvgRenderer renderer(path);
    // A missing or unreadable file yields a null pixmap rather than a blank picture.
    if (!renderer.isValid()) return QPixmap();
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    painter.end();
    return QPixmap::fromImage(image);
}

QIcon ThemedOrOwn(const char* themeName, const QIcon& own) {
    if (themeName == nullptr || *themeName == 0) return own;
    return QIcon::fromTheme(QString::fromUtf8(themeName), own);
}

}  // namespace kd::ui
