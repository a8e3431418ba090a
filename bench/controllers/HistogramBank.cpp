/*
 * Keeps histograms that grow with time and answers UDS reads and writes of their records.
 * install() puts read() and write() in front of the controller's existing services, which still
 * get the requests these two do not handle. No timer drives the growth: advanceLocked() adds the
 * time since its last call whenever a record is read, the bins are reset or growth is switched.
 * One non-recursive mutex guards all state, so a method holding it must not call another that
 * locks, such as record().
 */
#include "HistogramBank.h"

#include "SimulatedController.h"

#include <cmath>

namespace bench {

namespace {

void put32(Bytes& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}

uint32_t clamp32(double v)
{
    // The limits are tested first because converting a double outside the range of uint32_t is
    // undefined. Fractions are dropped, so 359.9 is sent as 359.
    return v <= 0 ? 0 : v >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(std::floor(v));
}

} // namespace

std::vector<HistogramSpec> standardHistograms()
{
    std::vector<HistogramSpec> out;
    HistogramSpec coolant;
    coolant.name = "Coolant Temperature";
    coolant.xDid = 0xFD10;
    coolant.yDid = 0xFD11;
    coolant.totalDid = 0xFD12;
    coolant.lifeDid = 0xFD13;
    // Edges in 0.1 degC (factor 0.1, offset -40): -40 ... 140 degC.
    coolant.edges = { 0, 400, 600, 800, 1000, 1200, 1300, 1400, 1600, 1800 };
    coolant.start = { 360, 5400, 28800, 86400, 180000, 72000, 7200, 1800, 120, 0 };
    coolant.growth = { 0, 0, 0.2, 0.5, 1.0, 0.2, 0.05, 0, 0, 0 };
    coolant.totalStart = 381480;
    // Rated hours in seconds: 20000 hours are 72,000,000, which fits in 32 bits.
    coolant.life = 3600u * 20000u;
    out.push_back(coolant);

    HistogramSpec fan;
    fan.name = "Fan 1 Speed";
    fan.xDid = 0xFD20;
    fan.yDid = 0xFD21;
    fan.totalDid = 0xFD22;
    fan.lifeDid = 0xFD23;
    fan.edges = { 0, 500, 1000, 1500, 2000, 2500, 3000, 3500, 4000, 4500 }; // rpm
    fan.start = { 90000, 36000, 54000, 72000, 43200, 21600, 10800, 3600, 900, 60 };
    fan.growth = { 0.3, 0, 0.3, 0.4, 0, 0, 0, 0, 0, 0 };
    fan.totalStart = 332160;
    fan.life = 3600u * 30000u;
    out.push_back(fan);

    HistogramSpec pump;
    pump.name = "Coolant Pump Duty Cycle";
    pump.xDid = 0xFD30;
    pump.yDid = 0xFD31;
    pump.totalDid = 0xFD32;
    pump.edges = { 0, 10, 20, 30, 40, 50, 60, 70, 80, 90 }; // %
    pump.start = { 1200, 2400, 3600, 7200, 14400, 28800, 14400, 7200, 3600, 1800 };
    pump.growth = { 0, 0, 0, 0, 0.5, 0.5, 0, 0, 0, 0 };
    pump.totalStart = 84600;
    out.push_back(pump);

    // totalDid and lifeDid stay 0, so record() offers only edges and values for this histogram.
    HistogramSpec ambient;
    ambient.name = "Ambient Temperature";
    ambient.xDid = 0xFD40;
    ambient.yDid = 0xFD41;
    ambient.edges = { 0, 200, 300, 400, 500, 600, 700, 800, 900, 1000 };
    ambient.start = { 40, 600, 3600, 18000, 36000, 54000, 28800, 3600, 300, 0 };
    ambient.growth = { 0, 0, 0, 0, 0.3, 0.6, 0.1, 0, 0, 0 };
    out.push_back(ambient);
    return out;
}

HistogramBank::HistogramBank(std::vector<HistogramSpec> specs)
{
    for (HistogramSpec& s : specs) {
        Histogram h;
        // The bins are kept as doubles so that rates such as 0.05 per second add up between reads.
        for (std::size_t i = 0; i < 10; ++i)
            h.bins[i] = s.start[i];
        h.total = s.totalStart;
        h.spec = std::move(s);
        histograms.push_back(std::move(h));
    }
}

std::shared_ptr<HistogramBank> HistogramBank::install(
    SimulatedController& controller, std::vector<HistogramSpec> specs)
{
    auto bank = std::make_shared<HistogramBank>(std::move(specs));
    controller.installUdsServices([bank](UdsServer& server, SimulatedController& c) {
        // Fetched before the new services are added; afterwards the lookup could return the
        // service installed here, and the fallback would call itself.
        const UdsServer::Service readFallback = server.service(kSidReadDataByIdentifier);
        const UdsServer::Service writeFallback = server.service(0x2E);
        SimulatedController* ctrl = &c;
        server.addService(kSidReadDataByIdentifier,
            [bank, ctrl, readFallback](const UdsRequest& r) { return bank->read(r, *ctrl, readFallback); });
        server.addService(
            0x2E, [bank, writeFallback](const UdsRequest& r) { return bank->write(r, writeFallback); });
    });
    return bank;
}

// The caller must hold the lock.
void HistogramBank::advanceLocked(Clock::time_point now)
{
    const double dt = std::chrono::duration<double>(now - last).count();
    // Moved on even while growth is off, so a pause is not added later as one big step.
    last = now;
    if (!growing || dt <= 0)
        return;
    for (Histogram& h : histograms) {
        double added = 0;
        for (std::size_t i = 0; i < 10; ++i) {
            h.bins[i] += h.spec.growth[i] * dt;
            added += h.spec.growth[i] * dt;
        }
        // The total gains the elapsed time once if any bin grew, not the sum of the bin growth.
        // Ten seconds add 19.5 to the coolant bins together and 10 to their total.
        if (h.spec.totalDid)
            h.total += added > 0 ? dt : 0;
    }
}

std::optional<Bytes> HistogramBank::record(uint16_t did)
{
    std::lock_guard<std::mutex> g(lock);
    advanceLocked(Clock::now());
    for (const Histogram& h : histograms) {
        Bytes out;
        if (did == h.spec.xDid) {
            for (uint32_t e : h.spec.edges)
                put32(out, e);
            return out;
        }
        if (did == h.spec.yDid) {
            for (double v : h.bins)
                put32(out, clamp32(v));
            return out;
        }
        // The test for 0 keeps identifier 0 from matching a histogram that has no total.
        if (h.spec.totalDid && did == h.spec.totalDid) {
            put32(out, clamp32(h.total));
            return out;
        }
        if (h.spec.lifeDid && did == h.spec.lifeDid) {
            put32(out, h.spec.life);
            return out;
        }
    }
    return std::nullopt;
}

// Returns the values as of the last advance without adding the time since; an unknown identifier
// gives ten zeros.
std::array<uint32_t, 10> HistogramBank::bins(uint16_t yDid) const
{
    std::lock_guard<std::mutex> g(lock);
    std::array<uint32_t, 10> out {};
    for (const Histogram& h : histograms) {
        if (h.spec.yDid == yDid) {
            for (std::size_t i = 0; i < 10; ++i)
                out[i] = clamp32(h.bins[i]);
        }
    }
    return out;
}

void HistogramBank::setGrowing(bool on)
{
    std::lock_guard<std::mutex> g(lock);
    // Settles the time so far under the old setting before the flag changes.
    advanceLocked(Clock::now());
    growing = on;
}

void HistogramBank::setBins(uint16_t yDid, const std::array<uint32_t, 10>& raw)
{
    // Leaves the total and last alone, so growth since the last advance lands on top of the new
    // values. Call setGrowing(false) first when exact values matter.
    std::lock_guard<std::mutex> g(lock);
    for (Histogram& h : histograms) {
        if (h.spec.yDid == yDid) {
            for (std::size_t i = 0; i < 10; ++i)
                h.bins[i] = raw[i];
        }
    }
}

void HistogramBank::setReadFault(uint16_t did, ReadFault fault, int param)
{
    // A fault stays in force for every read of the identifier until None removes it.
    std::lock_guard<std::mutex> g(lock);
    if (fault == ReadFault::None)
        readFaults.erase(did);
    else
        readFaults[did] = { fault, param };
}

void HistogramBank::setWriteNrc(int nrc)
{
    std::lock_guard<std::mutex> g(lock);
    writeNrc = nrc;
}

int HistogramBank::resets() const
{
    std::lock_guard<std::mutex> g(lock);
    return resetCount;
}

UdsReply HistogramBank::read(
    const UdsRequest& r, SimulatedController& controller, const UdsServer::Service& fallback)
{
    const Bytes& d = r.data;
    // Only requests for a single identifier are answered here; longer ones go to the fallback.
    if (d.size() == 3) {
        const uint16_t did = uint16_t(d[1] << 8 | d[2]);
        std::optional<std::pair<ReadFault, int>> fault;
        {
            // The fault is copied and the lock released before record() takes it again.
            std::lock_guard<std::mutex> g(lock);
            if (auto it = readFaults.find(did); it != readFaults.end())
                fault = it->second;
        }
        // Faults apply only to identifiers the bank holds.
        if (auto value = record(did)) {
            if (fault && fault->first == ReadFault::Lost)
                return UdsReply::none();
            if (fault && fault->first == ReadFault::Negative)
                return UdsReply::negative(Nrc(fault->second));
            // Arranged before the reply is returned. A value record makes 43 bytes: 6 in the first
            // frame and 37 in six consecutive ones, so a param below 6 cuts it short.
            if (fault && fault->first == ReadFault::Partial)
                controller.cutNextUdsReply(r.source, std::size_t(fault->second));
            Bytes out { uint8_t(kSidReadDataByIdentifier + kPositiveOffset), d[1], d[2] };
            out.insert(out.end(), value->begin(), value->end());
            return UdsReply::positive(out);
        }
    }
    return fallback ? fallback(r) : UdsReply::negative(Nrc::RequestOutOfRange);
}

UdsReply HistogramBank::write(const UdsRequest& r, const UdsServer::Service& fallback)
{
    const Bytes& d = r.data;
    if (d.size() >= 3) {
        const uint16_t did = uint16_t(d[1] << 8 | d[2]);
        std::lock_guard<std::mutex> g(lock);
        for (Histogram& h : histograms) {
            // Only value records can be written; other identifiers reach the fallback once the
            // lock is released.
            if (did != h.spec.yDid)
                continue;
            // A scripted NRC comes before the length check, so it answers malformed writes too.
            if (writeNrc)
                return UdsReply::negative(Nrc(writeNrc));
            // Service byte, two identifier bytes and ten 4-byte values.
            if (d.size() != 3 + 40)
                return UdsReply::negative(Nrc::IncorrectLength);
            // Brings last up to now; otherwise the next read would add time from before the reset
            // to the zeroed bins.
            advanceLocked(Clock::now());
            h.bins.fill(0);
            h.total = 0;
            ++resetCount;
            return UdsReply::positive(Bytes { uint8_t(0x2E + kPositiveOffset), d[1], d[2] });
        }
    }
    return fallback ? fallback(r) : UdsReply::negative(Nrc::ServiceNotSupported);
}

} // namespace bench
