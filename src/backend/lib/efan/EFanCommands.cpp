#include "efan/EFanCommands.h"

#include "core/GlobalVariables.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace efan {

std::vector<TimeoutEvent> checkTimeouts(const std::array<double, STAMP_COUNT>& stamps, double now)
{
    auto silent = [&](Stamp s) { return now - stamps[size_t(s)] > GAUGE_TIMEOUT; };
    std::vector<TimeoutEvent> out;
    out.reserve(40);
    if (silent(Stamp::B100))
        out.push_back({ TimeoutSignal::Bank1Timeout });
    if (silent(Stamp::B200))
        out.push_back({ TimeoutSignal::Bank2Timeout });
    if (silent(Stamp::B300))
        out.push_back({ TimeoutSignal::Bank3Timeout });
    if (silent(Stamp::ECP_B100)) {
        out.push_back({ TimeoutSignal::FanN1Error, ERR_TIMEOUT });
        out.push_back({ TimeoutSignal::FanN2Error, ERR_TIMEOUT });
        out.push_back({ TimeoutSignal::Bank1_9A_Update, 0 });
    }
    if (silent(Stamp::MCP_B100)) {
        out.push_back({ TimeoutSignal::FanP1Error, ERR_TIMEOUT });
        out.push_back({ TimeoutSignal::FanP2Error, ERR_TIMEOUT });
        out.push_back({ TimeoutSignal::FanP3Error, ERR_TIMEOUT });
        out.push_back({ TimeoutSignal::Bank1_98_Update, 0 });
    }
    static const std::array<std::pair<TimeoutSignal, Stamp>, 22> flags = { {
        { TimeoutSignal::ThermistorTempError, Stamp::B400 },
        { TimeoutSignal::TransOilTempError, Stamp::FEF8 },
        { TimeoutSignal::E0FF03_error, Stamp::E0FF03 },
        { TimeoutSignal::ACTMError, Stamp::E0FF03 },
        { TimeoutSignal::E00003_error, Stamp::E00003 },
        { TimeoutSignal::E04E03_error, Stamp::E04E03 },
        { TimeoutSignal::E09903_error, Stamp::E09903 },
        { TimeoutSignal::E04E27_error, Stamp::E04E27 },
        { TimeoutSignal::E04E80_error, Stamp::E04E80 },
        { TimeoutSignal::E0FF80_error, Stamp::E0FF80 },
        { TimeoutSignal::PCSError, Stamp::E0FF80 },
        { TimeoutSignal::E0FF00_error, Stamp::E0FF00 },
        { TimeoutSignal::E0FF66_error, Stamp::E0FF66 },
        { TimeoutSignal::WAVEError, Stamp::E0FF66 },
        { TimeoutSignal::EngineLoadError, Stamp::F003 },
        { TimeoutSignal::EngineRPMError, Stamp::F004 },
        { TimeoutSignal::CoolantTempError, Stamp::FEEE },
        { TimeoutSignal::VehicleSpeedError, Stamp::FEF1 },
        { TimeoutSignal::IMTError, Stamp::FEF6 },
        { TimeoutSignal::VoltageError, Stamp::FEF7 },
        { TimeoutSignal::ECP_78FF5A_Error, Stamp::ECP_78FF5A },
        { TimeoutSignal::MCP_75FF5A_Error, Stamp::MCP_75FF5A },
    } };
    for (const auto& [signal, stamp] : flags)
        out.push_back({ signal, silent(stamp) ? 1 : 0 });
    return out;
}

double nextTimeoutChange(const std::array<double, STAMP_COUNT>& stamps, double now)
{
    double soonest = std::numeric_limits<double>::infinity();
    for (const double stamp : stamps) {
        if (!(now - stamp > GAUGE_TIMEOUT))
            soonest = std::min(soonest, stamp + GAUGE_TIMEOUT);
    }
    return soonest;
}

double nextTimeoutCheck(double started, double period, double after)
{
    if (!std::isfinite(after))
        return after;
    // Silent means strictly past its time: a tick on `after` itself is too early.
    const double ticks = std::max(1.0, std::floor((after - started) / period) + 1.0);
    return started + ticks * period;
}

namespace {

// The value in whole tenths of a percent, at least 3.0 %.
long tenths(double percent)
{
    const long t = std::lround(percent * 10);
    return std::max(t, 30L);
}

QByteArray filler(int n)
{
    return QByteArray(n, char(0xFF));
}

} // namespace

int newCommandByte(double percent)
{
    return int(tenths(percent) / 5);
}

int oldCommandByte(double percent)
{
    return int(tenths(percent) / 4);
}

std::vector<CommandFrame> commandFrames(
    double rad, double cac, double oc, const std::vector<CommandTarget>& targets)
{
    QByteArray fresh;
    fresh.append(char(newCommandByte(rad)));
    fresh.append(char(newCommandByte(cac)));
    fresh.append(char(newCommandByte(oc)));
    fresh.append(filler(5));
    auto old = [](double v) { return filler(4) + QByteArray(1, char(oldCommandByte(v))) + filler(3); };
    const QByteArray oldRad = old(rad), oldCac = old(cac), oldOc = old(oc);

    std::vector<CommandFrame> frames;
    for (const CommandTarget& t : targets) {
        if (!t.oldForm) {
            frames.push_back({ EFAN_MANUAL_MODE_PGN, NEW_COMMAND_PRIORITY, t.address, fresh });
            continue;
        }
        frames.push_back(
            { OLD_EFAN_MANUAL_MODE_PGN_RAD, OLD_COMMAND_PRIORITY, OLD_COMMAND_DESTINATION, oldRad });
        frames.push_back(
            { OLD_EFAN_MANUAL_MODE_PGN_CAC, OLD_COMMAND_PRIORITY, OLD_COMMAND_DESTINATION, oldCac });
        frames.push_back(
            { OLD_EFAN_MANUAL_MODE_PGN_OC, OLD_COMMAND_PRIORITY, OLD_COMMAND_DESTINATION, oldOc });
    }
    return frames;
}

} // namespace efan
