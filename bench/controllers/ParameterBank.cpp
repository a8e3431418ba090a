#include "ParameterBank.h"

#include "SimulatedController.h"

#include <algorithm>

namespace bench {

namespace {

Bytes bigEndian(int64_t v, int size)
{
    Bytes out(std::size_t(size), 0);
    for (int i = 0; i < size; ++i)
        out[std::size_t(size - 1 - i)] = uint8_t(uint64_t(v) >> (8 * i));
    return out;
}

int64_t signedOf(const Bytes& b)
{
    uint64_t u = 0;
    for (uint8_t c : b)
        u = (u << 8) | c;
    const int bits = int(b.size()) * 8;
    if (bits == 0 || bits >= 64)
        return int64_t(u);
    const uint64_t sign = uint64_t(1) << (bits - 1);
    return (u & sign) ? int64_t(u) - int64_t(sign << 1) : int64_t(u);
}

ParameterSpec number(uint16_t did, int size, int64_t raw, int64_t lo, int64_t hi)
{
    return { did, bigEndian(raw, size), lo, hi, false };
}

ParameterSpec boolean(uint16_t did, int size, bool on)
{
    return { did, bigEndian(on ? 1 : 0, size), 0, 1, false };
}

} // namespace

std::vector<ParameterSpec> standardParameters()
{
    std::vector<ParameterSpec> out;
    ParameterSpec text;
    text.did = 0x2000;
    const std::string id = "TVK-EF-2024-B07";
    text.value = Bytes(id.begin(), id.end());
    text.value.resize(16, 0);
    text.text = true;
    out.push_back(text);
    out.push_back(boolean(0x2100, 1, true)); // fan override
    out.push_back(boolean(0x2101, 1, false)); // reverse purge
    out.push_back(boolean(0x2102, 2, true)); // high idle request
    // 0x2103 (auxiliary heater) is not held.
    // Temperatures in 0.1 degC with -40 degC offset: 0 to 150 degC.
    out.push_back(number(0x2200, 2, 1375, 400, 1900)); // fan-on 97.5 degC
    out.push_back(number(0x2201, 2, 1290, 400, 1900)); // fan-off 89.0 degC
    out.push_back(number(0x2202, 1, 105, 40, 127)); // charge air 65 degC (1 degC, -40)
    out.push_back(number(0x2203, 2, 2850, 500, 4500)); // maximum fan speed, rpm
    out.push_back(number(0x2204, 2, 600, 20, 4000)); // ramp rate, 0.5 rpm/s
    out.push_back(number(0x2205, 1, 50, 0, 127)); // minimum duty, 0.5 %
    out.push_back(number(0x2206, 4, 5400, 60, 86400)); // purge interval, s
    out.push_back(number(0x2207, 3, 450, 10, 6000)); // purge duration, 0.1 s
    out.push_back(number(0x2208, 1, 15, 1, 100)); // hysteresis, 10 rpm
    out.push_back(number(0x2300, 2, 650, 400, 1000)); // battery coolant target 25.0 degC
    out.push_back(number(0x2301, 2, 730, 400, 1200)); // chiller enable 33.0 degC
    out.push_back(number(0x2302, 2, 210, 0, 400)); // pump trim 5.0 % (0.5, -100)
    out.push_back(number(0x2303, 4, 20240517, 0, 99999999)); // configuration code
    return out;
}

ParameterBank::ParameterBank(std::vector<ParameterSpec> specs)
{
    for (ParameterSpec& s : specs) {
        Entry e;
        e.value = s.value;
        e.spec = std::move(s);
        entries[e.spec.did] = std::move(e);
    }
}

std::shared_ptr<ParameterBank> ParameterBank::install(
    SimulatedController& controller, std::vector<ParameterSpec> specs)
{
    auto bank = std::make_shared<ParameterBank>(std::move(specs));
    controller.installUdsServices([bank](UdsServer& server, SimulatedController& c) {
        const UdsServer::Service readFallback = server.service(kSidReadDataByIdentifier);
        const UdsServer::Service writeFallback = server.service(kSidWriteDataByIdentifier);
        const UdsServer::Service resetFallback = server.service(kSidEcuReset);
        SimulatedController* ctrl = &c;
        server.addService(kSidReadDataByIdentifier,
            [bank, readFallback](const UdsRequest& r) { return bank->read(r, readFallback); });
        server.addService(kSidWriteDataByIdentifier, [bank, ctrl, writeFallback](const UdsRequest& r) {
            return bank->write(r, *ctrl, writeFallback);
        });
        server.addService(kSidEcuReset, [bank, ctrl, resetFallback](const UdsRequest& r) {
            return bank->reset(r, *ctrl, resetFallback);
        });
    });
    return bank;
}

std::optional<Bytes> ParameterBank::value(uint16_t did) const
{
    std::lock_guard<std::mutex> g(lock);
    auto it = entries.find(did);
    if (it == entries.end())
        return std::nullopt;
    return it->second.value;
}

void ParameterBank::setValue(uint16_t did, Bytes value)
{
    std::lock_guard<std::mutex> g(lock);
    auto it = entries.find(did);
    if (it != entries.end())
        it->second.value = std::move(value);
}

std::vector<uint16_t> ParameterBank::dids() const
{
    std::lock_guard<std::mutex> g(lock);
    std::vector<uint16_t> out;
    for (const auto& [did, e] : entries)
        out.push_back(did);
    return out;
}

void ParameterBank::setReadFault(uint16_t did, Fault fault, int nrc)
{
    std::lock_guard<std::mutex> g(lock);
    if (fault == Fault::None)
        readFaults.erase(did);
    else
        readFaults[did] = { fault, nrc };
}

void ParameterBank::setWriteNrc(uint16_t did, int nrc)
{
    std::lock_guard<std::mutex> g(lock);
    if (nrc == 0)
        writeNrcs.erase(did);
    else
        writeNrcs[did] = nrc;
}

void ParameterBank::setRequiredLevel(int level)
{
    std::lock_guard<std::mutex> g(lock);
    requiredLevel = level;
}

void ParameterBank::setRestartPause(std::chrono::milliseconds pause)
{
    std::lock_guard<std::mutex> g(lock);
    restartPause = pause;
}

int ParameterBank::writes() const
{
    std::lock_guard<std::mutex> g(lock);
    return writeCount;
}

int ParameterBank::resets() const
{
    std::lock_guard<std::mutex> g(lock);
    return resetCount;
}

int ParameterBank::reads() const
{
    std::lock_guard<std::mutex> g(lock);
    return readCount;
}

bool ParameterBank::allowed(SimulatedController& controller) const
{
    if (requiredLevel <= 0)
        return true;
    UdsDiagnosticServices* d = controller.udsDiagnostics();
    return d && d->unlockedLevel() >= requiredLevel;
}

UdsReply ParameterBank::read(const UdsRequest& r, const UdsServer::Service& fallback)
{
    const Bytes& d = r.data;
    if (d.size() == 3) {
        const uint16_t did = uint16_t(d[1] << 8 | d[2]);
        std::lock_guard<std::mutex> g(lock);
        auto it = entries.find(did);
        if (it != entries.end()) {
            if (auto f = readFaults.find(did); f != readFaults.end()) {
                if (f->second.first == Fault::Lost)
                    return UdsReply::none();
                return UdsReply::negative(Nrc(f->second.second));
            }
            ++readCount;
            Bytes out { uint8_t(kSidReadDataByIdentifier + kPositiveOffset), d[1], d[2] };
            out.insert(out.end(), it->second.value.begin(), it->second.value.end());
            return UdsReply::positive(out);
        }
    }
    return fallback ? fallback(r) : UdsReply::negative(Nrc::RequestOutOfRange);
}

UdsReply ParameterBank::write(
    const UdsRequest& r, SimulatedController& controller, const UdsServer::Service& fallback)
{
    const Bytes& d = r.data;
    if (d.size() >= 3) {
        const uint16_t did = uint16_t(d[1] << 8 | d[2]);
        std::lock_guard<std::mutex> g(lock);
        auto it = entries.find(did);
        if (it != entries.end()) {
            Entry& e = it->second;
            if (auto n = writeNrcs.find(did); n != writeNrcs.end())
                return UdsReply::negative(Nrc(n->second));
            if (!allowed(controller))
                return UdsReply::negative(Nrc::SecurityAccessDenied);
            const Bytes value(d.begin() + 3, d.end());
            if (value.size() != e.spec.value.size())
                return UdsReply::negative(Nrc::IncorrectLength);
            const bool restore = std::all_of(value.begin(), value.end(), [](uint8_t b) { return b == 0xFF; });
            if (restore) {
                e.value = e.spec.value;
            } else {
                if (!e.spec.text) {
                    const int64_t raw = signedOf(value);
                    if (raw < e.spec.minRaw || raw > e.spec.maxRaw)
                        return UdsReply::negative(Nrc::RequestOutOfRange);
                }
                e.value = value;
            }
            ++writeCount;
            return UdsReply::positive(
                Bytes { uint8_t(kSidWriteDataByIdentifier + kPositiveOffset), d[1], d[2] });
        }
    }
    return fallback ? fallback(r) : UdsReply::negative(Nrc::RequestOutOfRange);
}

UdsReply ParameterBank::reset(
    const UdsRequest& r, SimulatedController& controller, const UdsServer::Service& fallback)
{
    const Bytes& d = r.data;
    if (d.size() == 2 && (d[1] & 0x7F) == 0x02) {
        std::chrono::milliseconds pause;
        {
            std::lock_guard<std::mutex> g(lock);
            if (!allowed(controller))
                return UdsReply::negative(Nrc::SecurityAccessDenied);
            ++resetCount;
            pause = restartPause;
        }
        controller.restartAfterReply(pause);
        if (d[1] & 0x80) // reply suppressed
            return UdsReply::none();
        return UdsReply::positive(Bytes { uint8_t(kSidEcuReset + kPositiveOffset), 0x02 });
    }
    return fallback ? fallback(r) : UdsReply::negative(Nrc::SubFunctionNotSupported);
}

} // namespace bench
