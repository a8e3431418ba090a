// The parts of the virtual bus that do not depend on how members reach
// each other: the frame value, the time stamp and bus names. Shared by the
// Unix-socket bus and the loopback one the Windows fake drivers use.
#include "VBus.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace vbus {

bool Frame::isValid() const
{
    if (dlc > 8)
        return false;
    return extended ? id <= kMaxExtendedId : id <= kMaxStandardId;
}

Frame Frame::make(uint32_t id, std::initializer_list<uint8_t> bytes, bool extended)
{
    Frame f;
    f.id = id;
    f.extended = extended;
    f.dlc = uint8_t(std::min<std::size_t>(bytes.size(), 8));
    std::copy_n(bytes.begin(), f.dlc, f.data.begin());
    return f;
}

bool operator==(const Frame& a, const Frame& b)
{
    return a.id == b.id && a.extended == b.extended && a.errorFrame == b.errorFrame && a.remote == b.remote
        && a.dlc == b.dlc
        && std::equal(a.data.begin(), a.data.begin() + std::min<int>(a.dlc, 8), b.data.begin());
}

uint64_t nowUs()
{
    using namespace std::chrono;
    return uint64_t(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

bool isValidBusName(const std::string& bus)
{
    if (bus.empty() || bus.size() > 64 || bus == "." || bus == "..")
        return false;
    return std::all_of(bus.begin(), bus.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.'
            || c == '_' || c == '-';
    });
}

std::string busNameFromEnvironment()
{
    const char* name = std::getenv("TARVIK_VBUS_NAME");
    if (name && isValidBusName(name))
        return name;
    return "default";
}

} // namespace vbus
