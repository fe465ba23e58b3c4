/*
 * Runs the contacts window: a searchable list of contacts beside a panel with a card for the
 * selected contact, whose numbers and addresses can be chosen. Choosing a row fills the pending
 * pick, or copies the value to the clipboard, and then closes the window. Loading runs on a
 * detached thread that may rebuild the contacts, then reads the list and posts each step back to
 * the GUI thread through a shared QPointer, so a window that has been destroyed receives nothing.
 * The selected entry index selected_ is the shared state: searches, list clicks and loads all pass
 * through Select or OnListSelection, and RefreshCard rebuilds the card from that index. A
 * one-second timer keeps the status on the update time unless a message is showing.
 */
#include "contacts/ui/contacts_window.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QWindow>

#include <atomic>
#include <memory>
#include <thread>

#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "contacts/core/contacts_ui.h"
#include "contacts/core/database.h"
#include "contacts/core/item_types.h"
#include "contacts/core/rebuild.h"
#include "contacts/core/status_text.h"
#include "contacts/ui/contacts_icons.h"
#include "contacts/ui/fonts.h"
#include "contacts/ui/window_ids.h"
#include "contacts/ui/windows.h"
#include "contacts/ui/windows_internal.h"
#include "toolkit/controls.h"
#include "toolkit/font.h"
#include "toolkit/placement.h"

namespace kd::contacts::ui {

namespace {

// Counts load threads that have been started and have not finished; RunningContactLoads reads it,
// and the worker decrements it after its last post.
std::atomic<int> gRunningLoads{0};

constexpr int kCardLeft = 16;
// Equal to the first card line's top; RefreshCard places the numbers table below this point,
// lowered by the height of the lines shown.
constexpr int kCardTop = 109;
constexpr int kCardWidth = 240;
constexpr int kCardRowHeight = 20;
// The card lines: where each sits and how it is written.
struct CardLineShape {
    int left, top, height, pixelSize;
    bool bold;
};
// The lines stack without gaps: the first spans 109 to 129, the second 129 to 145 and the third
// starts at 145, so together they are 52 pixels high.
constexpr CardLineShape kCardLines[3] = {
    {16, 109, 20, 16, true}, {18, 129, 16, 13, true}, {18, 145, 16, 13, false}};
// Windows colour values are 0x00BBGGRR.
const QColor kBandLineColour(0xD5, 0xDF, 0xE5);
const QColor kCardTextColour(0x00, 0x00, 0x20);

// Hands `fn` to the GUI thread; it runs there only while the window still exists.
void PostToWindow(const std::shared_ptr<QPointer<ContactsWindow>>& window,
                  std::function<void(ContactsWindow*)> fn) {
    // Without an application object there is no event loop to post to, so the call is dropped.
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;
    QMetaObject::invokeMethod(
        app,
        [window, fn = std::move(fn)] {
            // The QPointer turns null once the window is destroyed, so the closure is skipped
            // instead of running on a deleted widget.
            if (ContactsWindow* w = window->data()) fn(w);
        },
        Qt::QueuedConnection);
}

}  // namespace

int RunningContactLoads() {
    return gRunningLoads.load();
}

ContactsWindow::ContactsWindow(ContactPick* pick, std::function<void()> onClosed)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      pick_(pick),
      onClosed_(std::move(onClosed)) {
    setObjectName(QString::fromLatin1(kContactsWindowName));
    setWindowTitle(QString::fromUtf8(kContactsWindowTitle));
    setWindowIcon(ContactsIcon(kPictureWindow));
    setFont(ContactsFont(12, false));
    banner_ = ContactsPixmap(kPictureWindow, 48);
    setMinimumSize(560, 360);
    resize(kContactsClientWidth, kContactsClientHeight);
    // Must come first, because RefreshCard and ShowUpdateTime write into the card widgets and the
    // status label that it creates.
    CreateControls();
    RefreshCard();
    ShowUpdateTime();
    // The saved placement is applied after the default resize, so a stored size can override that
    // default.
    kd::ui::RestoreWindowPlacement(this, kSettingWindowData, false);
    timer_.setInterval(1000);
    // Each second the update-time status is rewritten so it follows the clock; a status message
    // from a load or a search is left in place.
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (!statusIsMessage_) ShowUpdateTime();
    });
    timer_.start();
}

