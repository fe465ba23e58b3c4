/*
 * Backs the contacts list with a table model that keeps every loaded entry in entries_ and a
 * separate index vector shown_ that names which entries appear, and in what order. Rows reach
 * entries only through shown_, so a filter replaces shown_ and leaves the entries alone.
 * SetEntries resets the model and shows everything. SetShown swaps in a filter result, reporting
 * only a change in row count plus a refresh of the data. EntryOfRow and RowOfEntry translate
 * between row numbers and entry indexes. The view paints a centred placeholder text whenever the
 * model has no rows.
 */
#include "contacts/ui/contact_list_view.h"

#include <QPainter>

#include "contacts/ui/window_ids.h"

namespace kd::contacts::ui {

// A full reset, because the entries themselves change; shown_ becomes the identity, e.g. three
// entries give shown_ = {0, 1, 2}.
void ContactListModel::SetEntries(std::vector<ContactListEntry> entries) {
    beginResetModel();
    entries_ = std::move(entries);
    shown_.resize(entries_.size());
    for (size_t i = 0; i < shown_.size(); ++i) shown_[i] = i;
    endResetModel();
}

void ContactListModel::SetShown(std::vector<size_t> shown) {
    // Only the row count changes as far as the view is concerned: it keeps its scroll position
    // where the rows still reach.
    int before = static_cast<int>(shown_.size());
    int after = static_cast<int>(shown.size());
    // Example: going from 10 shown rows to 4 removes rows 4 to 9, and going from 4 to 10 inserts
    // rows 4 to 9; shown_ is swapped between the begin and end calls so the view reads the new
    // count when the end call arrives.
    if (after < before) {
        beginRemoveRows(QModelIndex(), after, before - 1);
        shown_ = std::move(shown);
        endRemoveRows();
    } else if (after > before) {
        beginInsertRows(QModelIndex(), before, after - 1);
        shown_ = std::move(shown);
        endInsertRows();
    } else {
        shown_ = std::move(shown);
    }
    // The remaining rows may now stand for other entries, so all of them are reported as changed;
    // an empty result emits nothing.
    if (after > 0) emit dataChanged(index(0, 0), index(after - 1, kColumns - 1));
}

int ContactListModel::EntryOfRow(int row) const {
    // Guards every lookup into shown_; data() relies on the -1 to return an empty value for rows
    // outside the list.
    if (row < 0 || row >= static_cast<int>(shown_.size())) return -1;
    return static_cast<int>(shown_[static_cast<size_t>(row)]);
}

int ContactListModel::RowOfEntry(int entry) const {
    // A linear search over the shown rows; an entry hidden by the filter, or -1, gives -1.
    for (size_t row = 0; row < shown_.size(); ++row) {
        if (static_cast<int>(shown_[row]) == entry) return static_cast<int>(row);
    }
    return -1;
}

int ContactListModel::rowCount(const QModelIndex& parent) const {
    // The table is flat, so a valid parent (a child level) has no rows.
    return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

int ContactListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumns;
}

QVariant ContactListModel::data(const QModelIndex& index, int role) const {
    int entry = EntryOfRow(index.row());
    // Only display text is supplied, and only for rows that map to an entry.
    if (role != Qt::DisplayRole || entry < 0) return QVariant();
    const ContactListEntry& e = entries_[static_cast<size_t>(entry)];
    switch (index.column()) {
        case 0:
            return QString::fromStdString(e.displayName);
        case 1:
            return QString::fromStdString(e.company);
        case 2:
            return QString::fromStdString(e.department);
        default:
            return QVariant();
    }
}

QVariant ContactListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return QVariant();
    // The fourth column has no title and no data; the window lets the last section stretch over
    // the remaining width.
    static const char* const kTitles[kColumns] = {"Name", "Firma", "Abteilung", ""};
    return section >= 0 && section < kColumns ? QString::fromUtf8(kTitles[section]) : QVariant();
}

void ContactListView::paintEvent(QPaintEvent* event) {
    QTableView::paintEvent(event);
    // Draws only when a model is set and it has no rows, painting the placeholder over the empty
    // table after the base painting.
    if (model() == nullptr || model()->rowCount() > 0) return;
    QPainter p(viewport());
    p.setPen(palette().color(QPalette::PlaceholderText));
    p.drawText(viewport()->rect(), Qt::AlignCenter, QString::fromUtf8(kEmptyListText));
}

}  // namespace kd::contacts::ui
