/*
 * Builds and runs the window that lists a dropped card's candidate numbers and hands back the one
 * the user picks. ChooserWindow paints a white header band with the contacts icon and shows the
 * card's name in bold. It fills a two-column list from ChooserNumbers, and each real row carries
 * its number under a custom item role. Clicking or activating such a row stores that number and
 * accepts the window. ChooseCardNumber places the window over its owner, runs it modally and
 * copies the choice out only after acceptance.
 */
#include "client/ui/contact_chooser.h"

#include <QDialog>
#include <QFont>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTreeWidget>

#include "client/ui/icons.h"
#include "toolkit/controls.h"
#include "toolkit/font.h"
#include "toolkit/layout.h"

namespace kd::ui {
namespace {

constexpr int kBandHeight = 64;
// Only rows made from real numbers have data under this role. An empty value therefore marks the
// placeholder row, which cannot be chosen.
constexpr int kNumberRole = Qt::UserRole + 1;

class ChooserWindow : public QDialog {
  public:
    ChooserWindow(QWidget* owner, const DroppedCard& card)
        : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                             Qt::WindowCloseButtonHint) {
        setObjectName(QString::fromLatin1(kChooserWindowName));
        setWindowTitle(QString::fromUtf8("Kontaktinformation auswählen"));
        setFont(DialogFont());
        // Requested at the window's pixel ratio. Drawn at y 8, it ends at 56, inside the 64-pixel
        // band.
        icon_ = MenuIcon(MenuImage::Contacts).pixmap(QSize(48, 48), devicePixelRatioF());

        const std::string shown = card.displayName.empty() ? "<Unbekannt>" : card.displayName;
        QLabel* name = CreateLabel(this, kChooserNameId, "", 1, 6, 24, 2);
        name->setText(QString::fromStdString(shown));
        QFont bold = DialogFont();
        bold.setPixelSize(16);
        bold.setBold(true);
        name->setFont(bold);

        list_ = new QTreeWidget(this);
        SetControlId(list_, kChooserListId);
        // x 12 and width 288 end at 300, leaving 12 pixels to the 312-pixel client edge; the list
        // spans y 102 to 222.
        list_->setGeometry(12, 102, 300 - 12, 222 - 102);
        list_->setFont(DialogFont());
        list_->setColumnCount(2);
        list_->setHeaderHidden(true);
        list_->setRootIsDecorated(false);
        list_->setIndentation(0);
        // A reference into `card`, which outlives this constructor.
        const std::vector<CardNumber>& numbers = ChooserNumbers(card);
        for (const CardNumber& n : numbers) {
            auto* item = new QTreeWidgetItem(list_, {QString::fromStdString(NumberKindText(n.type)),
                                                     QString::fromStdString(n.number)});
            item->setData(0, kNumberRole, QString::fromStdString(n.number));
        }
        // With no numbers, a single row explains why; it is enabled but not selectable and spans
        // both columns.
        if (numbers.empty()) {
            auto* item = new QTreeWidgetItem(
                list_,
                {QString::fromUtf8("Kontaktinformation enthält keine geeigneten Telefonnummern")});
            item->setFlags(Qt::ItemIsEnabled);
            item->setFirstColumnSpanned(true);
        }
        list_->resizeColumnToContents(0);
        // Air between the kind and the number.
        list_->setColumnWidth(0, list_->columnWidth(0) + 12);
        // Rows without a number are ignored, so a click on the placeholder leaves the window open.
        // There is no "OK" button; choosing a row is the acceptance.
        connect(list_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item, int) {
            QString number = item->data(0, kNumberRole).toString();
            if (number.isEmpty()) return;
            chosen_ = number.toStdString();
            accept();
        });
        // The keyboard picks a row as a click does.
        connect(list_, &QTreeWidget::itemActivated, list_, &QTreeWidget::itemClicked);

        QPushButton* cancel = CreateButton(this, kChooserCancelId, "Abbrechen", 19, 19.3, 6, 2);
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        setFixedSize(kChooserClientWidth, kChooserClientHeight);
    }

    const std::string& chosen() const { return chosen_; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(0, 0, width(), kBandHeight, Qt::white);
        p.setPen(QColor(213, 222, 229));
        // A thin grey rule two pixels above the band's lower edge.
        p.drawLine(0, kBandHeight - 2, width(), kBandHeight - 2);
        p.drawPixmap(12, 8, icon_);
    }

  private:
    QPixmap icon_;
    QTreeWidget* list_ = nullptr;
    std::string chosen_;
};

}  // namespace

bool ChooseCardNumber(QWidget* owner, const DroppedCard& card, std::string& chosen) {
    ChooserWindow window(owner, card);
    // WindowModal blocks only the owner; without an owner the whole application waits.
    window.setWindowModality(owner ? Qt::WindowModal : Qt::ApplicationModal);
    if (owner) {
        // Over the middle of its owner, which is where the user just dropped the card.
        QRect o = owner->geometry();
        // For example, an owner of 600 x 400 at (100, 50) puts the 312 x 264 window at (244, 118).
        window.move(o.left() + (o.width() - window.width()) / 2,
                    o.top() + (o.height() - window.height()) / 2);
    }
    // On rejection `chosen` is left untouched.
    if (window.exec() != QDialog::Accepted) return false;
    chosen = window.chosen();
    return !chosen.empty();
}

}  // namespace kd::ui
