#include "ControllerBench.h"

#include <cctype>
#include <cstdlib>

namespace bench {

std::optional<uint8_t> parseAddress(const std::string& text)
{
    std::string digits = text;
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
        base = 16;
    } else if (digits.size() > 1 && (digits.back() == 'h' || digits.back() == 'H')) {
        digits.pop_back();
        base = 16;
    }
    if (digits.empty() || digits.size() > 3)
        return std::nullopt;
    for (char c : digits)
        if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(c))
                         : std::isdigit(static_cast<unsigned char>(c))))
            return std::nullopt;
    const long v = std::strtol(digits.c_str(), nullptr, base);
    if (v < 0 || v > 0xFD) // 0xFE and 0xFF are no controller's
        return std::nullopt;
    return uint8_t(v);
}

ControllerBench::~ControllerBench()
{
    stop();
}

bool ControllerBench::add(std::unique_ptr<SimulatedController> controller, std::string* error)
{
    if (!controller)
        return false;
    for (const auto& c : all) {
        if (c->address() == controller->address()) {
            if (error)
                *error = controller->label() + " and " + c->label() + " share an address";
            return false;
        }
    }
    all.push_back(std::move(controller));
    return true;
}

bool ControllerBench::start(const std::string& bus, std::string* error, const std::string& root)
{
    for (const auto& c : all) {
        std::string why;
        if (!c->start(bus, &why, root)) {
            if (error)
                *error = c->label() + ": " + why;
            stop();
            return false;
        }
    }
    return true;
}

void ControllerBench::stop()
{
    for (const auto& c : all)
        c->stop();
}

SimulatedController* ControllerBench::find(const std::string& target) const
{
    const std::optional<uint8_t> address = parseAddress(target);
    for (const auto& c : all)
        if (c->label() == target || (address && c->address() == *address))
            return c.get();
    for (const auto& c : all)
        if (c->kind() == target)
            return c.get();
    return nullptr;
}

} // namespace bench
