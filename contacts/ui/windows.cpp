/*
 * Opens the contacts window and the settings window on the GUI thread, each in a nested QEventLoop
 * that runs until that window closes. Two QPointer globals hold the open windows, so a second call
 * only brings the window to the front and returns 0; they are cleared once the loop has ended.
 * OwnerLock keeps the caller's widget disabled for as long as the window exists. QtMessageSurface
 * routes the library's boxes to the GUI thread and resolves the open-window token to the live
 * contacts window.
 */
#include "contacts/ui/windows.h"

#include <QApplication>
#include <QEventLoop>
#include <QPointer>
#include <QThread>
#include <QWindow>

#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "common/cpp/textutil.h"
#include "contacts/core/contacts_ui.h"
#include "contacts/core/item_types.h"
#include "contacts/core/sources.h"
#include "contacts/ui/config_window.h"
#include "contacts/ui/contacts_window.h"
#include "contacts/ui/window_ids.h"
#include "contacts/ui/windows_internal.h"
#include "toolkit/controls.h"
#include "toolkit/message_box.h"

namespace kd::contacts::ui {

namespace {

// The open windows, one of each at most; read and written on the GUI thread only.
QPointer<ContactsWindow> gContactsWindow;
QPointer<ConfigWindow> gConfigWindow;
// Only its address matters: OpenContactsWindowOwner hands it out as a marker, and QtMessageSurface
// replaces that marker with the open contacts window.
char gOpenContactsWindowOwner = 0;

QApplication* GuiApplication() {
    return qobject_cast<QApplication*>(QCoreApplication::instance());
}

// Runs `fn` on the GUI thread and waits for it; false when there is no application.
template <class F>
bool OnGuiThread(F&& fn) {
    QApplication* app = GuiApplication();
    if (app == nullptr) return false;
    if (QThread::currentThread() == app->thread()) {
        fn();
        return true;
    }
    // From another thread the lambda is queued to the application object, and this thread blocks
    // until it has run, so references that fn captured stay valid.
    return QMetaObject::invokeMethod(app, std::forward<F>(fn), Qt::BlockingQueuedConnection);
}

// While a window of the library is open its owner takes no input, and the window stays above it.
class OwnerLock {
  public:
    OwnerLock(void* owner, QWidget* window) : owner_(static_cast<QWidget*>(owner)) {
        if (owner_.isNull()) return;
        QWidget* ownerWindow = owner_->window();
        // Forces the native window to exist, so windowHandle is non-null for setTransientParent.
        window->winId();
        if (window->windowHandle() != nullptr && ownerWindow->windowHandle() != nullptr)
            window->windowHandle()->setTransientParent(ownerWindow->windowHandle());
        // Remembered so the destructor re-enables only an owner that was enabled before; the
        // QPointer turns an owner deleted meanwhile into a no-op.
        wasEnabled_ = owner_->isEnabled();
        owner_->setEnabled(false);
    }
    ~OwnerLock() {
        if (!owner_.isNull() && wasEnabled_) owner_->setEnabled(true);
    }
    OwnerLock(const OwnerLock&) = delete;
    OwnerLock& operator=(const OwnerLock&) = delete;

