#pragma once

// The node table of the diagnostic monitor: one row per node heard on the
// bus (name, address, MIL, RSL, AWL, Protect), driven by its DM1s. It
// passes new and changed DM1s on to the DTC tables, files the lamps into
// its lamp display and merges them into the side lamps, greys a node that
// sent no DM1 for more than TIMEOUT seconds (the silence watch, a GUI
// timer: everything it reads and changes is the table's own GUI state), lists the known UDS controllers (the
// address check) and names the request targets: the selected nodes, or every listed node.

#include "J1939Message.h"
#include "dtc/LampStatus.h"

#include <QByteArray>
#include <QColor>
#include <QItemSelection>
#include <QSet>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <map>
#include <optional>

class DTCSignals;
class TableWidget;

class LampIndicatorTable : public QWidget, public TableLampsStatus {
    Q_OBJECT
public:
    static constexpr double TIMEOUT = 2.0; // seconds without a DM1
    static constexpr int ADDRESS_CHECK = 5000; // ms
    static inline const QColor GREY = QColor(0xA9, 0xA9, 0xA9);
    // Intervals tests shorten: the silence watch's pause between checks
    // and the address check's period (ms). Taken when a table is built.
    static void setIntervals(int silenceWatchMs, int addressCheckMs);

    explicit LampIndicatorTable(DTCSignals* dtcSignals, QWidget* parent = nullptr);
    ~LampIndicatorTable() override;

    TableWidget* table;
    QSet<QString> selected_nodes;
    QSet<QString> selected_addr;
    std::atomic<bool> keep_finding { true };
    QTimer timer; // the address check

    // The cached data of a node: no entry when unlisted, no value after a
    // clear-one request.
    std::optional<std::optional<QByteArray>> nodeData(int address) const;
    bool isLive(int address) const;
    // The row of the node whose Address cell is `address`'s text; -1 when none.
    int rowOf(int address) const;

signals:
    void remove_flashing(int address);

public slots:
    void receivedData(const J1939Message& message);
    void getAddresses();
    void clearOneDTCdata(int address);
    // Ends the silence watch.
    void stopThread();
    void loadControllerAddr();
    void removeFlashing(int address);
    void selectRows(const QItemSelection& selected, const QItemSelection& deselected);
    void clickedTable(int column);

private:
    void addNewNode(int address, bool atTop);
    void activeRow(int row);
    void inactiveRow(int row);
    // Moves a row (with sorting off the move shows; with it on the row takes its sorted place).
    int moveRow(int row, int to);
    void setRowColour(int row, const QColor& colour);
    void determineLampStatus(int address, int byte1, int byte2);
    void getActiveMaxValueAndFreq();
    QList<QTableWidgetItem*> lampCells(int row) const;
    void timeoutRow();

    DTCSignals* m_signals;
    std::map<int, std::optional<QByteArray>> node_data;
    std::map<int, double> message_count; // the last DM1's time of each live node

    QTimer m_watch; // the silence watch: a check every m_watchMs
    int m_watchMs;
};
