// The wait animation's frames, apart from the rest of icons.h so that a program which only draws
// its own pictures does not carry the toolkit's.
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