  private:
    QPointer<QWidget> owner_;
    bool wasEnabled_ = false;
};

void BringToFront(QWidget* window) {
    // showNormal restores a minimized window before it is raised.
    window->showNormal();
    window->raise();
    window->activateWindow();
}

int RunContactsWindow(void* owner, ContactPick* pick) {
    if (!gContactsWindow.isNull()) {
        BringToFront(gContactsWindow);
        return 0;
    }
    // Cleared first, so a window closed without a choice leaves empty texts and type 0.
    if (pick != nullptr) {
        if (pick->name != nullptr && pick->nameSize > 0) pick->name[0] = 0;
        if (pick->value != nullptr && pick->valueSize > 0) pick->value[0] = 0;
        pick->type = 0;
    }
    QEventLoop loop;
    ContactsWindow window(pick, [&loop] { loop.quit(); });
    gContactsWindow = &window;
    // Declared after the window, so it is destroyed first and the owner is re-enabled while the
    // window still exists.
    OwnerLock lock(owner, &window);
    window.show();
    BringToFront(&window);
    // The rebuild on opening has no owner for its boxes: the window may be gone before it ends.
    bool rebuild = (RegGetNumber(kSettingOptions) & kOptionUpdateOnOpen) != 0;
    // The flag is 0 unless the update-on-open option is set, in which case the list is only read
    // anew.
    window.StartLoad(rebuild ? static_cast<uint32_t>(kRebuildShowMessages) : 0u, false);
    if (QWidget* list = kd::ui::FindControl(&window, kListId))
        list->setFocus(Qt::ActiveWindowFocusReason);
    // Returns once the window's onClosed callback quits the loop.
    loop.exec();
    gContactsWindow = nullptr;
    return 1;
}

int RunConfigWindow(void* owner) {
    if (!gConfigWindow.isNull()) {
        BringToFront(gConfigWindow);
        return 0;
    }
    QEventLoop loop;
    ConfigWindow window;
    gConfigWindow = &window;
    QObject::connect(&window, &QDialog::finished, &loop, [&loop] { loop.quit(); });
    OwnerLock lock(owner, &window);
    window.show();
    BringToFront(&window);
    loop.exec();
    gConfigWindow = nullptr;
    // Only an accepted dialog counts; the close box leaves the result rejected.
    return window.result() == QDialog::Accepted ? 1 : 0;
}

class QtMessageSurface : public MessageSurface {
  public:
    void ShowMessage(void* owner, const std::string& text, const std::string& caption,
                     MessageIcon icon) override {
        // Any icon other than Error or Warning gets the information icon.
        uint32_t type = BoxOk | (icon == MessageIcon::Error     ? BoxIconError
                                 : icon == MessageIcon::Warning ? BoxIconWarning
                                                                : BoxIconInformation);
        OnGuiThread([&] {
            // The token becomes the live contacts window, or null (an unowned box) once it has
            // closed; any other owner is taken as a QWidget.
            QWidget* parent = owner == OpenContactsWindowOwner()
                                  ? static_cast<QWidget*>(gContactsWindow.data())
                                  : static_cast<QWidget*>(owner);
            ::ShowMessageBox(parent, text.c_str(), caption.c_str(), type);
        });
    }
};

}  // namespace

void* OpenContactsWindowOwner() {
    return &gOpenContactsWindowOwner;
}

int ShowContactsWindow(void* owner, ContactPick* pick) {
    // Stays 0 when there is no application, because the lambda never runs.
    int result = 0;
    if (!OnGuiThread([&] { result = RunContactsWindow(owner, pick); }))
        LogPrintf("error: can't create window (no application for the contacts window)");
    return result;
}

int ShowContactsConfig(void* owner) {
    int result = 0;
    if (!OnGuiThread([&] { result = RunConfigWindow(owner); }))
        LogPrintf("error: can't create window (no application for the contacts settings)");
    return result;
}

void FillContactPick(ContactPick* pick, std::string_view name, std::string_view value,
                     uint32_t type) {
    if (pick == nullptr) return;
    // A null buffer or size 0 leaves that text alone, while the type is written regardless.
    if (pick->name != nullptr && pick->nameSize > 0) StrCopy(pick->name, pick->nameSize, name);
    if (pick->value != nullptr && pick->valueSize > 0) StrCopy(pick->value, pick->valueSize, value);
    pick->type = type;
}

void InstallContactsMessageBoxes() {
    // Static, so the installed pointer stays valid for the rest of the program.
    static QtMessageSurface surface;
    InstallMessageSurface(&surface);
}

}  // namespace kd::contacts::ui
