// The list of the contacts window: a table model that hands out the texts of the shown rows on
// demand, and a view that says "Keine Kontakte" while it has no rows.
#pragma once

#include <QAbstractTableModel>
#include <QTableView>

#include <vector>

#include "contacts/core/contact_list.h"

namespace kd::contacts::ui {

class ContactListModel : public QAbstractTableModel {
  public:
    using QAbstractTableModel::QAbstractTableModel;

    // A new list; every entry shown until the next filter.
    void SetEntries(std::vector<ContactListEntry> entries);
    // Shows the entries whose indexes `shown` holds, in that order.
    void SetShown(std::vector<size_t> shown);

    const std::vector<ContactListEntry>& entries() const { return entries_; }
    const std::vector<size_t>& shown() const { return shown_; }
    // The entry index of a shown row; -1 outside.
    int EntryOfRow(int row) const;
    // The row showing entry `entry`; -1 when it is not shown.
    int RowOfEntry(int entry) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    static constexpr int kColumns = 4;  // name, company, department and the filler

  private:
    std::vector<ContactListEntry> entries_;
    std::vector<size_t> shown_;
};

class ContactListView : public QTableView {
  public:
    using QTableView::QTableView;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace kd::contacts::ui
