/*
 * Runs the window that asks where and when a spooled fax job goes. RunDestinationDialog requires
 * the GUI thread. It builds DestinationDialog from a question, which QuestionForJob makes from the
 * job, and waits in a local event loop until the window finishes; only a send copies the edited
 * question back. The window paints a header and a page thumbnail, offers recent numbers and
 * addresses, a contact picker, and preview, save and mail actions. It takes dropped cards, card
 * files or text as the destination. Placement is restored on opening and saved in done.
 */
#include "client/ui/destination_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDateTime>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFile>
#include <QGroupBox>
#include <QImage>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QTimeEdit>
#include <QUrl>

#include <algorithm>
#include <string>
#include <vector>

#include "base/text/control.h"
#include "client/faxdoc/thumbnail.h"
#include "client/spool/job_actions.h"
#include "client/ui/contact_chooser.h"
#include "client/ui/contact_drop.h"
#include "client/ui/icons.h"
#include "client/ui/mail_handoff.h"
#include "client/ui/recent_list.h"
#include "client/ui/save_document.h"
#include "common/cpp/log.h"
#include "common/cpp/textutil.h"
#include "contacts/lib/contact_pick.h"
#include "toolkit/controls.h"
#include "toolkit/font.h"
#include "toolkit/placement.h"

namespace kd::ui {
namespace {

// What the fields take: the widths the job file and the settings give them, less the terminator.
constexpr int kNumberMaxBytes = 31;
constexpr int kMailMaxBytes = 63;
constexpr int kNameMaxBytes = 63;

// The results the window ends with; anything else means that the program, not the user, ended
// its loop.
constexpr int kResultSent = 1;
// reject is overridden to end with this value, so Cancel, Escape and the close box never yield 0.
constexpr int kResultCancelled = 2;

// The painted parts, in pixels.
constexpr int kBandHeight = 64;
// The grey rule lies two pixels above the band's lower edge.
constexpr int kBandLineY = 62;
constexpr int kThumbX = 10;
constexpr int kThumbY = 75;
// The sheet is 216 x 292 at (10, 75); PaintThumbnail clears a 10-pixel margin around it, giving
// 236 x 312 from (0, 65).
constexpr int kThumbWidth = 216;
constexpr int kThumbHeight = 292;
// Drawn at y (64 - 40) / 2 - 1 = 11.
constexpr int kHeaderIconSize = 40;

// The MIME types desktop address books offer a card as.
const char* const kCardFormats[] = {"text/vcard", "text/x-vcard", "text/directory"};

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// The same cleaning as the drop code's OneLine, applied to a QString through UTF-8.
std::string OneLine(const QString& text) {
    return std::string(Trim(kd::text::ReplaceControlCharacters(text.toStdString(), ' ')));
}

// Cuts at a whole-character boundary, so a limit of 31 bytes never leaves half of an umlaut.
std::string CutBytes(const std::string& s, size_t max) {
    return s.substr(0, Utf8PrefixLength(s, max));
}

// What a drop carried, taken out of the drag data while the drop is on.
struct DropData {
    // hadFiles is set whenever URLs were offered without a card format, even if no file could be
    // read.
    std::vector<QByteArray> cards;  // card texts, from the data or from dropped files
    bool hadFiles = false;
    // Filled only when neither cards nor files came with the drop.
    QString text;
};

class DestinationDialog : public QDialog {
  public:
    // The question and the job are copied, so the caller's question changes only through
    // RunDestinationDialog after a send. The job list is held by reference and must outlive the
    // window.
    DestinationDialog(QWidget* parent, const DestinationQuestion& question,
                      kd::spool::JobList& list, const kd::spool::SpoolJob& job)
        : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                              Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint |
                              Qt::MSWindowsFixedSizeDialogHint),
          question_(question),
          list_(list),
          job_(job) {
        setObjectName(QString::fromLatin1(kDestinationWindowName));
        setWindowTitle(QString::fromLatin1(kDestinationTitle));
        setWindowIcon(TrayIcon(TrayState::Idle));
        setFont(DialogFont());
        setAcceptDrops(true);
        // Drawn for the screen's pixel density, so the picture stays sharp at any scaling.
        const qreal dpr = devicePixelRatioF();
        // Rendered in device pixels and tagged with the ratio; at 1.5 a 60-pixel image paints in
        // 40 logical pixels.
        headerIcon_ = RenderIcon("page_fax.svg", qRound(kHeaderIconSize * dpr));
        headerIcon_.setDevicePixelRatio(dpr);
        LoadThumbnail();
        CreateControls();
        setFixedSize(kDestClientWidth, kDestClientHeight);
        // Centring first gives a position for the first opening; a saved placement restored
        // afterwards takes precedence.
        CentreOnScreen(this);
        RestoreWindowPlacement(this, kDestPlacementSetting, true);
    }

