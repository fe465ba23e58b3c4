/*
 * Saves a grab of the widget as a PNG under the build's screenshots folder and returns its path,
 * or an empty string when the folder or the file cannot be made.
 */
#include "tests/toolkit/ui_test_util.h"

#include <QDir>
#include <QPixmap>

#include "tests/harness/sandbox.h"

namespace kd::test {

std::string SaveScreenshot(QWidget* window, const std::string& file) {
    QString dir = QString::fromStdString(BuildPath("screenshots"));
    if (!QDir().mkpath(dir)) return {};
    QString path = dir + QLatin1Char('/') + QString::fromStdString(file);
    if (!window->grab().save(path, "PNG")) return {};
    return path.toStdString();
}

}  // namespace kd::test
