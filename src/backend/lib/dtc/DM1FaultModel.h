#pragma once

// The program's one model of the active faults (DM1) the controllers
// broadcast, which every fault view shows. Faults are kept per source
// address and the model holds their union, ordered by source address: a
// controller's next DM1 replaces only its own faults, so a fault-free DM1
// from one controller never hides another's. Controllers send their DM1
// every second; the faults of a source that has sent none for GAUGE_TIMEOUT
// (monotonic clock) are dropped at the next DM1 of any source, so a
// controller that left the bus leaves no stale rows.
//
// Each DM1 is parsed once, here. After it the model emits `changed` when
// the union of the rows changed (not for the same DM1 again), then
// FireOverride and ReverseOverride (group GUI) once each, with whether any
// source reports the fire-override or the fan-reverse fault. ClearFaultBox
// drops every source's faults and always emits `changed`.
//
// Lives on the GUI thread. DM1Message (from the receive thread) and
// ClearFaultBox (from the connection thread) are taken on the emitting
// thread into the model's inbox, in emission order; the first one into an
// empty inbox posts one event to the model at high priority, so the GUI
// thread handles them ahead of the normal-priority work queued to it (the
// gauges' repaint steps, the E-Fan values' batches) and its event loop
// wakes for them at once. Emitted on the GUI thread itself, either is
// handled before the emission returns, after what the inbox already held.
// The event is told by its address, under the inbox's lock, and never read
// by our code: Qt makes it known to the GUI thread under its own lock.

#include "DiagnosticMessage.h"

#include <QObject>
#include <QStringList>

#include <map>
#include <memory>

class QEvent;

class DM1Metadata;

class DM1FaultModel : public QObject {
    Q_OBJECT

public:
    explicit DM1FaultModel(const DM1Metadata& metadata, QObject* parent = nullptr);
    ~DM1FaultModel() override;

    // Follows DM1Message and ClearFaultBox of the hub.
    void connectSignals();

    // The rows of every source's faults, in source order; empty without faults.
    const QStringList& rows() const { return shown; }
    bool hasFaults() const { return !by_source.empty(); }

public slots:
    void messageReceived(const DiagnosticMessage& message);
    void clear();

signals:
    void changed();

protected:
    bool event(QEvent* event) override;

private:
    struct Inbox;
    // GUI thread: handles what the inbox holds, one at a time in order (a
    // handling that leads to another emission on the GUI thread goes on
    // with the inbox's next).
    void handleInbox();

    // Takes the union of the sources' rows; true when it changed.
    bool updateRows();

    struct SourceFaults {
        QStringList rows;
        bool fire = false;
        bool reverse = false;
        double received = 0; // monotonic time of the source's last DM1
    };

    const DM1Metadata& metadata;
    std::map<quint8, SourceFaults> by_source;
    QStringList shown;
    // Shared with the hub's connections, which may still be running on
    // another thread while the model goes.
    std::shared_ptr<Inbox> inbox;
};
