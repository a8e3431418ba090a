#pragma once

// The dashboards' view of the active faults (DM1) that the controllers
// broadcast: a caption, and a list that is red while any fault is active and
// green otherwise. A click on a shown fault opens the same list in a window
// of its own.
//
// Faults are kept per source address, and the box shows their union, ordered
// by source address: a controller's next DM1 replaces only its own faults,
// so a fault-free DM1 from one controller never hides another's. Controllers
// send their DM1 every second; the faults of a source that has sent none for
// GAUGE_TIMEOUT (monotonic clock) are dropped at the next DM1 of any source,
// so a controller that left the bus leaves no stale rows. After every
// DM1 the box emits FireOverride and then ReverseOverride (group GUI) with
// whether any source reports the fire-override or the fan-reverse fault.
//
// Every box and pop-up follows the hub by itself, so all of them show the
// same content. They live on the GUI thread; DM1Message (from the receive
// thread) and ClearFaultBox (from the connection thread) arrive queued.

#include "DiagnosticMessage.h"

#include <QLabel>
#include <QListView>
#include <QStringList>

#include <map>
#include <memory>

class QStandardItemModel;
class DM1FaultPopup;

// The caption "Active Faults (DM1)".
class DM1FaultLabel : public QLabel {
    Q_OBJECT

public:
    explicit DM1FaultLabel(QWidget* parent = nullptr);
};

class DM1FaultBox : public QListView {
    Q_OBJECT

public:
    static inline const QString NO_FAULTS_STYLE = QStringLiteral("background-color: rgb(0, 255, 0);");
    static inline const QString FAULTS_STYLE = QStringLiteral("background-color: rgb(255, 0, 0);");

    // With `enable_popup` the box builds its pop-up window.
    explicit DM1FaultBox(bool enable_popup = true, QWidget* parent = nullptr);
    ~DM1FaultBox() override;

    void enablePopup() { popup_enabled = true; }
    void disablePopup() { popup_enabled = false; }
    // The shown list holds faults.
    bool hasFaults() const { return fault_detected; }
    // The rows shown, top to bottom.
    QStringList rows() const;
    // The pop-up window; null when built without one.
    DM1FaultPopup* popup() const { return popup_.get(); }

public slots:
    // One decoded DM1: its source's faults are replaced, the list rebuilt.
    void messageReceived(const DiagnosticMessage& message);
    // Every source's faults are dropped: "(No Active Faults)" on green.
    void resetFaultCodes();
    // Shows the pop-up when it is enabled and faults are shown.
    void openDM1FaultWindow();

private:
    struct SourceFaults {
        QStringList rows;
        bool fire = false;
        bool reverse = false;
        double received = 0; // monotonic time of the source's last DM1
    };

    // Shows `rows` in a new model, releasing the previous one.
    void showRows(const QStringList& rows, bool faults);

    QStandardItemModel* model_ = nullptr;
    std::map<quint8, SourceFaults> faults_by_source;
    bool fault_detected = false;
    bool popup_enabled = false;
    std::unique_ptr<DM1FaultPopup> popup_;
};

// The fault list in a top-level window of its own; it has no pop-up, and
// closing it only hides it.
class DM1FaultPopup : public DM1FaultBox {
    Q_OBJECT

public:
    explicit DM1FaultPopup(QWidget* parent = nullptr);
};
