#include "DiagnosticFaults.h"

#include "SimulatedController.h"

#include <algorithm>
#include <sstream>

namespace bench {

namespace {

uint8_t lampBits(Lamps::Mode m, bool flash)
{
    if (!flash)
        return m == Lamps::Mode::Off ? 0 : 1;
    switch (m) {
    case Lamps::Mode::Fast:
        return 1;
    case Lamps::Mode::Steady:
        return 3; // no flashing
    default:
        return 0; // slow; a lamp that is off sends 00 as well
    }
}

uint8_t packLamps(const Lamps& l, bool flash)
{
    return uint8_t(lampBits(l.mil, flash) << 6 | lampBits(l.rsl, flash) << 4 | lampBits(l.awl, flash) << 2
        | lampBits(l.protect, flash));
}

bool sameCode(const Dtc& a, uint32_t spn, uint8_t fmi)
{
    return a.spn == spn && a.fmi == fmi;
}

} // namespace

uint8_t Lamps::statusByte() const
{
    return packLamps(*this, false);
}

uint8_t Lamps::flashByte() const
{
    return packLamps(*this, true);
}

std::optional<Lamps> lampsFromText(const std::string& text)
{
    Lamps l;
    l.awl = Lamps::Mode::Off;
    if (text == "none")
        return l;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        const auto colon = item.find(':');
        const std::string name = item.substr(0, colon);
        const std::string mode = colon == std::string::npos ? "steady" : item.substr(colon + 1);
        Lamps::Mode m;
        if (mode == "steady" || mode == "on")
            m = Lamps::Mode::Steady;
        else if (mode == "slow")
            m = Lamps::Mode::Slow;
        else if (mode == "fast")
            m = Lamps::Mode::Fast;
        else if (mode == "off")
            m = Lamps::Mode::Off;
        else
            return std::nullopt;
        if (name == "mil")
            l.mil = m;
        else if (name == "rsl")
            l.rsl = m;
        else if (name == "awl")
            l.awl = m;
        else if (name == "protect" || name == "pl")
            l.protect = m;
        else
            return std::nullopt;
    }
    return l;
}

Bytes encodeDiagnosticMessage(uint8_t lampStatus, uint8_t lampFlash, const std::vector<Dtc>& dtcs)
{
    Bytes out;
    out.reserve(8 + 4 * dtcs.size());
    out.push_back(lampStatus);
    out.push_back(lampFlash);
    if (dtcs.empty())
        out.resize(6, 0x00);
    for (const Dtc& d : dtcs) {
        out.push_back(uint8_t(d.spn));
        out.push_back(uint8_t(d.spn >> 8));
        out.push_back(uint8_t(((d.spn >> 16) & 0x7) << 5 | (d.fmi & 0x1F)));
        out.push_back(uint8_t(d.occurrences & 0x7F)); // conversion method bit 0
    }
    if (out.size() < 8)
        out.insert(out.end(), 8 - out.size(), 0xFF);
    return out;
}

Bytes encodeDm22(uint8_t control, uint8_t reason, uint32_t spn, uint8_t fmi)
{
    return { control, reason, 0xFF, 0xFF, 0xFF, uint8_t(spn), uint8_t(spn >> 8),
        uint8_t(((spn >> 16) & 0x7) << 5 | (fmi & 0x1F)) };
}

void updateFaultLists(std::vector<Dtc>& active, std::vector<Dtc>& previous, std::vector<Dtc> next)
{
    for (const Dtc& old : active) {
        const bool stays = std::any_of(
            next.begin(), next.end(), [&](const Dtc& n) { return sameCode(n, old.spn, old.fmi); });
        const bool listed = std::any_of(
            previous.begin(), previous.end(), [&](const Dtc& p) { return sameCode(p, old.spn, old.fmi); });
        if (!stays && !listed)
            previous.push_back(old);
    }
    for (const Dtc& n : next)
        previous.erase(std::remove_if(previous.begin(), previous.end(),
                           [&](const Dtc& p) { return sameCode(p, n.spn, n.fmi); }),
            previous.end());
    active = std::move(next);
}

