#pragma once

// The sortable table behind the four tables of the diagnostic monitor (the
// node table and the History, Active and Previously Active tables), its cell
// item with a total sort order, and the node filter of the DTC tables.

#include <QSet>
#include <QStringList>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QVariant>

#include <optional>

// A cell built from any value; its text is the value's text form. Cells
// whose text is a number (decimal digits only, or "0x" and hexadecimal
// digits) sort by value before every other text; other texts sort as text;
// equal values fall back to the text, equal texts to the order the rows
// came in (the later one counts as less, so a table sorted highest first
// shows rows of one time stamp in the order they were added). This is a
// total order, as Qt's sorting needs.
class CustomTableWidgetItem : public QTableWidgetItem {
public:
    explicit CustomTableWidgetItem(const QVariant& value = QVariant());

    bool operator<(const QTableWidgetItem& other) const override;
    void setData(int role, const QVariant& value) override;
    QTableWidgetItem* clone() const override;

    // The numeric value of a text, if it is a number in either form.
    static std::optional<quint64> numericValue(const QString& text);
    // The insertion number of the cell's row (set by the table).
    void setSequence(quint64 s) { sequence = s; }

private:
    void updateKey();
    bool numeric = false;
    quint64 number = 0;
    quint64 sequence = 0;
};

class TableWidget : public QTableWidget {
    Q_OBJECT
public:
    // A capped table never holds more than MAX_ROW_NUMBER + 1 rows.
    static constexpr int MAX_ROW_NUMBER = 50;
    // Item data role of a row's insertion number (on its first cell).
    static constexpr int InsertionRole = Qt::UserRole + 100;

    explicit TableWidget(
        const QStringList& header, const QList<QVariantList>& rows = {}, QWidget* parent = nullptr);

    const QStringList hdata;
    // The column of a header text; -1 when the table has none.
    int column(const QString& header) const { return int(hdata.indexOf(header)); }

    // Caps the table: before a row is added to a table holding more than
    // MAX_ROW_NUMBER rows, its oldest row goes. Off at construction.
    void setCapped(bool capped) { m_capped = capped; }
    bool isCapped() const { return m_capped; }

    // Appends a row, one cell per value; its index after sorting, nothing
    // for an empty list. A length that differs from the column count is
    // logged; surplus values are dropped, missing cells stay empty.
    std::optional<int> insertOneRow(const QVariantList& values);
    // Inserts at `index` (out of range: logged, at 0); returns the row's index.
    std::optional<int> insertRowAtIndex(int index, const QVariantList& values);
    void insertRows(const QList<QVariantList>& rows);
    // Removes every row, hidden ones too.
    void clearTableContent();
    // Removes the rows that are not hidden.
    void removeVisibleRows();

    // Node filter: with no name every row but those whose SPN text is "0x0"
    // shows; with names, a row shows when its Node cell is one of them and
    // its SPN text is not "0x0". Only tables with an "SPN" column filter.
    void showSelectedNodes(const QSet<QString>& names);
    // For a row just inserted: hidden when `names` is not empty and its Node
    // text is not among them, or when its SPN text is "0x0". A row that
    // hides loses its selection.
    void checkIfHideRow(int row, const QSet<QString>& names);

    // The text of a cell; empty for a missing one.
    QString text(int row, int column) const;
    // Sizes columns and rows to their contents (only the row of `newRow`
    // when given: the others are sized already).
    void resizeToContents(QTableWidgetItem* newRow = nullptr);

    // Several insertions at once: resizing waits until the guard ends.
    class Batch {
    public:
        explicit Batch(TableWidget& table);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        TableWidget& t;
    };

protected:
    // A removed row takes its selection and the current index with it: the
    // view would otherwise make a neighbouring row current and select it.
    void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;

private:
    // Rows first to last lose their selection, and the current index when
    // it lies among them.
    void dropSelectionOf(int first, int last);
    int insertAt(int index, const QVariantList& values);
    void dropOldestRow();
    bool m_capped = false;
    int m_batch = 0;
    QList<QTableWidgetItem*> m_batchRows; // the first cells of rows inserted in a batch
    quint64 m_insertions = 0;
};