ContactsWindow::~ContactsWindow() = default;

void ContactsWindow::CreateControls() {
    // All buttons share y 69 and a size of 94 by 22 pixels; only x differs, 272 and 372 here.
    auto makeButton = [this](int id, const char* text, int picture, int x) {
        auto* b = new QPushButton(ContactsIcon(picture), QString::fromUtf8(text), this);
        b->setGeometry(x, 69, 94, 22);
        b->setFont(kd::ui::DialogFont());
        kd::ui::SetControlId(b, id);
        return b;
    };
    settings_ = makeButton(kSettingsButtonId, " Einstellungen", kPictureSettings, 272);
    refresh_ = makeButton(kRefreshId, " Aktualisieren", kPictureRefresh, 372);
    connect(settings_, &QPushButton::clicked, this, [this] { OnSettings(); });
    connect(refresh_, &QPushButton::clicked, this, [this] { OnRefresh(); });
    status_ = kd::ui::CreateLabel(this, kStatusId, "<", 472 / 12.0, 69 / 12.0, 20, 1.8);

    search_ = new QLineEdit(this);
    kd::ui::SetControlId(search_, kSearchId);
    search_->setMaxLength(kSearchMaxChars);
    search_->setPlaceholderText(QString::fromUtf8(kSearchHint));
    search_->setFont(kd::ui::DialogFont());
    // Every change of the text, including changes made from code, filters the list again through
    // OnSearch.
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& t) { OnSearch(t); });

    list_ = new ContactListView(this);
    kd::ui::SetControlId(list_, kListId);
    list_->setModel(&model_);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setShowGrid(false);
    list_->setWordWrap(false);
    list_->setTabKeyNavigation(false);
    list_->verticalHeader()->hide();
    list_->verticalHeader()->setDefaultSectionSize(18);
    QHeaderView* header = list_->horizontalHeader();
    header->setSectionsClickable(false);
    header->setHighlightSections(false);
    // A minimum of zero lets FitColumns collapse an unused column entirely, while the last column
    // takes whatever width is left.
    header->setMinimumSectionSize(0);
    header->setStretchLastSection(true);
    header->setFont(ContactsFont(12, true));
    // Key presses on the list reach eventFilter first, so typing while the list has focus goes
    // into the search field.
    list_->installEventFilter(this);
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { OnListSelection(); });

    // The three card lines start hidden; RefreshCard fills and shows only as many as the card has.
    for (int i = 0; i < 3; ++i) {
        auto* line = new QLabel(this);
        kd::ui::SetControlId(line, kCardLineId + i);
        const CardLineShape& s = kCardLines[i];
        line->setGeometry(s.left, s.top, kCardWidth, s.height);
        line->setFont(ContactsFont(s.pixelSize, s.bold));
        line->setTextInteractionFlags(Qt::TextSelectableByMouse);
        line->setAutoFillBackground(true);
        QPalette pal = line->palette();
        pal.setColor(QPalette::Window, Qt::white);
        pal.setColor(QPalette::WindowText, Qt::black);
        line->setPalette(pal);
        line->hide();
        lines_[i] = line;
    }

    cardList_ = new QTableWidget(0, 2, this);
    kd::ui::SetControlId(cardList_, kCardListId);
    cardList_->horizontalHeader()->hide();
    cardList_->verticalHeader()->hide();
    cardList_->verticalHeader()->setDefaultSectionSize(kCardRowHeight);
    cardList_->setColumnWidth(0, 20);
    cardList_->horizontalHeader()->setStretchLastSection(true);
    cardList_->setShowGrid(false);
    cardList_->setFrameShape(QFrame::NoFrame);
    cardList_->setSelectionMode(QAbstractItemView::SingleSelection);
    cardList_->setSelectionBehavior(QAbstractItemView::SelectRows);
    cardList_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    cardList_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    cardList_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    cardList_->setIconSize(QSize(16, 16));
    cardList_->setMouseTracking(true);  // the row under the mouse shows as hot
    cardList_->setFont(ContactsFont(12, false));
    QPalette pal = cardList_->palette();
    pal.setColor(QPalette::Base, Qt::white);
    pal.setColor(QPalette::Text, kCardTextColour);
    cardList_->setPalette(pal);
    cardList_->setCursor(Qt::PointingHandCursor);
    // A click on either cell of a row picks that row's value.
    connect(cardList_, &QTableWidget::cellClicked, this, [this](int row, int) { Choose(row); });
    // The keyboard picks as the mouse does.
    connect(cardList_, &QTableWidget::cellActivated, this, [this](int row, int) { Choose(row); });
    // Hidden until a card with rows is shown; RefreshCard sets its visibility from its height.
    cardList_->hide();

    setTabOrder(search_, list_);
    setTabOrder(list_, cardList_);
}

