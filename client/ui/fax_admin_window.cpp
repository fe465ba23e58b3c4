/*
 * A Qt widget that lists the jobs of env_.list. For the one selected job it shows detail rows and
 * a first-page thumbnail, and it runs the toolbar commands on the selection. Refresh reads every
 * job, reuses tree rows by position, restores the selection by job file, and stores the jobs in
 * rows_ in the same order as the rows. OnSelectionChanged then derives currentFile_, the toolbar
 * state and the detail pane. RunCommand checks each command against its action's enabled state,
 * and commands that change jobs end with Refresh. A single-shot timer stores the window's place
 * once moves and resizes have settled.
 */
#include "client/ui/fax_admin_window.h"

#include <sys/stat.h>

#include <QAction>
#include <QCloseEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QWindow>

#include <algorithm>
#include <set>

#include "client/faxdoc/thumbnail.h"
#include "client/spool/job_actions.h"
#include "client/ui/icons.h"
#include "client/ui/save_document.h"
#include "common/cpp/log.h"
#include "toolkit/controls.h"
#include "toolkit/font.h"
#include "toolkit/message_box.h"
#include "toolkit/placement.h"
#include "toolkit/window_front.h"

namespace kd::ui {

using kd::spool::SpoolJob;

namespace {

// One toolbar entry. The order of kButtons is the order of the buttons; Einstellungen is added
// after them, behind a separator.
struct ToolButton {
    int command;
    AdminImage image;
    const char* label;
    const char* tooltip;
};
const ToolButton kButtons[] = {
    {kCmdShowDocument, AdminImage::Show, "Anzeigen", "Faxdokument öffnen"},
    {kCmdSaveDocument, AdminImage::Save, "Speichern",
     "Faxdokument als PDF- oder TIFF-Datei abspeichern"},
    {kCmdMailDocument, AdminImage::Mail, "E-Mail", "Faxdokument als E-Mail verschicken"},
    {kCmdResendJob, AdminImage::Resend, "Wiederholen", "Faxdokument erneut versenden"},
    {kCmdCancelJobs, AdminImage::Cancel, "Abbrechen", "Versand des Faxdokuments abbrechen"},
    {kCmdDeleteJobs, AdminImage::Delete, "Löschen", "Faxdokument löschen"},
};

// The buttons are drawn as the window's own: a light blue rounded field under the mouse,
// outlined darker, and darker still while pressed; a disabled label in grey.
constexpr char kToolbarStyle[] =
    "QToolBar { border: none; spacing: 2px; padding: 2px; }"
    "QToolButton { border: 1px solid transparent; border-radius: 5px; padding: 2px 6px;"
    " color: black; }"
    "QToolButton:hover:enabled { background: rgb(192,192,255); border-color: rgb(128,128,255); }"
    // The keyboard's place: the outline alone, so it is not mistaken for the mouse's.
    "QToolButton:focus { border: 1px dotted rgb(0,0,255); }"
    "QToolButton:pressed { background: rgb(192,192,255); border-color: rgb(0,0,255); }"
    "QToolButton:disabled { color: rgb(160,160,160); }";

// Air between the parts of the window.
constexpr int kMargin = 10;
// Vertical gaps are measured from the toolbar's bottom edge. The job list starts right of the
// thumbnail column, and the detail list starts at a fixed offset below the toolbar in that column.
constexpr int kListTopGap = 10;
constexpr int kThumbTopGap = 11;
constexpr int kDetailTopGap = 312;
// A column gets its widest text and this much air.
constexpr int kColumnAir = 14;
// The icon column has this fixed width. It is also the header's minimum section size, so no column
// gets narrower.
constexpr int kIconColumnWidth = 20;
// How long the window rests before its new place is stored, so a drag writes once.
constexpr int kPlacementDelayMs = 400;

constexpr char kNotRunningText[] = "Das Programm ZORV-Client ist nicht gestartet  ";
constexpr char kErrorTitle[] = "ZORV-Client Fehler";

// Returns -1 when stat fails or the path is not a regular file; JobDetailRows then shows "---" for
// the size.
int64_t ImageSize(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

// BuildToolbar and BuildLists must run before Refresh, because Refresh and the layout code use
// jobs_, details_, status_ and actions_.
FaxAdminWindow::FaxAdminWindow(FaxAdminEnvironment env, QWidget* parent)
    : QWidget(parent), env_(std::move(env)) {
    setObjectName("faxAdminWindow");
    setWindowTitle(QString::fromUtf8(kFaxAdminTitle));
    setWindowIcon(MenuIcon(MenuImage::FaxAdministration));
    setFont(DialogFont());
    setAutoFillBackground(true);
    BuildToolbar();
    BuildLists();
    resize(kFaxAdminWidth, kFaxAdminHeight);
    // Each move or resize restarts the timer, so a drag writes the placement once, 400 ms after it
    // stops.
    placementTimer_.setSingleShot(true);
    placementTimer_.setInterval(kPlacementDelayMs);
    connect(&placementTimer_, &QTimer::timeout, this,
            [this] { SaveWindowPlacement(this, kFaxAdminPlacement); });
    // The rows, status line, toolbar state and details are filled before the window is first
    // shown.
    Refresh();
}

FaxAdminWindow::~FaxAdminWindow() = default;

void FaxAdminWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The keyboard starts in the job list.
    jobs_->setFocus();
}

void FaxAdminWindow::BuildToolbar() {
    toolbar_ = new QToolBar(this);
    toolbar_->setObjectName("faxAdminToolbar");
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    toolbar_->setIconSize(QSize(32, 32));
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolbar_->setFont(DialogFont());
    toolbar_->setStyleSheet(QString::fromLatin1(kToolbarStyle));
    // Each action is stored in actions_ under its command. UpdateToolbar and RunCommand's enabled
    // check look it up there, and triggering it goes through RunCommand.
    auto add = [this](int command, const QIcon& icon, const char* label, const char* tooltip) {
        QAction* a = toolbar_->addAction(icon, QString::fromUtf8(label));
        a->setObjectName(QStringLiteral("command%1").arg(command));
        a->setToolTip(QString::fromUtf8(tooltip));
        connect(a, &QAction::triggered, this, [this, command] { RunCommand(command); });
        actions_[command] = a;
        // Reachable with Tab and pressed with the space bar, like every other control.
        if (auto* b = qobject_cast<QToolButton*>(toolbar_->widgetForAction(a)))
            b->setFocusPolicy(Qt::TabFocus);
    };
    for (const ToolButton& b : kButtons)
        add(b.command, AdminToolbarIcon(b.image), b.label, b.tooltip);
    toolbar_->addSeparator();
    add(kCmdAdminSettings, AdminToolbarIcon(AdminImage::Settings), "Einstellungen",
        "Einstellungen öffnen");
}

void FaxAdminWindow::BuildLists() {
    jobs_ = new QTreeWidget(this);
    jobs_->setObjectName("faxAdminJobs");
    jobs_->setFont(DialogFont());
    jobs_->setColumnCount(kJobColumnCount);
    QStringList headers;
    for (int c = 0; c < kJobColumnCount; ++c) headers << QString::fromUtf8(JobColumnHeader(c));
    jobs_->setHeaderLabels(headers);
    jobs_->setRootIsDecorated(false);
    jobs_->setItemsExpandable(false);
    jobs_->setUniformRowHeights(true);
    jobs_->setAllColumnsShowFocus(true);
    jobs_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    jobs_->setSelectionBehavior(QAbstractItemView::SelectRows);
    jobs_->setIconSize(QSize(16, 16));
    jobs_->setIndentation(0);
    // The state column takes the rest of the width, but never less than its text: then the
    // list scrolls sideways instead of cutting the state short.
    jobs_->header()->setStretchLastSection(false);
    jobs_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    jobs_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    jobs_->headerItem()->setTextAlignment(kColumnPages, Qt::AlignRight | Qt::AlignVCenter);
    jobs_->headerItem()->setTextAlignment(kColumnAttempts, Qt::AlignRight | Qt::AlignVCenter);
    jobs_->header()->setSectionsMovable(false);
    jobs_->header()->setMinimumSectionSize(kIconColumnWidth);
    jobs_->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // While Refresh rewrites rows and selection, refreshing_ suppresses the per-item signals.
    // Refresh then calls OnSelectionChanged once at its end.
    connect(jobs_, &QTreeWidget::itemSelectionChanged, this, [this] {
        if (!refreshing_) OnSelectionChanged();
    });
    // A double-click goes through RunCommand, so it does nothing while Anzeigen is disabled.
    connect(jobs_, &QTreeWidget::itemDoubleClicked, this, [this] { RunCommand(kCmdShowDocument); });
    // The keys of the list: Return shows the document, Delete removes the selected jobs.
    jobs_->installEventFilter(this);

    details_ = new QTreeWidget(this);
    details_->setObjectName("faxAdminDetails");
    details_->setFont(DialogFont());
    details_->setColumnCount(2);
    details_->setHeaderLabels({QStringLiteral("Key"), QStringLiteral("Value")});
    details_->setHeaderHidden(true);
    details_->setRootIsDecorated(false);
    details_->setIndentation(0);
    details_->setSelectionMode(QAbstractItemView::NoSelection);
    details_->setFocusPolicy(Qt::NoFocus);
    details_->header()->setStretchLastSection(true);
    // A value too long for the narrow list ends in "…"; its whole text is the tooltip.

    status_ = new QStatusBar(this);
    status_->setObjectName("faxAdminStatus");
    status_->setFont(DialogFont());
    status_->setSizeGripEnabled(true);
}

bool FaxAdminWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == jobs_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Any modifier other than the keypad flag passes the key on unchanged, so Shift+Delete is
        // not taken as delete. The keypad Enter, which carries KeypadModifier, still shows the
        // document.
        if (key->modifiers() & ~Qt::KeypadModifier) return QWidget::eventFilter(watched, event);
        switch (key->key()) {
            case Qt::Key_Return:
            case Qt::Key_Enter:
                RunCommand(kCmdShowDocument);
                return true;
            case Qt::Key_Delete:
                RunCommand(kCmdDeleteJobs);
                return true;
            default:
                break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// The toolbar goes at the top and the status bar at the bottom. The job list fills the right side,
// and the detail list sits under the thumbnail column; both end kMargin above the status bar. The
// std::max(0, …) calls keep heights and widths from going negative in a very small window.
// FitColumns follows because the list's viewport width has changed.
void FaxAdminWindow::PlaceChildren() {
    const int w = width();
    const int h = height();
    const int bar = toolbar_->sizeHint().height();
    toolbar_->setGeometry(0, 0, w, bar);
    const int statusHeight = status_->sizeHint().height();
    status_->setGeometry(0, h - statusHeight, w, statusHeight);
    const int bottom = h - statusHeight - kMargin;
    const int listLeft = kMargin + kThumbWidth + kMargin;
    jobs_->setGeometry(listLeft, bar + kListTopGap, std::max(0, w - kMargin - listLeft),
                       std::max(0, bottom - bar - kListTopGap));
    details_->setGeometry(kMargin, bar + kDetailTopGap, kThumbWidth,
                          std::max(0, bottom - bar - kDetailTopGap));
    FitColumns();
    update();
}

void FaxAdminWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    PlaceChildren();
    // Only while the window is visible, so sizing before it is first shown stores nothing.
    if (isVisible()) placementTimer_.start();
}

void FaxAdminWindow::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    if (isVisible()) placementTimer_.start();
}

void FaxAdminWindow::closeEvent(QCloseEvent* event) {
    // A placement still waiting on the timer is written at once, so a move made just before
    // closing is not lost.
    if (placementTimer_.isActive()) {
        placementTimer_.stop();
        SaveWindowPlacement(this, kFaxAdminPlacement);
    }
    QWidget::closeEvent(event);
}

void FaxAdminWindow::mousePressEvent(QMouseEvent* event) {
    // The window can be dragged by any place that is not a control.
    if (event->button() == Qt::LeftButton && windowHandle() && windowHandle()->startSystemMove())
        return;
    QWidget::mousePressEvent(event);
}

void FaxAdminWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const int x = kMargin;
    const int y = toolbar_->sizeHint().height() + kThumbTopGap;
    // A sheet lying on the window: a soft shadow at its right and bottom, a thin outline.
    const QRect sheet(x, y, kThumbWidth, kThumbHeight);
    p.setPen(Qt::NoPen);
    // Three rectangles are offset by 3, 2 and 1 px, with alpha 22, 44 and 66. The darkest lies
    // nearest the sheet and is drawn last. The white fill then covers their overlap with the sheet
    // itself.
    for (int i = 3; i >= 1; --i) {
        p.setBrush(QColor(0, 0, 0, 22 * (4 - i)));
        p.drawRect(sheet.translated(i, i));
    }
    p.fillRect(sheet, Qt::white);
    if (!thumbImage_.isNull()) {
        // The size is in logical pixels: the image carries the device pixel ratio set in
        // LoadThumbnail.
        const QSizeF size = thumbImage_.deviceIndependentSize();
        // Narrower or lower than the area: centred in it; larger: its top left part.
        const qreal left = x + std::max<qreal>(0, (kThumbWidth - size.width()) / 2);
        const qreal top = y + std::max<qreal>(0, (kThumbHeight - size.height()) / 2);
        p.save();
        p.setClipRect(sheet);
        p.drawImage(QPointF(left, top), thumbImage_);
        p.restore();
    }
    p.setPen(QColor(128, 128, 128));
    p.setBrush(Qt::NoBrush);
    p.drawRect(sheet.adjusted(-1, -1, 0, 0));
}

