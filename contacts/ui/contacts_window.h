// The contacts window: a searchable list of every contact and, left of it, a card with the
// selected contact's numbers and addresses. Clicking one of them either hands it to the caller
// (picker) or copies it to the clipboard; either way the window closes.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "contacts/core/contact_card.h"
#include "contacts/core/pick_record.h"
#include "contacts/ui/contact_list_view.h"

namespace kd::contacts::ui {

class ContactsWindow : public QWidget {
  public:
    // `pick` (may be null) stays the caller's; `onClosed` runs once the window has closed.
    ContactsWindow(ContactPick* pick, std::function<void()> onClosed);
    ~ContactsWindow() override;

    // The background load: a rebuild first when `rebuildFlags` is not 0 (with this window owning
    // its message boxes when `owned`), then the list read anew. The buttons wait meanwhile.
    void StartLoad(uint32_t rebuildFlags, bool owned);
    bool loading() const { return loading_; }

    // For the tests: the model and the card as shown.
    const ContactListModel& model() const { return model_; }
    const ContactCard& card() const { return card_; }
    int selectedEntry() const { return selected_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void CreateControls();
    void SetEntries(std::vector<ContactListEntry> entries);
    void FitColumns();
    void OnSearch(const QString& text);
    void Select(int entry);
    void OnListSelection();
    void RefreshCard();
    void Choose(int row);
    void OnRefresh();
    void OnSettings();
    void LoadFinished();
    void SetStatusMessage(const std::string& text);
    void ShowUpdateTime();
    void SetStatusText(const std::string& text);
    // Passes a printable key to the search box; true when it took it.
    bool ForwardToSearch(QKeyEvent* key);

    ContactPick* pick_;
    std::function<void()> onClosed_;
    ContactListModel model_;
    ContactListView* list_ = nullptr;
    QTableWidget* cardList_ = nullptr;
    QLabel* lines_[3] = {};
    QLabel* status_ = nullptr;
    QLineEdit* search_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QPushButton* settings_ = nullptr;
    QPixmap banner_;
    QTimer timer_;
    ContactCard card_;
    int selected_ = -1;       // entry index, -1 for none
    int cardTextHeight_ = 0;  // the used card lines plus 8, or 0
    bool statusIsMessage_ = false;
    bool loading_ = false;
    bool updatingSelection_ = false;
    bool closed_ = false;
};

}  // namespace kd::contacts::ui
