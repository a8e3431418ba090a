#pragma once

// The four DM1 lamps (MIL, RSL, AWL, Protect) of the diagnostic monitor:
// decoding the two lamp bytes, filing each lamp into the slow, fast,
// steady or off list, merging the lamps of several nodes, and the two
// displays that flash them: the lamp cells of the node table and the side
// labels down the window's left edge. Each display flashes all lamps of
// one rate in step with its own slow (1000 ms) and fast (300 ms) timer.

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>

#include <array>

class DTCSignals;
class MessageLabel;
class QTableWidget;
class QTableWidgetItem;

inline const QString RED_DOT = QStringLiteral("\U0001F534");
inline const QString YELLOW_DOT = QStringLiteral("\U0001F7E1");

namespace lamps {

inline constexpr int SLOW_FREQ = 1000;
inline constexpr int FAST_FREQ = 300;
inline const QStringList NAMES
    = { QStringLiteral("MIL"), QStringLiteral("RSL"), QStringLiteral("AWL"), QStringLiteral("Protect") };

// Four states then four flash codes, each 0 to 3 (-1: no value).
using Values = std::array<int, 8>;

// Lamp byte 1 (states) and byte 2 (flash codes): MIL in bits 7-6, RSL 5-4,
// AWL 3-2, Protect 1-0.
Values parseLampsData(int byte1, int byte2);

// Folds one number into a merged result (starting at -1): a lamp on at
// any node is on, the fast code wins over the slow one, a steady or
// reserved code counts only when no node gives 0 or 1.
int getMaxValidValue(int result, int value);
// The merged values of several nodes' lamp byte pairs; the flash code of a
// lamp that is off is left out. All -1 when there is no node.
Values mergeLamps(const QList<std::pair<int, int>>& lampBytes);

// The four lists of one display; a lamp stands in at most one.
template <typename T> struct LampLists {
    QList<T> slow, fast, steady, off;
    void removeEverywhere(const T& lamp)
    {
        slow.removeAll(lamp);
        fast.removeAll(lamp);
        steady.removeAll(lamp);
        off.removeAll(lamp);
    }
    void clear()
    {
        slow.clear();
        fast.clear();
        steady.clear();
        off.clear();
    }
};

// Files one lamp by its state and flash code: on with code 0 slow, 1 fast,
// 3 steady (2 keeps its list); off into the off list; states 2, 3 and -1
// keep it where it is.
template <typename T> void checkLampStatus(LampLists<T>& lists, int state, int flash, const T& lamp)
{
    auto only = [&](QList<T>& into) {
        lists.removeEverywhere(lamp);
        into.append(lamp);
    };
    if (state == 1) {
        if (flash == 0)
            only(lists.slow);
        else if (flash == 1)
            only(lists.fast);
        else if (flash == 3)
            only(lists.steady);
    } else if (state == 0) {
        only(lists.off);
    }
}

} // namespace lamps

// The table lamp display, mixed into the node table: the lamp cells of
// its table ("🔴", "🟡" in the AWL column, or empty).
class TableLampsStatus {
public:
    explicit TableLampsStatus(QTableWidget* table);
    virtual ~TableLampsStatus() = default;

    lamps::LampLists<QTableWidgetItem*> tableLamps;

    // Every cell of the steady list shows its glyph.
    void alwaysOnLamps();
    // The given cells (or those of the off list) are emptied.
    void stopLamps(const QList<QTableWidgetItem*>& cells);
    void stopLamps();
    // One tick: all cells of the list on when any is dark, else all dark.
    void flashLamps(const QList<QTableWidgetItem*>& cells);
    // The running switch: on starts both timers; off stops them, empties
    // every lamp cell of the table and the four lists.
    void setTableLampsRunning(bool on);
    bool tableLampsRunning() const { return running; }
    // Takes a cell out of every list (before its row moves or goes).
    void forgetCell(QTableWidgetItem* cell) { tableLamps.removeEverywhere(cell); }

    QTimer tableSlowTimer;
    QTimer tableFastTimer;

protected:
    QString glyphFor(const QTableWidgetItem* cell) const;
    QTableWidget* lampTable;

private:
    bool running = false;
};

// The side lamp display: four lamp names and their labels' colours.
class SideLampsStatus {
public:
    SideLampsStatus();
    virtual ~SideLampsStatus() = default;

    lamps::LampLists<QString> sideLamps;
    QHash<QString, MessageLabel*> lamp_dict;
    // The colour each lamp takes at its next tick.
    QHash<QString, QString> nextColour;
    // The current background of each lamp: "red", "yellow" or "none".
    QHash<QString, QString> background;

    // One tick of a list.
    void flashSideLamps(const QStringList& names);
    void setSideLampsRunning(bool on);
    bool sideLampsRunning() const { return running; }

    QTimer sideSlowTimer;
    QTimer sideFastTimer;

    static QString onColour(const QString& lamp);
    static QString styleFor(const QString& colour);

protected:
    void setBackground(const QString& lamp, const QString& colour);

private:
    bool running = false;
};

// The side labels "MIL", "RSL", "AWL", "Protect", top to bottom.
class SideLampIndicator : public QVBoxLayout, public SideLampsStatus {
    Q_OBJECT
public:
    explicit SideLampIndicator(DTCSignals* dtcSignals, QWidget* parent = nullptr);

    // The merged values last received; all 0 at construction.
    lamps::Values values() const { return m_values; }

public slots:
    // Four states then four flash codes. A change first stops and darkens
    // both displays; then the side lamps are filed again.
    void setValues(
        int mil, int rsl, int awl, int protect, int milFlash, int rslFlash, int awlFlash, int protectFlash);

private:
    DTCSignals* m_signals;
    lamps::Values m_values {};
};