// ---- Rows
// -----------------------------------------------------------------------------------------

void FaxAdminWindow::Refresh() {
    // The selection is remembered by job file before the rows are rewritten, so the same jobs stay
    // selected when their positions change.
    std::vector<std::string> selected = SelectedJobFiles();
    std::vector<SpoolJob> jobs;
    if (env_.list) {
        const size_t count = env_.list->Count();
        for (size_t i = 0; i < count; ++i) {
            SpoolJob job;
            // A job whose Get fails is skipped, so row i is the i-th job that was read, not list
            // index i.
            if (env_.list->Get(i, job)) jobs.push_back(std::move(job));
        }
    }
    refreshing_ = true;
    JobCounts counts;
    for (size_t i = 0; i < jobs.size(); ++i) {
        const SpoolJob& job = jobs[i];
        counts.Add(job);
        // Rows are reused by position. Only texts that differ are set, which avoids needless
        // changes to items that did not change.
        QTreeWidgetItem* item = jobs_->topLevelItem(static_cast<int>(i));
        if (item == nullptr) item = new QTreeWidgetItem(jobs_);
        const auto texts = JobRowTexts(job);
        for (int c = 0; c < kJobColumnCount; ++c)
            if (item->text(c) != Q(texts[c])) item->setText(c, Q(texts[c]));
        const int icon = ClassifyJob(job).icon;
        // Qt::UserRole + 1 holds icon + 1, so an item without that data (which reads as 0) is
        // known to have no icon yet. Icon 0 is stored as 1.
        if (item->data(kColumnIcon, Qt::UserRole + 1).toInt() != icon + 1) {
            item->setIcon(kColumnIcon, JobStateIcon(icon));
            item->setData(kColumnIcon, Qt::UserRole + 1, icon + 1);
        }
        // The job file in Qt::UserRole is what SelectedJobFiles reads and what the selection is
        // restored by.
        item->setData(kColumnIcon, Qt::UserRole, Q(job.jobFile));
        item->setToolTip(kColumnName, Q(job.name));
        item->setToolTip(kColumnDocument, Q(job.dcnm));
        item->setTextAlignment(kColumnPages, Qt::AlignRight | Qt::AlignVCenter);
        item->setTextAlignment(kColumnAttempts, Qt::AlignRight | Qt::AlignVCenter);
        const bool wanted =
            std::find(selected.begin(), selected.end(), job.jobFile) != selected.end();
        if (item->isSelected() != wanted) item->setSelected(wanted);
    }
    // Rows beyond the new job count are removed from the end.
    while (jobs_->topLevelItemCount() > static_cast<int>(jobs.size()))
        delete jobs_->takeTopLevelItem(jobs_->topLevelItemCount() - 1);
    // rows_ now matches the tree rows one to one; SelectedJobs depends on that.
    rows_ = std::move(jobs);
    refreshing_ = false;
    FitColumns();
    const QString line = Q(StatusBarText(counts));
    if (status_->currentMessage() != line) status_->showMessage(line);
    // One call recomputes currentFile_, the toolbar, the details and the thumbnail for the
    // restored selection.
    OnSelectionChanged();
}

