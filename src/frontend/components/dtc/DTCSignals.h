#pragma once

// The signals through which the parts of one diagnostic monitor window talk
// to each other: the node table, the two lamp displays, the DTC tables and
// the window. One object per window; every signal is emitted and received
// on the GUI thread, so an emission runs its receivers before it returns.

#include "J1939Message.h"

#include <QObject>
#include <QSet>
#include <QString>

class DTCSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    // (node name, receive time, DM1): a new node or a changed DM1, for the DTC tables.
    void AddDataToBottomTabs(const QString& name, const QString& time, const J1939Message& message);
    // Merged MIL, RSL, AWL and Protect states, then their flash codes, for the side lamps.
    void ReceiveSideLabelValues(
        int mil, int rsl, int awl, int protect, int milFlash, int rslFlash, int awlFlash, int protectFlash);
    // The running switches of the table and side lamp displays.
    void ChangeTableCheckBoxState(bool on);
    void ChangeSideCheckBoxState(bool on);
    // The names of the selected nodes (empty: no selection).
    void SelectedNodes(const QSet<QString>& names);
    // Asks the node table for the request targets; answered at once by ReturnAddresses.
    void RequestAddresses();
    // Target addresses, upper-case hexadecimal without "0x".
    void ReturnAddresses(const QSet<QString>& addresses);
    void ClearOneDTCInLampTable(int address);
    void ClearOneDTCInTab(int address, int position);
    void ClearLampTableSelection();
    void StopLampTableTimeoutRow();
};