    // Meaningful only after a send; before that it is the question as given.
    const DestinationQuestion& answer() const { return question_; }

    void reject() override { done(kResultCancelled); }

    void done(int result) override {
        // Runs for every ending that goes through done, so the position is kept after sending as
        // well as after cancelling.
        SaveWindowPlacement(this, kDestPlacementSetting);
        QDialog::done(result);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(0, 0, width(), kBandHeight, Qt::white);
        p.setPen(QColor(213, 222, 229));
        p.drawLine(0, kBandLineY, width(), kBandLineY);
        p.drawPixmap(12, (kBandHeight - kHeaderIconSize) / 2 - 1, headerIcon_);
        // Texts and thumbnail are painted after the band so they lie on top of it; child widgets
        // paint above all of this.
        PaintHeaderTexts(p);
        PaintThumbnail(p);
    }

    void dragEnterEvent(QDragEnterEvent* e) override {
        if (Acceptable(e->mimeData())) {
            // Copy is forced, so the drag source never deletes what was dragged.
            e->setDropAction(Qt::CopyAction);
            e->accept();
        }
    }
    void dragMoveEvent(QDragMoveEvent* e) override {
        if (Acceptable(e->mimeData())) {
            e->setDropAction(Qt::CopyAction);
            e->accept();
        }
    }
    void dropEvent(QDropEvent* e) override {
        if (!Acceptable(e->mimeData())) return;
        // The mime data belongs to the drag, so its contents are copied into DropData before this
        // handler returns.
        DropData dropped = TakeDropData(e->mimeData());
        e->setDropAction(Qt::CopyAction);
        e->accept();
        // The chooser may come up: the drag source gets its answer first, so it does not wait
        // for the user.
        QMetaObject::invokeMethod(
            this, [this, dropped] { HandleDrop(dropped); }, Qt::QueuedConnection);
    }