// Each column is as wide as the widest of its header and cells, plus air. The icon column keeps
// its fixed width.
void FaxAdminWindow::FitColumns() {
    const QFontMetrics fm(jobs_->font());
    const QFontMetrics headerFm(jobs_->header()->font());
    // The list's own cell margins come on top of the text.
    const int air =
        kColumnAir + 2 * jobs_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, jobs_);
    auto widest = [&](int c) {
        int w = headerFm.horizontalAdvance(QString::fromUtf8(JobColumnHeader(c)));
        for (int r = 0; r < jobs_->topLevelItemCount(); ++r)
            w = std::max(w, fm.horizontalAdvance(jobs_->topLevelItem(r)->text(c)));
        return w + air;
    };
    int widths[kJobColumnCount] = {kIconColumnWidth};
    int used = 0;
    for (int c = kColumnIcon + 1; c < kJobColumnCount; ++c) widths[c] = widest(c);
    for (int w : widths) used += w;
    // Too wide for the list: a long document title gives way first, down to its header, then a
    // long name, down to a width that still reads (each is whole in its tooltip); only then does
    // the list scroll sideways.
    const int room = jobs_->viewport()->width();
    // The Document column may shrink down to its header width plus air, and the Name column down
    // to the width of twelve "M"s in the header font.
    const std::pair<int, int> yielding[] = {
        {kColumnDocument,
         headerFm.horizontalAdvance(QString::fromUtf8(JobColumnHeader(kColumnDocument))) + air},
        {kColumnName, headerFm.horizontalAdvance(QString(12, 'M'))}};
    for (const auto& [c, least] : yielding) {
        // For example, with used 900, room 700, Document 300 wide and its floor 80, the give is
        // min(200, 220) = 200. Document becomes 100 wide, used becomes 700, and Name is left as it
        // is.
        if (used <= room) break;
        // Taking the smaller of the two means a column already narrower than its floor is never
        // widened.
        const int floor = std::min(widths[c], least);
        const int give = std::min(used - room, widths[c] - floor);
        widths[c] -= give;
        used -= give;
    }
    // The state text takes the rest, and never less than its text.
    widths[kColumnState] += std::max(0, room - used);
    for (int c = 0; c < kJobColumnCount; ++c) jobs_->setColumnWidth(c, widths[c]);
}

