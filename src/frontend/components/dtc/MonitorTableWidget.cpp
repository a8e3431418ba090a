#include "dtc/MonitorTableWidget.h"

#include "Log.h"

#include <QHeaderView>

#include <limits>
#include <utility>

CustomTableWidgetItem::CustomTableWidgetItem(const QVariant& value)
    : QTableWidgetItem(value.toString())
{
    updateKey();
}

std::optional<quint64> CustomTableWidgetItem::numericValue(const QString& text)
{
    if (text.isEmpty())
        return std::nullopt;
    const bool hex = text.startsWith(QLatin1String("0x"));
    const int start = hex ? 2 : 0;
    if (text.size() == start || text.size() - start > (hex ? 16 : 19))
        return std::nullopt;
    quint64 v = 0;
    for (int i = start; i < text.size(); ++i) {
        const ushort c = text.at(i).unicode();
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            return std::nullopt;
        v = v * (hex ? 16 : 10) + quint64(digit);
    }
    return v;
}

void CustomTableWidgetItem::updateKey()
{
    const std::optional<quint64> v = numericValue(text());
    numeric = v.has_value();
    number = v.value_or(0);
}

void CustomTableWidgetItem::setData(int role, const QVariant& value)
{
    QTableWidgetItem::setData(role, value);
    if (role == Qt::DisplayRole || role == Qt::EditRole)
        updateKey();
}

QTableWidgetItem* CustomTableWidgetItem::clone() const
{
    return new CustomTableWidgetItem(*this);
}

bool CustomTableWidgetItem::operator<(const QTableWidgetItem& other) const
{
    const auto* o = dynamic_cast<const CustomTableWidgetItem*>(&other);
    const bool otherNumeric = o ? o->numeric : numericValue(other.text()).has_value();
    if (numeric != otherNumeric)
        return numeric; // numbers before texts
    if (numeric) {
        const quint64 otherNumber = o ? o->number : *numericValue(other.text());
        if (number != otherNumber)
            return number < otherNumber;
    }
    const int byText = text().compare(other.text());
    if (byText != 0 || !o)
        return byText < 0;
    return sequence > o->sequence;
}

