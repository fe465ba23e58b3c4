/*
 * Opens Qt's own file dialog modally, either for one existing file under name filters or for a
 * folder. Both paths go through Run, which names the dialog, picks its start folder and turns an
 * accepted selection into an absolute path.
 */
#include "contacts/ui/file_chooser.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

#include "contacts/ui/window_ids.h"

namespace kd::contacts::ui {

namespace {

// For a file path the start is its containing folder when that exists; "/tmp/gone/x.vcf" with
// /tmp/gone missing falls back to the home folder.
QString StartFolder(const QString& current) {
    if (!current.isEmpty()) {
        QFileInfo info(current);
        if (info.isDir()) return info.absoluteFilePath();
        if (info.dir().exists()) return info.absolutePath();
    }
    return QDir::homePath();
}

// Qt's own dialog rather than the desktop's: it looks the same everywhere and stays a window of
// this process, which the tests can drive.
QString Run(QFileDialog& dialog, const QString& current) {
    dialog.setObjectName(QString::fromLatin1(kFileChooserName));
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setDirectory(StartFolder(current));
    // Cancelling, and an accepted dialog with nothing selected, both give an empty string, which
    // callers read as cancelled.
    if (dialog.exec() != QDialog::Accepted) return QString();
    QStringList chosen = dialog.selectedFiles();
    return chosen.isEmpty() ? QString() : QFileInfo(chosen.first()).absoluteFilePath();
}

}  // namespace

QString ChooseExistingFile(QWidget* parent, const QString& title, const QStringList& filters,
                           const QString& current) {
    QFileDialog dialog(parent, title);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(filters);
    return Run(dialog, current);
}

QString ChooseFolder(QWidget* parent, const QString& title, const QString& current) {
    QFileDialog dialog(parent, title);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    return Run(dialog, current);
}

}  // namespace kd::contacts::ui