std::vector<std::string> FaxAdminWindow::SelectedJobFiles() const {
    std::vector<std::string> files;
    // This follows the order of selectedItems, which need not be row order.
    for (QTreeWidgetItem* item : jobs_->selectedItems())
        files.push_back(item->data(kColumnIcon, Qt::UserRole).toString().toStdString());
    return files;
}

std::vector<SpoolJob> FaxAdminWindow::SelectedJobs() const {
    std::vector<SpoolJob> jobs;
    // This is in row order. The loop is bounded by both counts in case the tree and rows_ differ
    // in length.
    for (int r = 0; r < jobs_->topLevelItemCount() && r < static_cast<int>(rows_.size()); ++r)
        if (jobs_->topLevelItem(r)->isSelected()) jobs.push_back(rows_[static_cast<size_t>(r)]);
    return jobs;
}

// Reads the live list rather than rows_, so a command acts on the job as it stands now. When
// nothing matches, `out` still holds the last job read.
bool FaxAdminWindow::FindJob(const std::string& jobFile, SpoolJob& out) const {
    if (!env_.list) return false;
    const size_t count = env_.list->Count();
    for (size_t i = 0; i < count; ++i)
        if (env_.list->Get(i, out) && out.jobFile == jobFile) return true;
    return false;
}

