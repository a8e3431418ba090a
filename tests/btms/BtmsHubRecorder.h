#pragma once

// Records every BTMS value the hub delivers on the GUI thread, as the
// program's own receivers see it: each emission in order, the last value
// of each signal, the ZJX information box and the status texts.

#include "btms/BTMSHub.h"
#include "core/GlobalSignals.h"

#include <QObject>
#include <QStringList>

#include <map>
#include <optional>
#include <utility>
#include <vector>

class BtmsHubRecorder : public QObject {
public:
    BtmsHubRecorder()
    {
        for (int i = 0; i < BTMS_SIGNAL_COUNT; ++i) {
            const BtmsSignal s = BtmsSignal(i);
            connectBtmsSignal(s, this, [this, s](double v) {
                emissions.emplace_back(s, v);
                last[s] = v;
            });
        }
        GlobalSignalsContainer& hub = GlobalSignals();
        connect(&hub.ZJX58RM0284, &ZJX58RM0284Container::info_box, this,
            [this](int mode, int state, double power, int coolant, int fault) {
                infoBoxes << QStringLiteral("%1,%2,%3,%4,%5")
                                 .arg(mode)
                                 .arg(state)
                                 .arg(power)
                                 .arg(coolant)
                                 .arg(fault);
            });
        connect(
            &hub, &GlobalSignalsContainer::StatusBarUpdate, this, [this](const QString& t) { texts << t; });
        connect(&hub.GUI, &GUISignalsContainer::ManualModeEnabled, this,
            [this](bool on) { manualMode << (on ? QStringLiteral("true") : QStringLiteral("false")); });
    }

    std::optional<double> value(BtmsSignal s) const
    {
        const auto it = last.find(s);
        return it == last.end() ? std::nullopt : std::optional<double>(it->second);
    }
    // Signals that took the no-value marker since `from` (an emission index).
    std::vector<BtmsSignal> markedSince(std::size_t from) const
    {
        std::vector<BtmsSignal> out;
        for (std::size_t i = from; i < emissions.size(); ++i)
            if (emissions[i].second == DEFAULT_VALUE_CODE)
                out.push_back(emissions[i].first);
        return out;
    }
    // Signals that took a value other than the marker since `from`.
    std::vector<BtmsSignal> valuedSince(std::size_t from) const
    {
        std::vector<BtmsSignal> out;
        for (std::size_t i = from; i < emissions.size(); ++i)
            if (emissions[i].second != DEFAULT_VALUE_CODE)
                out.push_back(emissions[i].first);
        return out;
    }

    std::vector<std::pair<BtmsSignal, double>> emissions;
    std::map<BtmsSignal, double> last;
    QStringList infoBoxes;
    QStringList texts;
    QStringList manualMode;
};
