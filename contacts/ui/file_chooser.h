// The open-file and choose-folder dialogs of the settings window's browse buttons.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace kd::contacts::ui {

// Asks for an existing file; `filters` as "Name (*.a *.b)", the last one usually all files.
// Starts in the folder of `current` when it names one, else in the home folder. The full path,
// or empty when the user cancelled.
QString ChooseExistingFile(QWidget* parent, const QString& title, const QStringList& filters,
                           const QString& current);
// Asks for an existing folder, starting as above.
QString ChooseFolder(QWidget* parent, const QString& title, const QString& current);

}  // namespace kd::contacts::ui
