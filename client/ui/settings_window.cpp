/*
 * Builds the settings frame and switches between its three pages. BuildFrame makes one checkable
 * toolbar action and one hidden page widget per entry of kPageButtons, fills the pages, and adds
 * the version line and the OK, Apply and Cancel buttons; FitFrame then sizes everything to the
 * tallest page. SelectSettingsPage keeps the visible page, the checked action and current_ in
 * step, and StepPage and the shortcuts go through it. The constructor also starts a one-second
 * timer that runs PollServerOptions. Open loads the pages before showing the top-level window; OK
 * hides only after a successful save, Cancel hides and reloads, and closing only hides.
 */
#include "client/ui/settings_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>

#include "client/ui/icons.h"
#include "client/ui/settings_rules.h"
#include "common/cpp/log.h"
#include "toolkit/controls.h"
#include "toolkit/font.h"
#include "toolkit/keyboard.h"
#include "toolkit/layout.h"

namespace kd::ui {

namespace {

// One toolbar entry: command is at once the page's key, the button's control id and part of the
// action's object name, and className names the page widget.
struct PageButton {
    int command;
    const char* text;
    const char* tooltip;
    const char* className;
    SettingsPageImage image;
};
// The order here fixes the indices of actions_ and pages_, and BuildFrame hands pages_[0], [1] and
// [2] to the server, fax and phone builders, so both orders must stay the same.
const PageButton kPageButtons[] = {
    {kPageServer, "Server", "Servereinstellungen", "win3_client_OpenServerWindow_class",
     SettingsPageImage::Server},
    {kPageFax, "Fax", "Faxeinstellungen", "win3_client_OpenFaxWindow_class",
     SettingsPageImage::Fax},
    {kPagePhone, "Telefon", "Telefoneinstellungen", "win3_client_OpenPhoneWindow_class",
     SettingsPageImage::Phone},
};

// Index of a page command, or -1 for any other value: kPagePhone (13) gives 2, and 12 gives -1.
int IndexOf(int command) {
    for (int i = 0; i < 3; ++i)
        if (kPageButtons[i].command == command) return i;
    return -1;
}

// Air between the toolbar and the pages, and the band below them for the version line and the
// buttons.
constexpr int kPageGap = 5;
constexpr int kBottomBand = 48;

}  // namespace

SettingsWindow::SettingsWindow(SettingsEnvironment env, QWidget* parent)
    : QWidget(parent), env_(std::move(env)) {
    setObjectName("settingsWindow");
    setWindowTitle(QString::fromUtf8(kSettingsTitle));
    setFont(DialogFont());
    setAutoFillBackground(true);
    BuildFrame();
    // The window is not visible yet, so this selects the server page without moving the focus.
    SelectSettingsPage(kPageServer);
    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, &SettingsWindow::PollServerOptions);
    timer_.start();
    // Called at once as well, so the first state applies without waiting a second for the timer.
    PollServerOptions();
}

SettingsWindow::~SettingsWindow() = default;

void SettingsWindow::BuildFrame() {
    toolbar_ = new QToolBar(this);
    toolbar_->setObjectName("settingsToolbar");
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    toolbar_->setIconSize(QSize(32, 32));
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolbar_->setFont(DialogFont());
    for (int i = 0; i < 3; ++i) {
        const PageButton& b = kPageButtons[i];
        QAction* a = toolbar_->addAction(SettingsPageIcon(b.image), QString::fromUtf8(b.text));
        a->setObjectName(QStringLiteral("page%1").arg(b.command));
        a->setCheckable(true);
        a->setToolTip(QString::fromUtf8(b.tooltip));
        const int command = b.command;
        // command is captured by value, so each action selects its own page.
        connect(a, &QAction::triggered, this, [this, command] { SelectSettingsPage(command); });
        actions_[i] = a;
        // The page buttons are controls like the others: Tab reaches them, Space presses them.
        QWidget* button = toolbar_->widgetForAction(a);
        button->setFocusPolicy(Qt::TabFocus);
        SetControlId(button, b.command);

        // The pages are children of the window, not of the toolbar, and FitFrame stacks all of
        // them in one place; only the selected one is shown.
        auto* page = new QWidget(this);
        page->setObjectName(QString::fromLatin1(b.className));
        page->setFont(DialogFont());
        page->hide();
        pages_[i] = page;
    }
    // FitFrame, called below, reads each page's "pageHeight" property, so the builders run before
    // it; a page without that property counts as height 0.
    BuildServerPage(pages_[0]);
    BuildFaxPage(pages_[1]);
    BuildPhonePage(pages_[2]);

    // These controls start at 0,0: FitFrame gives them their places.
    version_ = CreateLabel(this, kVersionLabelId, "", 0, 0, 12, 2);
    version_->setText(
        QString::fromStdString(VersionLine(env_.version[0], env_.version[1], env_.version[2])));
    version_->setEnabled(false);
    ok_ = CreateButton(this, kSettingsOk, "OK", 0, 0, 6.5, 2);
    apply_ = CreateButton(this, kSettingsApply, "Über&nehmen", 0, 0, 6.5, 2);
    cancel_ = CreateButton(this, kSettingsCancel, "Abbrechen", 0, 0, 6.5, 2);
    connect(ok_, &QPushButton::clicked, this, &SettingsWindow::OnOk);
    connect(apply_, &QPushButton::clicked, this, &SettingsWindow::OnApply);
    connect(cancel_, &QPushButton::clicked, this, &SettingsWindow::OnCancel);
    InstallDialogKeys(this, ok_, cancel_);
    // Ctrl+Tab and Ctrl+Page Down go to the next page, with Shift or Page Up to the previous one,
    // as in every window with pages.
    auto* next = new QShortcut(this);
    next->setKeys(
        {QKeySequence(Qt::CTRL | Qt::Key_Tab), QKeySequence(Qt::CTRL | Qt::Key_PageDown)});
    connect(next, &QShortcut::activated, this, [this] { StepPage(1); });
    auto* previous = new QShortcut(this);
    previous->setKeys({QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab),
                       QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab),
                       QKeySequence(Qt::CTRL | Qt::Key_PageUp)});
    connect(previous, &QShortcut::activated, this, [this] { StepPage(-1); });
    FitFrame();
    // Runs last, once every control exists and has its place.
    SetReadingTabOrder(this);
}

