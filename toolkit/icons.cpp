#include "toolkit/icons.h"

#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

// Outside any namespace, as the resource initialiser wants it. A static library's resources are
// only linked in when something refers to them.
static void InitToolkitResources() {
    static bool done = false;
    if (!done) {
        Q_INIT_RESOURCE(keldora_toolkit);
        done = true;
    }
}

namespace kd::ui {

QPixmap RenderSvg(const QString& path, int size) {
    QSvgRenderer renderer(path);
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

QPixmap WaitFrame(int index) {
    InitToolkitResources();
    index = ((index % kWaitFrameCount) + kWaitFrameCount) % kWaitFrameCount;
    QSvgRenderer renderer(QStringLiteral(":/keldora/toolkit/wait.svg"));
    QImage image(kWaitFrameSize, kWaitFrameSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal centre = kWaitFrameSize / 2.0;
    painter.translate(centre, centre);
    painter.rotate(index * 360.0 / kWaitFrameCount);
    painter.translate(-centre, -centre);
    renderer.render(&painter);
    painter.end();
    return QPixmap::fromImage(image);
}

}  // namespace kd::ui