void FaxAdminWindow::OnSelectionChanged() {
    std::vector<SpoolJob> selected = SelectedJobs();
    // currentFile_ is empty unless exactly one row is selected.
    currentFile_ = selected.size() == 1 ? selected[0].jobFile : std::string();
    UpdateToolbar();
    ShowCurrentJob();
}

void FaxAdminWindow::UpdateToolbar() {
    const ToolbarState t = ToolbarFor(SelectedJobs(), !currentFile_.empty());
    auto set = [this](int command, bool on) {
        // An action is only touched when its state actually changes.
        if (QAction* a = actions_[command]; a && a->isEnabled() != on) a->setEnabled(on);
    };
    set(kCmdShowDocument, t.show);
    set(kCmdSaveDocument, t.save);
    set(kCmdMailDocument, t.mail && static_cast<bool>(env_.mailDocument));
    set(kCmdResendJob, t.resend && static_cast<bool>(env_.askDestination));
    set(kCmdCancelJobs, t.cancel);
    set(kCmdDeleteJobs, t.remove);
    set(kCmdAdminSettings, t.settings);
}

void FaxAdminWindow::ShowCurrentJob() {
    const SpoolJob* job = nullptr;
    // The job is found in rows_, the data last shown, not in the live list.
    for (const SpoolJob& j : rows_)
        if (!currentFile_.empty() && j.jobFile == currentFile_) job = &j;
    details_->clear();
    if (job) {
        // A job file name that is not a plain file name gets no image path. Its size then reads
        // "---", and LoadThumbnail leaves the sheet blank.
        const std::string image =
            env_.list && kd::spool::IsPlainFileName(job->file) ? env_.list->PathOf(job->file) : "";
        const auto rows =
            JobDetailRows(*job, ReadDetailSettings(), image.empty() ? -1 : ImageSize(image));
        for (const auto& [caption, value] : rows) {
            auto* item = new QTreeWidgetItem(details_, {Q(caption), Q(value)});
            item->setToolTip(1, Q(value));
        }
        details_->resizeColumnToContents(0);
        details_->setColumnWidth(0, details_->columnWidth(0) + kColumnAir);
    }
    LoadThumbnail(job);
}

