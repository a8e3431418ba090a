#include "CandumpLogger.h"

#include "J1939.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace bench {

std::string candumpFrame(const vbus::Frame& f)
{
    char id[16];
    if (f.errorFrame)
        std::snprintf(id, sizeof(id), "%08X#", unsigned(kCandumpErrorFlag | (f.id & vbus::kMaxExtendedId)));
    else if (f.extended)
        std::snprintf(id, sizeof(id), "%08X#", unsigned(f.id & vbus::kMaxExtendedId));
    else
        std::snprintf(id, sizeof(id), "%03X#", unsigned(f.id & vbus::kMaxStandardId));
    std::string s = id;
    const uint8_t dlc = f.dlc > 8 ? 8 : f.dlc;
    if (f.remote) {
        s += "R";
        if (dlc > 0)
            s += char('0' + dlc);
        return s;
    }
    return s + toHex(f.data.data(), dlc);
}

std::string candumpLine(const vbus::Frame& f, const std::string& bus, int64_t wallMinusMonotonicUs)
{
    const int64_t us = int64_t(f.timestampUs) + wallMinusMonotonicUs;
    const unsigned long long t = us < 0 ? 0ull : (unsigned long long)us;
    char time[48];
    std::snprintf(time, sizeof(time), kCandumpTimeFormat, t / 1000000ull, t % 1000000ull);
    return time + bus + " " + candumpFrame(f);
}

int64_t wallMinusMonotonicUs()
{
    timespec wall {};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const int64_t wallUs = int64_t(wall.tv_sec) * 1000000 + wall.tv_nsec / 1000;
    return wallUs - int64_t(vbus::nowUs());
}

std::unique_ptr<CandumpLogger> CandumpLogger::open(
    const std::string& bus, const std::string& path, std::string* error, const std::string& root)
{
    std::unique_ptr<CandumpLogger> logger(new CandumpLogger);
    if (path == "-") {
        logger->out = stdout;
    } else {
        logger->out = std::fopen(path.c_str(), "w");
        if (!logger->out) {
            if (error)
                *error = "cannot write " + path + ": " + std::strerror(errno);
            return nullptr;
        }
        logger->ownsFile = true;
    }
    logger->member = root.empty() ? vbus::Member::join(bus, error) : vbus::Member::joinAt(root, bus, error);
    if (!logger->member) {
        if (logger->ownsFile)
            std::fclose(logger->out);
        return nullptr;
    }
    logger->bus = bus;
    logger->offsetUs = wallMinusMonotonicUs();
    CandumpLogger* raw = logger.get();
    logger->thread = std::thread([raw] { raw->run(); });
    return logger;
}

CandumpLogger::~CandumpLogger()
{
    stop();
}

void CandumpLogger::run()
{
    while (!stopping) {
        auto frame = member->receive(std::chrono::milliseconds(200));
        if (!frame)
            continue;
        do {
            std::fputs((candumpLine(*frame, bus, offsetUs) + "\n").c_str(), out);
            ++written;
        } while ((frame = member->receive(std::chrono::milliseconds(0))));
        std::fflush(out); // a reader of the file sees every batch at once
    }
}

void CandumpLogger::stop()
{
    if (!thread.joinable())
        return;
    stopping = true;
    thread.join();
    // The frames that came in before the stop.
    while (auto frame = member->receive(std::chrono::milliseconds(0))) {
        std::fputs((candumpLine(*frame, bus, offsetUs) + "\n").c_str(), out);
        ++written;
    }
    member.reset();
    if (ownsFile)
        std::fclose(out);
    else
        std::fflush(out);
    out = nullptr;
}

} // namespace bench