  private:
    void CreateControls() {
        const double row = (kDestClientHeight - 32) / 12.0;
        CreateGroupFrame(this, 0, "Zielrufnummer", 20, 5.92, 19.3, 5);
        number_ = CreateEditableList(this, kDestNumberId, "", 20.8, 7.62, 15.7, 2);
        contact_ =
            CreateIconButton(this, kDestContactId, MenuIcon(MenuImage::Contacts), 36.7, 7.62, 2, 2);
        AttachTooltip(contact_, "Kontakt auswählen");
        CreateGroupFrame(this, 0, "E-Mail-Adresse", 20, 10.92, 19.3, 5);
        mail_ = CreateEditableList(this, kDestMailId, "", 20.8, 12.62, 17.8, 2);
        AttachTooltip(mail_, "Optionale Adresse für E-Mail-Versand");
        CreateGroupFrame(this, 0, "Empfängername", 20, 15.92, 19.3, 5);
        name_ = CreateEdit(this, kDestNameId, "", 20.8, 17.62, 17.8, 2);
        CreateGroupFrame(this, 0, "Versandzeitpunkt", 20, 21.42, 19.3, 7.5);
        now_ = CreateCheckBox(this, kDestNowId, "S&ofort versenden", 20.8, 23.12, 18, 2);
        date_ = CreateDatePicker(this, kDestDateId, 20.8, 25.42, 10, 2.2);
        time_ = CreateTimePicker(this, kDestTimeId, 31.3, 25.42, 7.3, 2.2);
        QPushButton* preview = CreateButton(this, kDestPreviewId, "&Vorschau", 0.7, row, 6, 2);
        QPushButton* save = CreateButton(this, kDestSaveId, "S&peichern", 6.95, row, 6, 2);
        QPushButton* mailButton = CreateButton(this, kDestMailButtonId, "&E-Mail", 13.2, row, 6, 2);
        send_ = CreateButton(this, kDestSendId, "Senden", 26.8, row, 6, 2);
        QPushButton* cancel = CreateButton(this, kDestCancelId, "Abbrechen", 33.3, row, 6, 2);
        // Return anywhere in the window sends; only the buttons themselves take it as a click.
        for (QPushButton* b : {preview, save, mailButton, cancel, contact_})
            b->setAutoDefault(false);
        send_->setAutoDefault(true);
        send_->setDefault(true);

        // Drops land on the window, wherever the pointer is, not as text in a field.
        for (QLineEdit* edit : {number_->lineEdit(), mail_->lineEdit(), name_})
            edit->setAcceptDrops(false);

        // Limits count UTF-8 bytes, matching the stored field widths, not characters.
        LimitTextBytes(number_->lineEdit(), kNumberMaxBytes);
        LimitTextBytes(mail_->lineEdit(), kMailMaxBytes);
        LimitTextBytes(name_, kNameMaxBytes);
        mail_->lineEdit()->setPlaceholderText(QStringLiteral("Optional"));
        name_->setPlaceholderText(QStringLiteral("Optional"));

        // The lists are filled first: adding items to an empty editable combo box selects the
        // first one, and the setEditText calls below put the question's own values over it.
        for (const std::string& n : ReadRecent(kRecentNumbersSetting, kRecentNumbersReadBytes))
            number_->addItem(Q(n));
        FillMailList();
        number_->setEditText(Q(CutBytes(question_.number, kNumberMaxBytes)));
        mail_->setEditText(Q(CutBytes(question_.mail, kMailMaxBytes)));
        name_->setText(Q(CutBytes(question_.name, kNameMaxBytes)));

        // A job that is already planned for later keeps its time when it is edited again.
        const qint64 nowSecs = QDateTime::currentSecsSinceEpoch();
        // A sendTime of 0 or any past time is not "later": the pickers then show the current time
        // and "Sofort" is checked.
        const bool later = question_.sendTime > nowSecs;
        const QDateTime start = later ? QDateTime::fromSecsSinceEpoch(question_.sendTime)
                                      : QDateTime::currentDateTime();
        date_->setDate(start.date());
        time_->setTime(start.time());
        now_->setChecked(!later);
        // Called directly because the toggled connection is made only below; initial values fire
        // no handlers, which is why UpdateSend is also called by hand at the end.
        OnNowToggled(!later);

        connect(number_->lineEdit(), &QLineEdit::textChanged, this, [this] { UpdateSend(); });
        connect(now_, &QCheckBox::toggled, this, [this](bool on) { OnNowToggled(on); });
        connect(contact_, &QPushButton::clicked, this, [this] { PickContact(); });
        connect(preview, &QPushButton::clicked, this,
                [this] { kd::spool::OpenFaxDocument(list_, job_); });
        connect(save, &QPushButton::clicked, this, [this] { SaveFaxDocument(this, list_, job_); });
        connect(mailButton, &QPushButton::clicked, this, [this] { MailInstead(); });
        connect(send_, &QPushButton::clicked, this, [this] { Send(); });
        connect(cancel, &QPushButton::clicked, this, &DestinationDialog::reject);

        // Fields from the top, then the buttons from the left.
        QWidget* order[] = {number_, contact_, mail_, name_,      now_,  date_,
                            time_,   preview,  save,  mailButton, send_, cancel};
        // Chains each widget to the next: number to contact, contact to mail, and so on up to
        // cancel.
        for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);

        UpdateSend();
        number_->setFocus(Qt::OtherFocusReason);
        // Selecting the text lets the first keystroke replace the suggested number.
        number_->lineEdit()->selectAll();
    }

    void FillMailList() {
        // clear() also empties the edit text, so the typed address is saved first and put back
        // after the list is refilled.
        const QString current = mail_->currentText();
        mail_->clear();
        for (const std::string& m : ReadRecent(kRecentMailSetting, kRecentReadBytes))
            mail_->addItem(Q(m));
        mail_->setEditText(current);
    }