// Decoded pictures are cached by path. An entry is decoded again when the file's modification
// time, its size or the screen ratio changes, or when its image is null, so a failed read is
// retried each time the job is selected. A null job, or a file that stat cannot find, clears the
// sheet.
void FaxAdminWindow::LoadThumbnail(const SpoolJob* job) {
    QImage picture;
    if (job && env_.list && kd::spool::IsPlainFileName(job->file)) {
        const std::string path = env_.list->PathOf(job->file);
        struct stat st {};
        const qreal ratio = devicePixelRatioF();
        if (stat(path.c_str(), &st) == 0) {
            const int64_t mtime =
                static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            CachedPicture& cached = pictures_[path];
            if (cached.image.isNull() || cached.mtimeNs != mtime ||
                cached.size != static_cast<int64_t>(st.st_size) || cached.ratio != ratio) {
                // Drawn at the screen's own resolution, so a scaled desktop shows it sharp.
                kd::faxdoc::ScaledPage page;
                // The target size is in device pixels. With ratio 1.5, the thumbnail area is
                // requested at 1.5 times its logical width and height.
                const int code = kd::faxdoc::ReadFirstPageScaled(
                    path.c_str(), static_cast<int>(kThumbWidth * ratio),
                    static_cast<int>(kThumbHeight * ratio), &page);
                // The entry is reset before the result is checked, so a failed read leaves a null
                // image under the new file stamp.
                cached = {mtime, static_cast<int64_t>(st.st_size), ratio, QImage()};
                if (code == 0) {
                    // The buffer is read as ARGB32 rows of width * 4 bytes. copy() gives the
                    // cached image its own pixels, because `wrapped` points into page.pixels,
                    // which ends with this scope.
                    QImage wrapped(reinterpret_cast<const uchar*>(page.pixels.data()), page.width,
                                   page.height, page.width * 4, QImage::Format_ARGB32);
                    cached.image = wrapped.copy();
                    // With its ratio set, the image paints at its logical size in paintEvent.
                    cached.image.setDevicePixelRatio(ratio);
                } else {
                    LogPrintf("error: reading TIFF file <%s>: %d", path.c_str(), code);
                }
            }
            picture = cached.image;
        }
    }
    thumbImage_ = picture;
    update();
}

QString FaxAdminWindow::statusText() const {
    return status_->currentMessage();
}

// Returns nullptr for a command that has no action; CommandEnabled is then false.
QAction* FaxAdminWindow::commandAction(int command) const {
    auto it = actions_.find(command);
    return it == actions_.end() ? nullptr : it->second;
}