// ---- Loading ------------------------------------------------------------------------------------

void ContactsWindow::StartLoad(uint32_t rebuildFlags, bool owned) {
    // A second load while one runs is ignored; loading_ is cleared by LoadFinished or by the
    // failure path below, and the refresh button stays disabled until then.
    if (loading_) return;
    loading_ = true;
    refresh_->setEnabled(false);
    // The worker reaches the window only through this shared QPointer, never through a raw
    // pointer.
    auto self = std::make_shared<QPointer<ContactsWindow>>(this);
    // The value from OpenContactsWindowOwner goes to RebuildContacts only for an owned load;
    // otherwise RebuildContacts gets nullptr.
    void* owner = owned ? OpenContactsWindowOwner() : nullptr;
    // Raised before the thread exists, so the count never misses a live load; it is lowered again
    // if the thread cannot start.
    ++gRunningLoads;
    // The model is built on the load's own thread and handed over whole, so the window never
    // reads a list that is being filled; a window that has closed meanwhile gets nothing.
    auto work = [self, rebuildFlags, owner] {
        try {
            // A zero rebuildFlags skips the rebuild and its status message and only reads the list
            // again.
            if (rebuildFlags != 0) {
                PostToWindow(self, [](ContactsWindow* w) { w->SetStatusMessage(kStatusUpdating); });
                RebuildContacts(owner, rebuildFlags);
            }
            PostToWindow(self, [](ContactsWindow* w) {
                w->SetStatusMessage(kStatusReading);
                // Clears the selection before the list is replaced, which also empties the card
                // while reading.
                w->Select(-1);
            });
            // Held in a shared_ptr because the closure must be copyable to fit std::function; the
            // vector is moved out of it once, on the GUI thread.
            auto entries = std::make_shared<std::vector<ContactListEntry>>(LoadContactList());
            PostToWindow(self, [entries](ContactsWindow* w) {
                w->SetEntries(std::move(*entries));
                w->LoadFinished();
            });
        } catch (...) {
            LogPrintf("contacts window: loading the list failed");
            PostToWindow(self, [](ContactsWindow* w) { w->LoadFinished(); });
        }
        --gRunningLoads;
    };
    try {
        // Detached, so nothing waits for the thread; if the window goes away meanwhile, its posts
        // just do nothing.
        std::thread(work).detach();
    } catch (...) {
        LogPrintf("contacts window: the loader thread cannot start");
        --gRunningLoads;
        loading_ = false;
        refresh_->setEnabled(true);
    }
}

// Runs on the GUI thread at the end of every load, whether it succeeded or failed.
void ContactsWindow::LoadFinished() {
    loading_ = false;
    refresh_->setEnabled(true);
    // The status goes back to the update time unless a search is showing its count.
    if (search_->text().isEmpty()) ShowUpdateTime();
}

void ContactsWindow::SetEntries(std::vector<ContactListEntry> entries) {
    // Indexes into the old entries mean nothing in the new list, so the selection is dropped
    // before the swap; the current search text is then applied to the new entries.
    selected_ = -1;
    model_.SetEntries(std::move(entries));
    FitColumns();
    OnSearch(search_->text());
    RefreshCard();
}

