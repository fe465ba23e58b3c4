/*
 * Shows message boxes with German labels and maps the pressed button back to a BoxResult.
 * ShowMessageBox is the single entry point: it converts the texts and, when called off the GUI
 * thread, hands the work to that thread and blocks. ShowOnGuiThread builds, shows and runs the
 * box. The shortcuts and ShowErrorBox only fix the type bits or prepare the text before calling
 * ShowMessageBox.
 */
#include "toolkit/message_box.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>

#include <cstdarg>
#include <cstring>
#include <vector>

#include "common/cpp/log.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"
#include "platform/system/german_errors.h"

namespace {

QMessageBox::Icon IconOf(uint32_t type) {
    // The low four bits pick the button set and are ignored here. Any icon value other than the
    // four known ones gives no icon.
    switch (type & 0xF0) {
        case BoxIconError:
            return QMessageBox::Critical;
        case BoxIconQuestion:
            return QMessageBox::Question;
        case BoxIconWarning:
            return QMessageBox::Warning;
        case BoxIconInformation:
            return QMessageBox::Information;
        default:
            return QMessageBox::NoIcon;
    }
}

int ShowOnGuiThread(QWidget* owner, const QString& text, const QString& title, uint32_t type) {
    QMessageBox box(owner);
    box.setIcon(IconOf(type));
    box.setWindowTitle(title);
    box.setText(text);
    box.setTextFormat(Qt::PlainText);
    // Qt's own labels follow the locale; ours are German whatever the locale says.
    struct Choice {
        QPushButton* button;
        int result;
    };
    std::vector<Choice> choices;
    auto add = [&](const char* label, QMessageBox::ButtonRole role, int result) {
        choices.push_back({box.addButton(QString::fromUtf8(label), role), result});
    };
    // BoxOk and any unknown button value both get a single OK button.
    switch (type & 0x0F) {
        case BoxOkCancel:
            add("OK", QMessageBox::AcceptRole, BoxResultOk);
            add("Abbrechen", QMessageBox::RejectRole, BoxResultCancel);
            break;
        case BoxYesNoCancel:
            add("Ja", QMessageBox::YesRole, BoxResultYes);
            add("Nein", QMessageBox::NoRole, BoxResultNo);
            add("Abbrechen", QMessageBox::RejectRole, BoxResultCancel);
            break;
        case BoxYesNo:
            add("Ja", QMessageBox::YesRole, BoxResultYes);
            add("Nein", QMessageBox::NoRole, BoxResultNo);
            break;
        default:
            add("OK", QMessageBox::AcceptRole, BoxResultOk);
            break;
    }
    // BoxDefaultButton2 is ignored when there is only one button, so the index always stays within
    // choices.
    size_t defaultIndex = (type & BoxDefaultButton2) && choices.size() > 1 ? 1 : 0;
    box.setDefaultButton(choices[defaultIndex].button);
    // The button added last is the cancel-like one (Abbrechen, Nein, or the lone OK). Escape and
    // the close box therefore yield BoxResultCancel, BoxResultNo or BoxResultOk.
    box.setEscapeButton(choices.back().button);
    if (owner == nullptr) box.setWindowModality(Qt::ApplicationModal);
    // The programs live in the tray or in another program: without an active window of their own a
    // box would open behind whatever the user works in.
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    box.show();
    box.raise();
    box.activateWindow();
    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    for (const Choice& c : choices) {
        if (c.button == clicked) return c.result;
    }
    // This is reached when none of the listed buttons was recorded as clicked, and it gives the
    // same result Escape would.
    return choices.back().result;
}

}  // namespace

int ShowMessageBox(QWidget* owner, const char* text, const char* title, uint32_t type) {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    // Without a QApplication (none at all, or only a core application) no widget can exist. The
    // text goes to the log instead and 0 comes back.
    if (app == nullptr) {
        LogPrintf("message box without an application: %s", text ? text : "");
        return 0;
    }
    QString qtext = QString::fromUtf8(text ? text : "");
    QString qtitle = QString::fromUtf8(title ? title : "");
    if (QThread::currentThread() == app->thread())
        return ShowOnGuiThread(owner, qtext, qtitle, type);
    int result = 0;
    // The blocking connection keeps this thread waiting until the lambda has run on the GUI
    // thread, which is why capturing the locals by reference holds. If the call cannot be queued,
    // result stays 0.
    bool called = QMetaObject::invokeMethod(
        app, [&] { result = ShowOnGuiThread(owner, qtext, qtitle, type); },
        Qt::BlockingQueuedConnection);
    if (!called) LogPrintf("message box could not reach the GUI thread: %s", text ? text : "");
    return result;
}

void ShowInfoBox(const char* title, const char* text) {
    ShowMessageBox(nullptr, text, title, BoxOk | BoxIconInformation);
}

void ShowErrorMessage(const char* title, const char* text) {
    ShowMessageBox(nullptr, text, title, BoxOk | BoxIconError);
}

bool AskYesNo(const char* title, const char* text) {
    return ShowMessageBox(nullptr, text, title, BoxYesNo | BoxIconQuestion) == BoxResultYes;
}

int ShowErrorBox(uint32_t type, const char* title, uint32_t errorNumber, const char* fmt, ...) {
    char text[2048 + 512];
    va_list ap;
    va_start(ap, fmt);
    // Formatting is limited to 2048 bytes, leaving the remaining 512 bytes of the buffer for the
    // line break and the error text.
    StrVPrintf(text, 2048, fmt ? fmt : "", ap);
    va_end(ap);
    size_t len = std::strlen(text);
    // An empty format also gets the line break, so the error text then stands alone after an empty
    // line.
    if (len == 0 || text[len - 1] != '\n') StrAppend(text, sizeof text, "\n");
    // German words for the error: the C library's text would be English inside a German box.
    const std::string reason = GermanSystemError(static_cast<int>(errorNumber)) + ".";
    StrAppend(text, sizeof text, reason.c_str());
    return ShowMessageBox(nullptr, text, title, type);
}