bool FaxAdminWindow::CommandEnabled(int command) const {
    QAction* a = commandAction(command);
    return a && a->isEnabled();
}

void FaxAdminWindow::BringToFront() {
    BringWindowToFront(this);
}

// ---- Commands
// ------------------------------------------------------------------------------------

void FaxAdminWindow::RunCommand(int command) {
    // The guard makes double-click, keyboard and toolbar paths all obey the same enabled state.
    if (!CommandEnabled(command)) return;
    switch (command) {
        case kCmdShowDocument:
            ShowDocument();
            break;
        case kCmdSaveDocument:
            SaveDocument();
            break;
        case kCmdMailDocument:
            MailDocument();
            break;
        case kCmdResendJob:
            ResendJob();
            break;
        case kCmdCancelJobs:
            ActOnSelection(true);
            break;
        case kCmdDeleteJobs:
            ActOnSelection(false);
            break;
        case kCmdAdminSettings:
            OpenSettings();
            break;
        default:
            break;
    }
}

void FaxAdminWindow::ShowDocument() {
    SpoolJob job;
    // FindJob succeeds only when env_.list is set, so the dereference below follows from it.
    if (!FindJob(currentFile_, job) || !kd::spool::IsPlainFileName(job.file)) return;
    const std::string path = env_.list->PathOf(job.file);
    // A missing openFile callback counts as a failure and shows the same error.
    if (!env_.openFile || !env_.openFile(path)) {
        LogPrintf("error: can't open fax document %s", path.c_str());
        ShowMessageBox(this, "Das Faxdokument konnte nicht geöffnet werden.", kErrorTitle,
                       BoxOk | BoxIconError);
    }
}

void FaxAdminWindow::SaveDocument() {
    SpoolJob job;
    if (!FindJob(currentFile_, job)) return;
    SaveFaxDocument(this, *env_.list, job);
}

void FaxAdminWindow::MailDocument() {
    SpoolJob job;
    if (!FindJob(currentFile_, job) || !env_.mailDocument) return;
    env_.mailDocument(this, job, job.mail, job.name);
}

void FaxAdminWindow::ResendJob() {
    std::vector<std::string> selected = SelectedJobFiles();
    SpoolJob job;
    if (selected.size() != 1 || !FindJob(selected[0], job) || !env_.askDestination) return;
    // The old number is kept because the dialog edits job.nmbr in place; ResendAsCopy compares the
    // two.
    const std::string numberBefore = job.nmbr;
    // A cleared SEND puts the dialog's sending time at "at once".
    job.send = 0;
    // If the dialog is cancelled, nothing is restarted and the list is not refreshed.
    if (!env_.askDestination(this, job)) return;
    const bool asCopy = ResendAsCopy(numberBefore, job.nmbr, AsynchronousModeSet());
    if (!kd::spool::RestartFaxJob(*env_.list, job, asCopy))
        ShowMessageBox(this, "Das Faxdokument konnte nicht erneut versendet werden.", kErrorTitle,
                       BoxOk | BoxIconError);
    // The list is refreshed even when the restart failed.
    Refresh();
}

void FaxAdminWindow::ActOnSelection(bool cancel) {
    std::vector<std::string> files = SelectedJobFiles();
    // Last to first, as the rows are removed.
    std::reverse(files.begin(), files.end());
    env_.list->Hold(false);
    // Each file is looked up again, so a job that has gone meanwhile is skipped. Cancel acts only
    // on open jobs and delete only on closed ones; the others in the selection are passed over
    // without a message.
    for (const std::string& file : files) {
        SpoolJob job;
        if (!FindJob(file, job)) continue;
        if (cancel && JobIsOpen(job))
            kd::spool::CancelFaxJob(*env_.list, job);
        else if (!cancel && !JobIsOpen(job))
            kd::spool::DeleteFaxJob(*env_.list, job);
    }
    env_.list->Hold(true);
    Refresh();
}

void FaxAdminWindow::OpenSettings() {
    // When the callback is missing or returns false, the not-running message is shown.
    if (env_.openSettings && env_.openSettings()) return;
    ShowMessageBox(this, kNotRunningText, kErrorTitle, BoxOk | BoxIconError);
}

}  // namespace kd::ui
