#pragma once

// The lower pane of the diagnostic monitor: the tabs "History", "Active"
// and "Previously Active". The History table gains a row for each new or
// changed DTC of a node's DM1, with greyed copies of the DTCs replaced or
// gone; the Active table holds each node's current DTCs; the Previously
// Active table the DTCs of the DM2s received. The buttons send the DM1,
// DM2, DM3 and DM11 requests to the node table's targets and the DM22
// clear of one selected row, built from the row's own SPN and FMI.

#include "J1939Message.h"
#include "dtc/DTCFunctions.h"

#include <QSet>
#include <QString>
#include <QToolButton>
#include <QWidget>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <vector>

class DTCSignals;
class QLabel;
class QPushButton;
class QTabWidget;
class TableWidget;

// A button with a default action and a menu of all its actions: a click
// runs the default, the arrow opens the menu; whichever action runs
// becomes the default and shows its text.
class DropdownButton : public QToolButton {
    Q_OBJECT
public:
    using Action = std::pair<QString, std::function<void()>>;
    explicit DropdownButton(const QList<Action>& actions, QWidget* parent = nullptr);
    // The action of a text; null when none.
    QAction* action(const QString& text) const;
};

// Item data on the ID cell of an Active or Previously Active row: the
// row's own address, position, SPN and FMI, from which a DM22 is built.
namespace dtcrole {
inline constexpr int Address = Qt::UserRole + 1;
inline constexpr int Position = Qt::UserRole + 2;
inline constexpr int Spn = Qt::UserRole + 3;
inline constexpr int Fmi = Qt::UserRole + 4;
} // namespace dtcrole

// One decoded DTC of a node's list: the five texts of a table row and the
// raw SPN and FMI.
struct DTCEntry {
    QString name, spn, fmi, oc, description;
    quint32 spnValue = 0;
    quint8 fmiValue = 0;
    bool operator==(const DTCEntry& o) const
    {
        return name == o.name && spn == o.spn && fmi == o.fmi && oc == o.oc && description == o.description;
    }
    bool operator!=(const DTCEntry& o) const { return !(*this == o); }
};

// The DM22 clear of the selected row of a DTC table, and where its reply shows.
struct PendingClear {
    quint64 id;
    quint8 address;
    quint32 spn;
    quint8 fmi;
    QLabel* result;
};

class DTCHistoryTableLayout : public QWidget {
    Q_OBJECT
public:
    explicit DTCHistoryTableLayout(QWidget* parent = nullptr);
    TableWidget* hist_table;
    QPushButton* clearButton;
    QSet<QString> selected_nodes;
};

class TabInfoWidget;

class ActiveDTCTableLayout : public QWidget {
    Q_OBJECT
public:
    ActiveDTCTableLayout(TabInfoWidget* tabs, DTCSignals* dtcSignals, QWidget* parent = nullptr);
    TableWidget* active_table;
    DropdownButton* requestButton;
    QPushButton* clearAllButton;
    QPushButton* clearOneButton;
    QLabel* clearResult; // the outcome of the last DM22 from this tab
    QSet<QString> selected_nodes;
    QSet<QString> selected_addr;

    void requestDM1();
    void requestDM1Global();
    void clearAll();
    void clearOne();

private:
    TabInfoWidget* m_tabs;
    DTCSignals* m_signals;
};

class PreviouslyActiveDTCTable : public QWidget {
    Q_OBJECT
public:
    PreviouslyActiveDTCTable(TabInfoWidget* tabs, DTCSignals* dtcSignals, QWidget* parent = nullptr);
    TableWidget* prev_table;
    DropdownButton* requestButton;
    QPushButton* clearButton;
    QPushButton* clearOneButton;
    QLabel* statusLabel; // "DM2 Status:" value: empty or "✅"
    QLabel* clearResult;
    QSet<QString> selected_nodes;
    QSet<QString> selected_addr;

    void requestDM2();
    void requestDM2Global();
    void clearPreviouslyActive();
    void clearOne();

private:
    TabInfoWidget* m_tabs;
    DTCSignals* m_signals;
};

class TabInfoWidget : public QWidget {
    Q_OBJECT
public:
    static inline const QString CHECK_MARK = QStringLiteral("\u2705");

    explicit TabInfoWidget(DTCSignals* dtcSignals, QWidget* parent = nullptr);

    QTabWidget* tabs;
    DTCHistoryTableLayout* history;
    ActiveDTCTableLayout* active;
    PreviouslyActiveDTCTable* previous;

    struct NodeEntry {
        QString time, name;
        std::optional<QByteArray> data;
    };
    std::map<int, NodeEntry> node_data;
    std::map<int, std::vector<std::optional<DTCEntry>>> node_old_dtc_data;
    QSet<QString> selected_addr;

    // The senders of the requests and clears (tests give their own).
    DMRequestSender sender;
    // Runs `action` once after `delay` on the GUI thread (a single-shot
    // timer; tests give their own).
    std::function<void(std::chrono::milliseconds delay, std::function<void()> action)> after;

    // The targets of the last RequestAddresses, as addresses.
    std::vector<quint8> targets() const;
    // Sends a DM22 for the selected row of `table`; true when it went out.
    // `result` shows the outcome, and later the node's reply.
    bool sendClearOne(TableWidget* table, QLabel* result, int* address, int* position);
    // Empties both DM22 result lines and forgets the clears still waiting
    // for a reply: a later DM2, DM3 or DM11 action makes them stale.
    void forgetClearResults();

public slots:
    void receivedDMMessage(const QString& name, const QString& time, const J1939Message& message);
    void receivedOtherDMMessage(const J1939Message& message);
    void selectiveDisplay(const QSet<QString>& names);
    void getAddresses(const QSet<QString>& addresses);
    void clearOneDTC(int address, int position);
    void dm22Reply(const J1939Message& message);

private:
    void processDM1Data(int address, const QString& name, const QString& time, const QByteArray& data);
    void addOrUpdateDTCRow(int address, const QString& time, const std::vector<DTCEntry>& entries);
    void parsePrevDMresponse(const J1939Message& message);
    std::vector<DTCEntry> decode(int address, const QString& name, const QByteArray& data) const;
    QVariantList historyRow(const QString& time, const DTCEntry& e) const;
    void appendIdRow(
        TableWidget* table, int address, int position, const DTCEntry& e, const QSet<QString>& names);

    static QString clearText(const PendingClear& p);
    void replyTimedOut(quint64 id);

    DTCSignals* m_signals;
    std::vector<PendingClear> m_pending;
    quint64 m_lastClearId = 0;
};
