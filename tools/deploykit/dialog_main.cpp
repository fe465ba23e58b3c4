// deploykit-dialog KIND CAPTION TEXT ICON: one Qt message box for deploykit, in a process of its
// own, so the library links no window toolkit, a display that cannot be reached ends only this
// process, and the host's threads never meet Qt's. KIND 0: a message with OK; 1: a yes/no
// question. ICON: 0 none, 1 information, 2 question, 3 warning, 4 error.
// Exit code: 10 OK or yes, 11 no; anything else means no dialog could be shown.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QString>

#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    QApplication app(argc, argv);
    const int kind = std::atoi(argv[1]);
    QMessageBox box;
    box.setWindowTitle(QString::fromUtf8(argv[2]));
    box.setText(QString::fromUtf8(argv[3]));
    switch (std::atoi(argv[4])) {
        case 1:
            box.setIcon(QMessageBox::Information);
            break;
        case 2:
            box.setIcon(QMessageBox::Question);
            break;
        case 3:
            box.setIcon(QMessageBox::Warning);
            break;
        case 4:
            box.setIcon(QMessageBox::Critical);
            break;
        default:
            box.setIcon(QMessageBox::NoIcon);
            break;
    }
    if (kind == 1) {
        QPushButton* yes = box.addButton(QStringLiteral("Ja"), QMessageBox::YesRole);
        box.addButton(QStringLiteral("Nein"), QMessageBox::NoRole);
        box.setDefaultButton(yes);
        box.exec();
        return box.clickedButton() == yes ? 10 : 11;
    }
    box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box.exec();
    return 10;
}