// Sizes the first three columns to their widest text or title plus 14 pixels, e.g. a 120-pixel
// widest name under a 40-pixel title gives 134.
void ContactsWindow::FitColumns() {
    QFontMetrics fm(list_->font());
    QFontMetrics headerFm(list_->horizontalHeader()->font());
    const auto& entries = model_.entries();
    for (int column = 0; column < 3; ++column) {
        int widest = 0;
        bool any = false;
        for (const ContactListEntry& e : entries) {
            const std::string& text = column == 0   ? e.displayName
                                      : column == 1 ? e.company
                                                    : e.department;
            if (text.empty()) continue;
            any = true;
            widest = std::max(widest, fm.horizontalAdvance(QString::fromStdString(text)));
        }
        int title = headerFm.horizontalAdvance(
            model_.headerData(column, Qt::Horizontal, Qt::DisplayRole).toString());
        // A column nobody fills gives its room to the others; an empty list keeps its titles.
        bool shown = any || entries.empty();
        list_->horizontalHeader()->resizeSection(column, shown ? std::max(widest, title) + 14 : 0);
    }
}

// ---- Search and selection -----------------------------------------------------------------------

void ContactsWindow::OnSearch(const QString& text) {
    // Leading spaces are never kept: with two of them the field is rewritten twice, and the filter
    // runs only once, on the remaining text.
    if (text.startsWith(QLatin1Char(' '))) {
        // Putting the rest back comes here again with it.
        search_->setText(text.mid(1));
        return;
    }
    std::string needle = text.toStdString();
    std::vector<size_t> shown = FilterContactList(model_.entries(), needle);
    size_t count = shown.size();
    // True when the filter drops at least one entry, e.g. 3 of 50 matching.
    bool hidden = count < model_.entries().size();
    model_.SetShown(std::move(shown));
    if (needle.empty()) {
        ShowUpdateTime();
    } else {
        SetStatusMessage(FoundContactsStatus(count));
    }
    // The selection follows the contact, not the row; it goes when the filter hides rows, and a
    // single match is selected at once.
    int entry = hidden ? -1 : selected_;
    // Example: with 50 entries and a filter that matches one, that match is selected even though
    // rows were hidden; with three matches nothing is selected.
    if (count == 1) entry = model_.EntryOfRow(0);
    Select(entry);
}

void ContactsWindow::Select(int entry) {
    // Keeps OnListSelection from reacting to the selection changes made here, so selected_ and the
    // card are updated once, below.
    updatingSelection_ = true;
    int row = model_.RowOfEntry(entry);
    // An entry that is not shown, including -1, clears the selection and is stored as -1.
    if (row < 0) {
        list_->clearSelection();
        entry = -1;
    } else {
        list_->selectRow(row);
        list_->scrollTo(model_.index(row, 0));
    }
    updatingSelection_ = false;
    // The card is rebuilt only when the selected entry actually changes.
    if (entry != selected_) {
        selected_ = entry;
        RefreshCard();
    }
}

void ContactsWindow::OnListSelection() {
    // Changes made by Select are already handled there.
    if (updatingSelection_) return;
    QModelIndexList rows = list_->selectionModel()->selectedRows();
    // Single selection means at most one row; with nothing selected the entry is -1.
    int entry = rows.isEmpty() ? -1 : model_.EntryOfRow(rows.first().row());
    if (entry != selected_) {
        selected_ = entry;
        RefreshCard();
    }
}

// ---- The card -----------------------------------------------------------------------------------