    void LoadThumbnail() {
        // Only a name that passes IsPlainFileName is resolved through PathOf; any other name
        // leaves the sheet blank.
        if (!kd::spool::IsPlainFileName(job_.file)) return;
        const std::string image = list_.PathOf(job_.file);
        // As many pixels as the screen shows in the area, so a scaled desktop gets a sharp page.
        const qreal dpr = std::max<qreal>(1, devicePixelRatioF());
        kd::faxdoc::ScaledPage page;
        // Requested in device pixels: at a ratio of 2 the page is scaled into 432 x 584.
        int rc = kd::faxdoc::ReadFirstPageScaled(image.c_str(), qRound(kThumbWidth * dpr),
                                                 qRound(kThumbHeight * dpr), &page);
        if (rc != 0) {
            LogPrintf("destination dialog: no thumbnail of %s (%d)", image.c_str(), rc);
            return;
        }
        // The wrapper only points at the page's pixels (4 bytes each, width * 4 per line); copy()
        // makes the image independent of `page`, which goes out of scope.
        QImage wrapped(reinterpret_cast<const uchar*>(page.pixels.data()), page.width, page.height,
                       page.width * 4, QImage::Format_ARGB32);
        thumbnail_ = wrapped.copy();
        thumbnail_.setDevicePixelRatio(dpr);
    }