Bytes answerDm22(const Bytes& request, std::vector<Dtc>& active, std::vector<Dtc>& previous,
    std::optional<uint8_t> refusal)
{
    if (request.size() < 8)
        return {};
    const uint8_t control = request[0];
    const uint32_t spn = uint32_t(request[5]) | uint32_t(request[6]) << 8 | uint32_t(request[7] >> 5) << 16;
    const uint8_t fmi = request[7] & 0x1F;
    const auto find = [&](std::vector<Dtc>& list) {
        return std::find_if(list.begin(), list.end(), [&](const Dtc& d) { return sameCode(d, spn, fmi); });
    };
    if (control != kDm22ClearActive && control != kDm22ClearPreviouslyActive)
        return {}; // a reply, or a control byte we do not know: no answer
    const bool activeClear = control == kDm22ClearActive;
    const uint8_t ack = activeClear ? kDm22ActiveAck : kDm22PreviouslyActiveAck;
    const uint8_t nack = activeClear ? kDm22ActiveNack : kDm22PreviouslyActiveNack;
    if (refusal)
        return encodeDm22(nack, *refusal, spn, fmi);
    const auto inActive = find(active);
    const auto inPrevious = find(previous);
    if (activeClear) {
        if (inActive != active.end()) {
            active.erase(inActive);
            return encodeDm22(ack, 0xFF, spn, fmi);
        }
        if (inPrevious != previous.end()) {
            previous.erase(inPrevious);
            return encodeDm22(ack, 0xFF, spn, fmi);
        }
        return encodeDm22(nack, kDm22ReasonUnknownDtc, spn, fmi);
    }
    if (inPrevious != previous.end()) {
        previous.erase(inPrevious);
        return encodeDm22(ack, 0xFF, spn, fmi);
    }
    if (inActive != active.end())
        return encodeDm22(nack, kDm22ReasonNotPreviouslyActive, spn, fmi);
    return encodeDm22(nack, kDm22ReasonUnknownDtc, spn, fmi);
}

// The controller's side: handlers installed by its constructor.

Bytes SimulatedController::dm1Data() const
{
    const bool lit = !cfg.dtcs.empty();
    return encodeDiagnosticMessage(lit ? cfg.diagnostics.lamps.statusByte() : 0x00,
        lit ? cfg.diagnostics.lamps.flashByte() : 0x00, cfg.dtcs);
}

void SimulatedController::installDiagnostics()
{
    onRequest(kPgnDm2, [this](const Message&) {
        const std::vector<Dtc>& prev = cfg.diagnostics.previous;
        Message m { kDefaultPriority, kPgnDm2, cfg.address, kGlobalAddress,
            encodeDiagnosticMessage(0x00, 0x00, prev) };
        sendMessage(m, true);
    });
    const auto clearList = [this](bool active) {
        return [this, active](const Message& request) {
            if (active)
                cfg.dtcs.clear();
            else
                cfg.diagnostics.previous.clear();
            sendAck(request, active ? kPgnDm11 : kPgnDm3);
            if (active)
                sendDm1();
        };
    };
    onRequest(kPgnDm3, clearList(false));
    onRequest(kPgnDm11, clearList(true));
    onMessage(kPgnDm22, [this](const Message& m) {
        if (m.destination != cfg.address)
            return; // an individual clear is addressed to one node
        const bool hadActive = !cfg.dtcs.empty();
        const std::size_t before = cfg.dtcs.size();
        const Bytes reply
            = answerDm22(m.data, cfg.dtcs, cfg.diagnostics.previous, cfg.diagnostics.dm22Refusal);
        if (reply.empty())
            return;
        sendMessage(Message { kDefaultPriority, kPgnDm22, cfg.address, m.source, reply }, false);
        if (hadActive && cfg.dtcs.size() != before)
            sendDm1();
    });
    if (!cfg.diagnostics.schedule.empty()) {
        constexpr std::chrono::milliseconds tick { 50 };
        addTimer(tick, [this, tick] {
            if (!scheduleStart)
                scheduleStart = now() - tick;
            auto& schedule = cfg.diagnostics.schedule;
            while (!schedule.empty() && now() - *scheduleStart >= schedule.front().first) {
                updateFaultLists(cfg.dtcs, cfg.diagnostics.previous, schedule.front().second);
                schedule.erase(schedule.begin());
                sendDm1();
            }
        });
    }
}

void SimulatedController::applyActiveDtcs(std::vector<Dtc> dtcs)
{
    updateFaultLists(cfg.dtcs, cfg.diagnostics.previous, std::move(dtcs));
}

void SimulatedController::sendAck(const Message& request, uint32_t pgn)
{
    Bytes ack { 0x00, 0xFF, 0xFF, 0xFF, request.source, 0, 0, 0 };
    writePgn(ack.data() + 5, pgn);
    sendMessage(Message { kDefaultPriority, kPgnAcknowledgment, cfg.address, kGlobalAddress, ack }, true);
}

} // namespace bench
