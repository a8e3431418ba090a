#include "btms/BTMSManualCommands.h"

#include "core/GlobalVariables.h"
#include "efan/FunctionHelpers.h"

#include <cmath>

QByteArray float_to_byte_string(double value, int bytes)
{
    if (value == MANUAL_NO_COMMAND || std::isnan(value))
        return QByteArray(bytes, char(0xFF));
    const qint64 whole = qint64(std::trunc(value));
    QByteArray out(bytes, '\0');
    for (int i = 0; i < bytes; ++i)
        out[i] = char((quint64(whole) >> (8 * i)) & 0xFF);
    return out;
}

QByteArray toManualMessage1Data(
    double pumpPercent, double fanPwmPercent, double heaterWatts, double compressorRpm)
{
    const auto scaled = [](double v, double factor) { return v == MANUAL_NO_COMMAND ? v : v / factor; };
    return float_to_byte_string(scaled(pumpPercent, PUMP_SPEED_FACTOR), 1)
        + float_to_byte_string(scaled(fanPwmPercent, FAN_PWM_FACTOR), 1) + QByteArray(2, char(0xFF))
        + float_to_byte_string(heaterWatts, 2) + float_to_byte_string(compressorRpm, 2);
}

QByteArray toManualMessage2Data(double valvePercent)
{
    return float_to_byte_string(valvePercent, 1) + QByteArray(7, char(0xFF));
}

QByteArray manualStopData()
{
    return QByteArray(8, char(0xFF));
}

double fanSpeedToPwm(double speedPercent)
{
    return std::round((0.6666667 * speedPercent + 23.33333) * 10) / 10;
}

bool btmsIdentifiedOnBus()
{
    GlobalVariablesContainer& state = GlobalVariables();
    for (int address : state.allAddresses())
        if (state.identifiedSystem(address) == QLatin1String("BTMS"))
            return true;
    return false;
}