    void PaintHeaderTexts(QPainter& p) {
        // 12 + 40 + 12 = 64: the texts start right of the icon, with 12 pixels of margin on either
        // side of it.
        const int left = 12 + kHeaderIconSize + 12;
        const int width = kDestClientWidth - left - 12;
        QFont bold = DialogFont();
        bold.setBold(true);
        // pixelSize is -1 for a font set in points; then a fixed 14 pixels is used instead of the
        // 3-pixel step.
        bold.setPixelSize(DialogFont().pixelSize() > 0 ? DialogFont().pixelSize() + 3 : 14);
        const std::string title =
            question_.documentName.empty() ? std::string("Fax versenden") : question_.documentName;
        p.setPen(Qt::black);
        p.setFont(bold);
        QFontMetrics bm(bold);
        p.drawText(QRect(left, 12, width, bm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   bm.elidedText(Q(OneLine(Q(title))), Qt::ElideRight, width));
        if (!question_.subject.empty()) {
            p.setFont(DialogFont());
            QFontMetrics fm(DialogFont());
            p.setPen(QColor(80, 80, 80));
            // The subject goes 2 pixels below the title line and is elided to the same width.
            p.drawText(QRect(left, 14 + bm.height(), width, fm.height()),
                       Qt::AlignLeft | Qt::AlignVCenter,
                       fm.elidedText(Q(OneLine(Q(question_.subject))), Qt::ElideRight, width));
        }
    }

    void PaintThumbnail(QPainter& p) {
        const QRect frame(kThumbX - 10, kThumbY - 10, kThumbWidth + 20, kThumbHeight + 20);
        p.fillRect(frame, palette().button());
        // The sheet lies on the window: a soft shadow below and to the right, a thin border.
        const QRect sheet(kThumbX, kThumbY, kThumbWidth, kThumbHeight);
        // Three translucent copies offset by 1 to 3 pixels overlap, darkest nearest the sheet.
        for (int i = 1; i <= 3; ++i) p.fillRect(sheet.translated(i, i), QColor(0, 0, 0, 28));
        p.fillRect(sheet, Qt::white);
        if (!thumbnail_.isNull()) {
            // A page narrower or lower than the area sits in its middle.
            const QSizeF size = thumbnail_.deviceIndependentSize();
            const qreal w = std::min<qreal>(kThumbWidth, size.width());
            const qreal h = std::min<qreal>(kThumbHeight, size.height());
            const qreal x = kThumbX + (kThumbWidth - w) / 2;
            const qreal y = kThumbY + (kThumbHeight - h) / 2;
            const qreal dpr = thumbnail_.devicePixelRatio();
            // The source rectangle is in image pixels, hence scaled by the image's own ratio.
            p.drawImage(QRectF(x, y, w, h), thumbnail_, QRectF(0, 0, w * dpr, h * dpr));
        }
        p.setPen(QColor(160, 160, 160));
        // With a 1-pixel pen, QRect outlines cover width + 1, so (9, 74, 217 x 293) frames the
        // sheet just outside its edges on all four sides.
        p.drawRect(sheet.adjusted(-1, -1, 0, 0));
    }

    void OnNowToggled(bool now) {
        date_->setEnabled(!now);
        time_->setEnabled(!now);
    }

    // "Senden" needs a number; blanks alone are none.
    void UpdateSend() { send_->setEnabled(!OneLine(number_->currentText()).empty()); }

    void PickContact() {
        // Disabled while the picker runs, so a second click cannot open another picker.
        contact_->setEnabled(false);
        kd::contacts::PickedContact picked;
        // The name is always replaced, even with an empty one. A contact with a mail address fills
        // only the mail field; the number changes only for a contact without one.
        if (kd::contacts::PickContact(this, picked)) {
            name_->setText(Q(CutBytes(OneLine(Q(picked.name)), kNameMaxBytes)));
            if (!picked.email.empty()) {
                mail_->setEditText(Q(CutBytes(OneLine(Q(picked.email)), kMailMaxBytes)));
                mail_->setFocus(Qt::OtherFocusReason);
            } else {
                number_->setEditText(Q(CutBytes(OneLine(Q(picked.number)), kNumberMaxBytes)));
                number_->setFocus(Qt::OtherFocusReason);
            }
            // The picker may have taken the activation, so the window is raised again.
            BringToFront();
        }
        contact_->setEnabled(true);
    }

    void MailInstead() {
        // Only a non-empty address is remembered; the call is made either way, and the window
        // stays open.
        const std::string address = OneLine(mail_->currentText());
        const std::string name = OneLine(name_->text());
        if (!address.empty()) {
            RememberRecent(kRecentMailSetting, address);
            FillMailList();
        }
        MailFaxDocument(this, list_, job_, address.c_str(), name.c_str());
    }

    void Send() {
        const std::string number = OneLine(number_->currentText());
        if (number.empty()) return;
        uint32_t sendTime = 0;
        // A scheduled time outside 1 to UINT32_MAX (a date before 1970, for instance) is stored as
        // 0, the same as sending now.
        if (!now_->isChecked()) {
            QDateTime at(date_->date(), time_->time());
            const qint64 secs = at.toSecsSinceEpoch();
            sendTime = secs > 0 && secs <= static_cast<qint64>(UINT32_MAX)
                           ? static_cast<uint32_t>(secs)
                           : 0;
        }
        question_.number = number;
        RememberRecent(kRecentNumbersSetting, number);
        const std::string mail = OneLine(mail_->currentText());
        // An emptied mail or name field leaves the value the question came with, since only
        // non-empty values are written.
        if (!mail.empty()) {
            question_.mail = mail;
            RememberRecent(kRecentMailSetting, mail);
        }
        const std::string name = OneLine(name_->text());
        if (!name.empty()) question_.name = name;
        question_.sendTime = sendTime;
        done(kResultSent);
    }

    // ---- Drops --------------------------------------------------------------------------------

    static bool Acceptable(const QMimeData* m) {
        if (m == nullptr) return false;
        for (const char* f : kCardFormats)
            if (m->hasFormat(QString::fromLatin1(f))) return true;
        // Any of the card formats, any URL list or any text is enough; the choice among them is
        // made in TakeDropData.
        return m->hasUrls() || m->hasText();
    }

    static DropData TakeDropData(const QMimeData* m) {
        DropData d;
        // Card formats take precedence; only when none of them delivered a card of at most 1 MiB
        // are URLs read as card files.
        for (const char* f : kCardFormats) {
            QByteArray bytes = m->data(QString::fromLatin1(f));
            if (!bytes.isEmpty() && bytes.size() <= static_cast<qsizetype>(kMaxDroppedCardBytes))
                d.cards.push_back(bytes);
        }
        if (d.cards.empty() && m->hasUrls()) {
            d.hadFiles = true;
            for (const QUrl& url : m->urls()) {
                // Non-local and unreadable URLs are skipped, but hadFiles stays set, so they still
                // rule out the text.
                if (!url.isLocalFile()) continue;
                QFile file(url.toLocalFile());
                if (!file.open(QIODevice::ReadOnly)) continue;
                // Files over the limit are skipped; the read is also bounded in case the file
                // grows meanwhile.
                if (file.size() > static_cast<qint64>(kMaxDroppedCardBytes)) continue;
                d.cards.push_back(file.read(static_cast<qint64>(kMaxDroppedCardBytes)));
            }
        }
        if (d.cards.empty() && !d.hadFiles && m->hasText()) d.text = m->text();
        return d;
    }

    void HandleDrop(const DropData& d) {
        // The first valid card decides: if the user cancels the chooser, the drop ends with
        // nothing changed and later cards are not tried.
        for (const QByteArray& bytes : d.cards) {
            DroppedCard card = ReadDroppedCard(std::string_view(bytes.constData(), bytes.size()));
            if (!card.valid) continue;
            std::string number = SingleFaxNumber(card);
            if (number.empty() && !ChooseCardNumber(this, card, number)) return;
            SetDropped(number, card.displayName);
            return;
        }
        // Files that were no cards are no numbers either, whatever their names look like.
        if (d.hadFiles || !d.cards.empty()) return;
        const std::string number = DroppedTextAsNumber(d.text.toStdString());
        if (!number.empty()) SetDropped(number, std::string());
    }

    // The name is replaced even when empty, so a text drop clears it; the mail field is left as it
    // is.
    void SetDropped(const std::string& number, const std::string& name) {
        number_->setEditText(Q(CutBytes(number, kNumberMaxBytes)));
        name_->setText(Q(CutBytes(name, kNameMaxBytes)));
        number_->setFocus(Qt::OtherFocusReason);
        BringToFront();
    }

    void BringToFront() {
        raise();
        activateWindow();
    }

    DestinationQuestion question_;
    kd::spool::JobList& list_;
    kd::spool::SpoolJob job_;
    QPixmap headerIcon_;
    QImage thumbnail_;
    QComboBox* number_ = nullptr;
    QComboBox* mail_ = nullptr;
    QLineEdit* name_ = nullptr;
    QPushButton* contact_ = nullptr;
    QCheckBox* now_ = nullptr;
    QDateEdit* date_ = nullptr;
    QTimeEdit* time_ = nullptr;
    QPushButton* send_ = nullptr;
};

}  // namespace

