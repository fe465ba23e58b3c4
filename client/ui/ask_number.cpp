/*
 * Shows a window that asks for one destination number and writes each edit straight back into the
 * caller's byte buffer. AskNumber first checks that there is an application object and a usable
 * buffer. It then builds NumberWindow on the current thread, or, from any other thread, blocks
 * until the GUI thread has run the window. NumberWindow fills its field from the buffer; each text
 * change copies the field back, enables "OK" and refreshes the dialled-number preview. The window
 * keeps only a raw pointer to the buffer, so the buffer must outlive it.
 */
#include "client/ui/ask_number.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QEvent>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QThread>

#include <cstring>

#include "client/ui/ask_number_ids.h"
#include "client/ui/icons.h"
#include "common/cpp/log.h"
#include "common/cpp/phone_numbers.h"
#include "common/cpp/textutil.h"
#include "toolkit/controls.h"
#include "toolkit/font.h"

namespace {

using namespace kd::ui;

class NumberWindow : public QDialog {
  public:
    // buf and size are stored as given. The buffer serves both as the starting text and as the
    // target of every later edit.
    NumberWindow(const QString& title, const QIcon& icon, char* buf, size_t size)
        : QDialog(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                               Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint),
          buf_(buf),
          size_(size) {
        setObjectName(QString::fromLatin1(kNumberWindowName));
        setWindowTitle(title);
        setWindowIcon(icon);
        setFont(DialogFont());
        // Rasterised once at 32 x 32, so paintEvent only has to draw a pixmap.
        icon_ = icon.pixmap(32, 32);

        CreateGroupFrame(this, kNumberGroupId, "Zielrufnummer eingeben", 1, 5, 22, 5);
        edit_ = CreateEdit(this, kNumberEditId, "", 2, 6.7, 17.8, 1.8);
        edit_->setMaxLength(kNumberMaxChars);
        paste_ = CreateIconButton(this, kNumberPasteId, PasteIcon(), 20.2, 6.7, 2, 1.8);
        AttachTooltip(paste_, "Einfügen");
        preview_ = CreateLabel(this, kNumberPreviewId, "", 4, 1.2, 19.5, 2);
        ok_ = CreateButton(this, kNumberOkId, "OK", 10.5, 10.5, 6, 2);
        cancel_ = CreateButton(this, kNumberCancelId, "Abbrechen", 17, 10.5, 6, 2);
        ok_->setDefault(true);

        connect(edit_, &QLineEdit::textChanged, this,
                [this](const QString& text) { OnTextChanged(text); });
        connect(paste_, &QPushButton::clicked, this, [this] {
            edit_->setText(QGuiApplication::clipboard()->text());
            edit_->setFocus(Qt::OtherFocusReason);
        });
        // Result 1 is the only value AskOnGuiThread maps to "OK". Because ok_ is the default
        // button, Return ends here too.
        connect(ok_, &QPushButton::clicked, this, [this] { done(1); });
        connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
        // Connected with the window as context, so the connection is dropped when the window is
        // destroyed.
        connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this,
                [this] { UpdatePaste(); });

        // strnlen limits the read to size bytes, so a buffer without a terminator is not read past
        // its end. The explicit OnTextChanged call that follows makes "OK" and the preview match
        // the starting text, whether or not setText emitted a change.
        edit_->setText(QString::fromUtf8(buf_, static_cast<qsizetype>(strnlen(buf_, size_))));
        OnTextChanged(edit_->text());
        edit_->selectAll();
        UpdatePaste();

        setFixedSize(kNumberClientWidth, kNumberClientHeight);
        CentreOnScreen(this);
    }

  protected:
    bool event(QEvent* e) override {
        // Each activation puts the focus back into the field, so typing always goes to the number.
        if (e->type() == QEvent::WindowActivate) edit_->setFocus(Qt::ActiveWindowFocusReason);
        return QDialog::event(e);
    }

    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // The icon sits 8 pixels from the top, and 8 + 32 + 8 fills exactly the 48-pixel band.
        // Child widgets paint over this background.
        p.fillRect(0, 0, width(), kNumberBandHeight, Qt::white);
        p.drawPixmap(QRect(8, 8, 32, 32), icon_);
    }

  private:
    void OnTextChanged(const QString& text) {
        // The buffer is updated on every keystroke and is not restored when the user cancels. A
        // field holding only blanks still enables "OK".
        StrCopy(buf_, size_, text.toStdString());
        ok_->setEnabled(!text.isEmpty());
        // What the server will be asked to dial: the number rules and the outside-line prefix
        // applied as the request will apply them.
        const std::string dialled = DialNumberWith(ReadDialRules(), buf_);
        // An empty dialled result leaves the preview label blank rather than showing the prefix
        // text alone.
        preview_->setText(
            dialled.empty()
                ? QString()
                : QString::fromUtf8("Wird gewählt als: %1").arg(QString::fromStdString(dialled)));
    }

    void UpdatePaste() {
        const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
        // Null mime data counts the same as a clipboard without text.
        paste_->setEnabled(mime != nullptr && mime->hasText());
    }

    char* buf_;
    size_t size_;
    QPixmap icon_;
    QLineEdit* edit_ = nullptr;
    QPushButton* paste_ = nullptr;
    QLabel* preview_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

int AskOnGuiThread(const QString& title, const QIcon* icon, char* buf, size_t size) {
    // A missing or null icon falls back to the dialling icon. exec returns the value passed to
    // done. Every ending other than 1, including reject's 0, becomes 2.
    NumberWindow window(title, icon != nullptr && !icon->isNull() ? *icon : DialIcon(), buf, size);
    window.setWindowModality(Qt::ApplicationModal);
    window.show();
    window.raise();
    window.activateWindow();
    return window.exec() == 1 ? 1 : 2;
}

}  // namespace

int AskNumber(const char* title, const QIcon* icon, char* buf, size_t size) {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    // A size of 0 cannot even hold the terminator, so it is refused with 0, the same as a missing
    // application.
    if (app == nullptr || buf == nullptr || size == 0) {
        LogPrintf("AskNumber: %s", app == nullptr ? "no application" : "no buffer");
        return 0;
    }
    QString qtitle = QString::fromUtf8(title ? title : "");
    // On the GUI thread itself the window runs directly; a blocking queued call to the thread's
    // own objects would deadlock.
    if (QThread::currentThread() == app->thread()) return AskOnGuiThread(qtitle, icon, buf, size);
    // Stays 0 if invokeMethod fails. The lambda captures by reference, and this frame stays alive
    // because the blocking connection waits until the lambda has returned.
    int result = 0;
    if (!QMetaObject::invokeMethod(
            app, [&] { result = AskOnGuiThread(qtitle, icon, buf, size); },
            Qt::BlockingQueuedConnection))
        LogPrintf("AskNumber: the GUI thread cannot be reached");
    return result;
}