TableWidget::TableWidget(const QStringList& header, const QList<QVariantList>& rows, QWidget* parent)
    : QTableWidget(parent)
    , hdata(header)
{
    setColumnCount(hdata.size());
    setHorizontalHeaderLabels(hdata);
    horizontalHeader()->setSectionsClickable(true);
    horizontalHeader()->setStyleSheet(QStringLiteral("::section{background-color: lightgrey; border-width: "
                                                     "0px 1px 1px 0px; border-color: grey grey grey grey;}"));
    verticalHeader()->setVisible(false);
    horizontalHeader()->setStretchLastSection(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setWordWrap(true);
    setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    // Its contents set the size it asks for, not the least it can live with:
    // a splitter can still share the window between the tables.
    setMinimumHeight(80);
    // Sorted from the start by the first column, highest first.
    horizontalHeader()->setSortIndicator(0, Qt::DescendingOrder);
    setSortingEnabled(true);
    insertRows(rows);
}

QString TableWidget::text(int row, int column) const
{
    const QTableWidgetItem* i = (row >= 0 && column >= 0) ? item(row, column) : nullptr;
    return i ? i->text() : QString();
}

void TableWidget::resizeToContents(QTableWidgetItem* newRow)
{
    resizeColumnsToContents();
    // Long texts wrap within a bounded column instead of widening the table.
    // The node table keeps its names on one line.
    if (column(QStringLiteral("SPN")) >= 0) {
        for (const auto& [header, widest] :
            { std::pair<const char*, int> { "Node", 120 }, { "FMI", 140 }, { "Description", 250 } }) {
            const int c = column(QLatin1String(header));
            if (c >= 0 && columnWidth(c) > widest)
                setColumnWidth(c, widest);
        }
        const int d = column(QStringLiteral("Description"));
        if (d >= 0 && columnWidth(d) < 250)
            setColumnWidth(d, 250);
    }
    if (newRow)
        resizeRowToContents(newRow->row());
    else
        resizeRowsToContents();
}

void TableWidget::dropOldestRow()
{
    int oldest = -1;
    quint64 oldestNumber = std::numeric_limits<quint64>::max();
    for (int r = 0; r < rowCount(); ++r) {
        const QTableWidgetItem* i = item(r, 0);
        const quint64 n = i ? i->data(InsertionRole).toULongLong() : 0;
        if (n < oldestNumber) {
            oldestNumber = n;
            oldest = r;
        }
    }
    if (oldest >= 0) {
        m_batchRows.removeAll(item(oldest, 0));
        removeRow(oldest);
    }
}

int TableWidget::insertAt(int index, const QVariantList& values)
{
    if (values.size() != hdata.size()) {
        QStringList texts;
        for (const QVariant& v : values)
            texts << v.toString();
        Log::error(QStringLiteral("In insertOneRow, data length mismatch with existing numbers of column. ")
            + QLatin1Char('[') + texts.join(QStringLiteral(", ")) + QLatin1Char(']'));
    }
    if (m_capped && rowCount() > MAX_ROW_NUMBER) {
        dropOldestRow();
        index = std::min(index, rowCount());
    }
    // With sorting on, the cell of the sort column goes in last: the table
    // then moves the whole row to its sorted place at once, and no cell of
    // it lands in a neighbouring row.
    const int sortColumn = isSortingEnabled() ? horizontalHeader()->sortIndicatorSection() : -1;
    if (sortColumn >= 0)
        index = rowCount(); // a sorted table places the row itself
    insertRow(index);
    QTableWidgetItem* first = nullptr;
    QTableWidgetItem* sortCell = nullptr;
    for (int c = 0; c < hdata.size(); ++c) {
        auto* cell = new CustomTableWidgetItem(c < values.size() ? values.at(c) : QVariant());
        cell->setSequence(m_insertions + 1);
        if (c == 0) {
            cell->setData(InsertionRole, ++m_insertions);
            first = cell;
        }
        if (c == sortColumn)
            sortCell = cell;
        else
            setItem(index, c, cell);
    }
    if (sortCell)
        setItem(index, sortColumn, sortCell);
    if (m_batch == 0)
        resizeToContents(first);
    else
        m_batchRows << first;
    return first ? first->row() : index;
}

std::optional<int> TableWidget::insertOneRow(const QVariantList& values)
{
    if (values.isEmpty())
        return std::nullopt;
    return insertAt(rowCount(), values);
}

std::optional<int> TableWidget::insertRowAtIndex(int index, const QVariantList& values)
{
    if (values.isEmpty())
        return std::nullopt;
    if (index < 0 || index > rowCount()) {
        Log::error(QStringLiteral("index out of range: ") + QString::number(index)
            + QStringLiteral(" not in [0, ") + QString::number(rowCount()) + QLatin1Char(']'));
        index = 0;
    }
    return insertAt(index, values);
}

void TableWidget::insertRows(const QList<QVariantList>& rows)
{
    for (const QVariantList& r : rows)
        insertOneRow(r);
}

void TableWidget::clearTableContent()
{
    setRowCount(0);
}

void TableWidget::removeVisibleRows()
{
    for (int r = rowCount() - 1; r >= 0; --r)
        if (!isRowHidden(r))
            removeRow(r);
}

void TableWidget::showSelectedNodes(const QSet<QString>& names)
{
    const int spn = column(QStringLiteral("SPN"));
    if (spn < 0) {
        Log::error(QStringLiteral("'SPN' is not in the hdata"));
        return;
    }
    for (int r = 0; r < rowCount(); ++r)
        checkIfHideRow(r, names);
}

void TableWidget::checkIfHideRow(int row, const QSet<QString>& names)
{
    const int spn = column(QStringLiteral("SPN"));
    const int node = column(QStringLiteral("Node"));
    bool hide = spn >= 0 && text(row, spn) == QLatin1String("0x0");
    if (!hide && !names.isEmpty() && node >= 0)
        hide = !names.contains(text(row, node));
    if (isRowHidden(row) != hide) {
        if (hide)
            dropSelectionOf(row, row);
        setRowHidden(row, hide);
    }
}

void TableWidget::dropSelectionOf(int first, int last)
{
    QItemSelectionModel* selection = selectionModel();
    if (!selection || first > last || columnCount() == 0)
        return;
    const QModelIndex current = selection->currentIndex();
    if (current.isValid() && current.row() >= first && current.row() <= last)
        selection->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    const QItemSelection rows(model()->index(first, 0), model()->index(last, columnCount() - 1));
    selection->select(rows, QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
}

void TableWidget::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end)
{
    if (!parent.isValid())
        dropSelectionOf(start, end);
    QTableWidget::rowsAboutToBeRemoved(parent, start, end);
}

TableWidget::Batch::Batch(TableWidget& table)
    : t(table)
{
    ++t.m_batch;
}

TableWidget::Batch::~Batch()
{
    if (--t.m_batch > 0)
        return;
    t.resizeColumnsToContents();
    const QList<QTableWidgetItem*> rows = std::exchange(t.m_batchRows, {});
    if (rows.size() > 32) {
        t.resizeToContents();
        return;
    }
    for (QTableWidgetItem* first : rows)
        t.resizeToContents(first);
}
