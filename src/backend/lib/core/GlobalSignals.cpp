#include "core/GlobalSignals.h"

#include <QMetaType>

#include <cmath>
#include <limits>

GlobalSignalsContainer::GlobalSignalsContainer(QObject* parent)
    : QObject(parent)
{
    qRegisterMetaType<J1939Message>("J1939Message");
    qRegisterMetaType<DiagnosticMessage>("DiagnosticMessage");
    qRegisterMetaType<ConnectionStatus>("ConnectionStatus");
}

GlobalSignalsContainer& GlobalSignals()
{
    static GlobalSignalsContainer hub;
    return hub;
}

std::optional<int> toHubInt(double value)
{
    if (!std::isfinite(value) || value != std::trunc(value) || value < double(std::numeric_limits<int>::min())
        || value > double(std::numeric_limits<int>::max()))
        return std::nullopt;
    return int(value);
}