void ContactsWindow::RefreshCard() {
    // Everything is cleared first, so a missing or out-of-range selection leaves an empty card and
    // hides the table.
    for (QLabel* line : lines_) {
        line->clear();
        line->hide();
    }
    cardList_->setRowCount(0);
    card_ = ContactCard();
    cardTextHeight_ = 0;
    if (selected_ >= 0 && selected_ < static_cast<int>(model_.entries().size())) {
        ContactRecord record;
        ReadContactItems(model_.entries()[static_cast<size_t>(selected_)].ref, record);
        card_ = MakeContactCard(record);
        // At most three lines are shown, even when the card has more; e.g. two lines give 20 + 16
        // = 36 pixels, and then 44 with the 8-pixel gap.
        for (size_t i = 0; i < card_.lines.size() && i < 3; ++i) {
            lines_[i]->setText(QString::fromStdString(card_.lines[i]));
            lines_[i]->show();
            cardTextHeight_ += kCardLines[i].height;
        }
        if (cardTextHeight_ > 0) cardTextHeight_ += 8;
        cardList_->setRowCount(static_cast<int>(card_.rows.size()));
        for (size_t i = 0; i < card_.rows.size(); ++i) {
            const CardRow& r = card_.rows[i];
            auto* icon = new QTableWidgetItem(ContactsIcon(r.icon), QString());
            // The row's type is kept in the icon cell under UserRole.
            icon->setData(Qt::UserRole, r.type);
            cardList_->setItem(static_cast<int>(i), 0, icon);
            cardList_->setItem(static_cast<int>(i), 1,
                               new QTableWidgetItem(QString::fromStdString(r.value)));
        }
    }
    int height = 0;
    // The table is sized exactly to its rows because its scroll bars are off; e.g. three rows of
    // 20 pixels give 60, and with no rows it is hidden.
    for (int row = 0; row < cardList_->rowCount(); ++row) height += cardList_->rowHeight(row);
    cardList_->setGeometry(kCardLeft, kCardTop + cardTextHeight_, kCardWidth, height);
    cardList_->setVisible(height > 0);
    // Repaints only the panel below the band, where paintEvent draws the white sheet whose size
    // has just changed.
    update(0, kBandHeight, kPanelWidth, this->height() - kBandHeight);
}

void ContactsWindow::Choose(int row) {
    // Rows outside the current card are ignored.
    if (row < 0 || row >= static_cast<int>(card_.rows.size())) return;
    const CardRow& chosen = card_.rows[static_cast<size_t>(row)];
    // With a pick, the first card line (or an empty name when there is none), the value and the
    // type go to FillContactPick; without one, only the value reaches the clipboard. In both cases
    // the window then closes.
    if (pick_ != nullptr) {
        FillContactPick(pick_, card_.lines.empty() ? std::string_view() : card_.lines.front(),
                        chosen.value, chosen.type);
    } else {
        QGuiApplication::clipboard()->setText(QString::fromStdString(chosen.value));
    }
    close();
}

// ---- Buttons and status -------------------------------------------------------------------------

void ContactsWindow::OnRefresh() {
    // An owned load that rebuilds the contacts before reading them.
    StartLoad(kRebuildShowMessages | kRebuildReadFully, true);
}

void ContactsWindow::OnSettings() {
    ShowContactsConfig(this);
    // After the settings dialog call returns, this window is raised and activated again.
    raise();
    activateWindow();
}

void ContactsWindow::SetStatusMessage(const std::string& text) {
    // While this flag is set, the timer leaves the status alone; ShowUpdateTime clears it.
    statusIsMessage_ = true;
    SetStatusText(text);
}

void ContactsWindow::ShowUpdateTime() {
    statusIsMessage_ = false;
    // Built from the stored last-update number and the current time.
    SetStatusText(UpdateTimeStatus(RegGetNumber(kSettingLastUpdate), ContactsNow()));
}

void ContactsWindow::SetStatusText(const std::string& text) {
    kd::ui::SetTextIfChanged(status_, QString::fromStdString(text));
}

// ---- Events -------------------------------------------------------------------------------------

bool ContactsWindow::ForwardToSearch(QKeyEvent* key) {
    QString text = key->text();
    // Only printable text without Control, Alt or Meta is forwarded, so navigation keys and
    // shortcuts keep working where they were pressed.
    if (text.isEmpty() || !text.front().isPrint()) return false;
    if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
    search_->setFocus(Qt::ShortcutFocusReason);
    // The field gets focus first; then a new key event with the same key, modifiers and text is
    // delivered to it synchronously.
    QKeyEvent copy(QEvent::KeyPress, key->key(), key->modifiers(), text);
    QCoreApplication::sendEvent(search_, &copy);
    return true;
}