// With a toolbar 40 pixels high and pages up to 300, the pages start at 45 and the window is 45 +
// 300 + 48 = 393 pixels high.
void SettingsWindow::FitFrame() {
    const int toolbarHeight = toolbar_->sizeHint().height();
    toolbar_->setGeometry(0, 0, kSettingsWidth, toolbarHeight);
    int pageHeight = 0;
    for (QWidget* page : pages_)
        pageHeight = std::max(pageHeight, page->property("pageHeight").toInt());
    const int top = toolbarHeight + kPageGap;
    for (QWidget* page : pages_) page->setGeometry(0, top, kSettingsWidth, pageHeight);
    const int height = top + pageHeight + kBottomBand;
    // The bottom line in units: the version at the left, the buttons 7 units apart from the
    // right, all on the line two units above the bottom.
    const double bottom = height / static_cast<double>(kUnit) - 2.5;
    const double width = kSettingsWidth / static_cast<double>(kUnit);
    auto place = [](QWidget* w, double x, double y, double wu, double hu) {
        PixelRect r = UnitRect(x, y, wu, hu);
        w->setGeometry(r.left, r.top, r.width, r.height);
    };
    // Wider than 8 units: the architecture's name is longer than "x86".
    place(version_, 0.5, bottom, 11.5, 2);
    // OK starts at width − 20.5 and Apply at width − 13.5, 7 units apart; each is 6.5 wide, which
    // leaves a 0.5 gap between the buttons.
    place(ok_, width - 20.5, bottom, 6.5, 2);
    place(apply_, width - 13.5, bottom, 6.5, 2);
    // Cancel's right edge stays 0.5 units inside the window's right edge.
    place(cancel_, width - 6.5 - 0.5, bottom, 6.5, 2);
    setFixedSize(kSettingsWidth, height);
    // Carried by the tray window: that window takes the frame's size.
    if (QWidget* frame = window(); frame != this) frame->setFixedSize(kSettingsWidth, height);
}

QWidget* SettingsWindow::page(int command) const {
    int i = IndexOf(command);
    return i < 0 ? nullptr : pages_[i];
}

QAction* SettingsWindow::pageAction(int command) const {
    int i = IndexOf(command);
    return i < 0 ? nullptr : actions_[i];
}

// Unknown commands change nothing, so the shown page, the checked action and current_ stay as they
// were.
void SettingsWindow::SelectSettingsPage(int command) {
    const int index = IndexOf(command);
    if (index < 0) return;
    for (int i = 0; i < 3; ++i) {
        pages_[i]->setVisible(i == index);
        actions_[i]->setChecked(i == index);
    }
    current_ = command;
    // A page chosen while the window is in use: its first field takes the keys.
    if (isVisible()) FocusFirstField(pages_[index]);
}

void SettingsWindow::StepPage(int step) {
    const int index = IndexOf(current_);
    // Adding 3 keeps the sum non-negative for step −1: index 0 gives (0 + 3 − 1) % 3 = 2, the
    // phone page, and index 2 with step 1 gives 0, the server page.
    SelectSettingsPage(kPageButtons[(index + 3 + step) % 3].command);
}

void SettingsWindow::Open() {
    // The pages are filled from the settings before the window is shown, so the user never sees
    // old values.
    LoadSettingsPages();
    QWidget* top = window();
    FocusFirstField(page(current_));
    top->show();
    top->raise();
    top->activateWindow();
}

void SettingsWindow::LoadSettingsPages() {
    LoadServerPage();
    LoadFaxPage();
    LoadPhonePage();
}

void SettingsWindow::OnOk() {
    // Hides only when saving returns true; on false the window stays open with the user's entries.
    if (SaveSettingsPages()) HideWindow();
}

void SettingsWindow::OnApply() {
    // The result is not used: Apply never closes the window.
    SaveSettingsPages();
}

void SettingsWindow::OnCancel() {
    HideWindow();
    // Reloading throws away edits that were never saved, so the next Open shows only stored
    // values.
    LoadSettingsPages();
}

void SettingsWindow::HideWindow() {
    window()->hide();
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
    // The close box hides the settings; the client keeps running in the tray.
    event->ignore();
    HideWindow();
}

void SettingsWindow::SetStatusText(const QString& text) {
    SetTextIfChanged(status_, text);
}

QString SettingsWindow::statusText() const {
    return status_->text();
}

}  // namespace kd::ui
