#include "dtc/DM1FaultModel.h"

#include "Log.h"
#include "MonotonicClock.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "dtc/DM1MessageParser.h"

#include <exception>

DM1FaultModel::DM1FaultModel(const DM1Metadata& table, QObject* parent)
    : QObject(parent)
    , metadata(table)
{
}

void DM1FaultModel::connectSignals()
{
    connect(&GlobalSignals().GUI, &GUISignalsContainer::ClearFaultBox, this, &DM1FaultModel::clear);
    connect(
        &GlobalSignals().RP1210, &RP1210SignalsContainer::DM1Message, this, &DM1FaultModel::messageReceived);
}

bool DM1FaultModel::updateRows()
{
    QStringList now;
    for (const auto& [source, faults] : by_source)
        now += faults.rows;
    if (now == shown)
        return false;
    shown = std::move(now);
    return true;
}

void DM1FaultModel::messageReceived(const DiagnosticMessage& message)
{
    try {
        const DM1MessageParser parser(message, metadata);
        const double now = MonotonicClock::now();
        if (parser.hasFaults())
            by_source[message.source()] = { parser.getRows(), parser.isFireOn(), parser.isReverseOn(), now };
        else
            by_source.erase(message.source());
        for (auto it = by_source.begin(); it != by_source.end();) {
            if (isTimedOut(it->second.received, GAUGE_TIMEOUT))
                it = by_source.erase(it);
            else
                ++it;
        }
        bool fire = false;
        bool reverse = false;
        for (const auto& [source, faults] : by_source) {
            fire = fire || faults.fire;
            reverse = reverse || faults.reverse;
        }
        // A controller repeats its DM1 every second: the views hear only of
        // a change of the rows.
        if (updateRows())
            emit changed();
        emit GlobalSignals().GUI.FireOverride(fire);
        emit GlobalSignals().GUI.ReverseOverride(reverse);
    } catch (const std::exception& e) {
        Log::error(
            QStringLiteral("In DM1FaultBox.matrixReceived(): %1").arg(QString::fromLocal8Bit(e.what())));
    }
}

void DM1FaultModel::clear()
{
    by_source.clear();
    updateRows();
    // A clear repaints the views whatever they showed.
    emit changed();
}