bool ContactsWindow::eventFilter(QObject* watched, QEvent* event) {
    // Only key presses on the list are intercepted, and a forwarded key is consumed so the list
    // does not also act on it.
    if (watched == list_ && event->type() == QEvent::KeyPress &&
        ForwardToSearch(static_cast<QKeyEvent*>(event)))
        return true;
    return QWidget::eventFilter(watched, event);
}

void ContactsWindow::keyPressEvent(QKeyEvent* event) {
    // Escape closes the window from anywhere, before any forwarding to the search field.
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    if (!ForwardToSearch(event)) QWidget::keyPressEvent(event);
}

void ContactsWindow::mousePressEvent(QMouseEvent* event) {
    // The window's own surface moves it, as its caption does.
    if (event->button() == Qt::LeftButton && windowHandle() != nullptr &&
        windowHandle()->startSystemMove())
        return;
    QWidget::mousePressEvent(event);
}

void ContactsWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The title starts at x 72, to the right of the banner drawn at x 12, and is centred
    // vertically above the band line.
    p.fillRect(0, 0, width(), kBandHeight, Qt::white);
    p.drawPixmap(12, 8, banner_);
    QFont title = ContactsFont(20, true);
    p.setFont(title);
    p.setPen(QColor(0x1d, 0x3f, 0x6e));
    p.drawText(QRect(72, 0, width() - 84, kBandLineY), Qt::AlignVCenter | Qt::AlignLeft,
               QString::fromUtf8(kContactsWindowTitle));
    p.setPen(kBandLineColour);
    p.drawLine(0, kBandLineY, width(), kBandLineY);
    // The panel below the band takes the button colour, and the card sheet is painted over it.
    p.fillRect(0, kBandHeight, kPanelWidth, height() - kBandHeight, palette().button());
    // The sheet reaches 8 pixels past the card on every side; e.g. with 36 pixels of text and a
    // 60-pixel table, the bottom is 109 + 36 + 60 = 205, which gives a sheet 256 wide and 112 high
    // starting at y 101.
    if (selected_ >= 0) {
        // The card itself: a white sheet under its lines and numbers.
        int bottom =
            kCardTop + cardTextHeight_ + (cardList_->isVisible() ? cardList_->height() : 0);
        QRect sheet(kCardLeft - 8, kCardTop - 8, kCardWidth + 16, bottom - kCardTop + 16);
        p.fillRect(sheet, Qt::white);
        p.setPen(kBandLineColour);
        p.drawRect(sheet.adjusted(0, 0, -1, -1));
    }
}

void ContactsWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    int w = width();
    int h = height();
    // The status keeps its position and stretches to 110 pixels short of the right edge, never
    // below zero width; the search field stays pinned to the right edge.
    status_->setGeometry(status_->x(), status_->y(), std::max(0, w - 110 - status_->x()),
                         status_->height());
    search_->setGeometry(w - 106, 71, 96, 19);
    // The list fills the area right of the panel from y 98 down, leaving 10 pixels free at the
    // right and at the bottom.
    list_->setGeometry(kPanelWidth, 98, std::max(0, w - 10 - kPanelWidth), std::max(0, h - 108));
    // Placement is stored only while the window is visible, so sizing done before it is shown
    // writes nothing.
    if (isVisible()) kd::ui::SaveWindowPlacement(this, kSettingWindowData);
}

void ContactsWindow::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    if (isVisible()) kd::ui::SaveWindowPlacement(this, kSettingWindowData);
}

void ContactsWindow::closeEvent(QCloseEvent* event) {
    event->accept();
    // Close events may arrive more than once; closed_ lets the timer stop and onClosed_ run only
    // on the first one, and an empty onClosed_ is skipped.
    if (closed_) return;
    closed_ = true;
    timer_.stop();
    if (onClosed_) onClosed_();
}

}  // namespace kd::contacts::ui