// Copies the job's fields as they stand; a send value of 0 or in the past opens with "Sofort"
// checked.
DestinationQuestion QuestionForJob(const kd::spool::SpoolJob& job) {
    DestinationQuestion q;
    q.documentName = job.dcnm;
    q.subject = job.subj;
    q.number = job.nmbr;
    q.name = job.name;
    q.mail = job.mail;
    q.sendTime = job.send;
    q.jobFile = job.jobFile;
    return q;
}

int RunDestinationDialog(QWidget* parent, DestinationQuestion& question, kd::spool::JobList& list,
                         const kd::spool::SpoolJob& job) {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    // Unlike AskNumber, there is no forwarding to the GUI thread: any other thread gets -1.
    if (app == nullptr || QThread::currentThread() != app->thread()) {
        LogPrintf("destination dialog: %s",
                  app == nullptr ? "no application" : "not the GUI thread");
        return -1;
    }
    DestinationDialog window(parent, question, list, job);
    // Modal for its owner only: the tray's menu and the other windows stay usable while the
    // question waits for the user.
    window.setWindowModality(parent != nullptr ? Qt::WindowModal : Qt::NonModal);
    // A local loop instead of exec() lets the modality stay WindowModal or NonModal; the loop ends
    // on finished, whatever the result.
    QEventLoop loop;
    QObject::connect(&window, &QDialog::finished, &loop, &QEventLoop::quit);
    window.show();
    // The question comes while the user works in another program: it must be seen at once.
    window.raise();
    window.activateWindow();
    loop.exec();
    // The window still exists on this frame, so its result can be read after the loop.
    const int result = window.result();
    if (result == kResultSent) {
        question = window.answer();
        return 1;
    }
    if (result == kResultCancelled) return 0;
    // Reached for results other than 1 and 2, for instance when the loop ends without the window's
    // own done.
    LogPrintf("destination dialog closed by the program ending, job %s left unanswered",
              job.jobFile.c_str());
    return -1;
}

}  // namespace kd::ui
