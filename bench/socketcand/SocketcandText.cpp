#include "SocketcandText.h"

#include <cstdio>

namespace SocketcandText {

namespace {

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A hex number of 1 to `maxDigits` digits.
bool parseHex(const std::string& text, std::size_t maxDigits, uint32_t* value)
{
    if (text.empty() || text.size() > maxDigits)
        return false;
    uint32_t v = 0;
    for (char c : text) {
        if (!isHexDigit(c))
            return false;
        v = v * 16 + uint32_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    *value = v;
    return true;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

} // namespace

std::string frameElement(const vbus::Frame& frame, uint64_t wallUs)
{
    if (frame.errorFrame)
        return "< error 0 >";
    char head[64];
    std::snprintf(head, sizeof(head), "< frame %0*X %llu.%06llu ", frame.extended ? 8 : 3, unsigned(frame.id),
        static_cast<unsigned long long>(wallUs / 1000000u),
        static_cast<unsigned long long>(wallUs % 1000000u));
    std::string out = head;
    if (!frame.remote) {
        static const char kDigits[] = "0123456789ABCDEF";
        for (int i = 0; i < frame.dlc && i < 8; ++i) {
            out += kDigits[frame.data[i] >> 4];
            out += kDigits[frame.data[i] & 0x0F];
        }
    }
    out += " >";
    return out;
}

std::string errorElement(const std::string& reason)
{
    std::string out = "< error ";
    for (char c : reason.substr(0, 200))
        out += (c >= 0x20 && c < 0x7F && c != '<' && c != '>') ? c : '?';
    out += " >";
    return out;
}

std::vector<std::string> words(const std::string& content)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < content.size()) {
        while (i < content.size() && isSpace(content[i]))
            ++i;
        std::size_t start = i;
        while (i < content.size() && !isSpace(content[i]))
            ++i;
        if (i > start)
            out.push_back(content.substr(start, i - start));
    }
    return out;
}

bool parseSend(const std::vector<std::string>& w, vbus::Frame* frame, std::string* error)
{
    auto fail = [&](const std::string& why) {
        *error = why;
        return false;
    };
    if (w.size() < 3)
        return fail("send needs an identifier and a length");
    uint32_t id = 0;
    if (!parseHex(w[1], 8, &id))
        return fail("bad identifier " + w[1].substr(0, 16));
    if (id > vbus::kMaxExtendedId)
        return fail("identifier " + w[1] + " beyond 29 bits");
    uint32_t length = 0;
    if (!parseHex(w[2], 2, &length))
        return fail("bad length " + w[2].substr(0, 16));
    if (length > 8)
        return fail("length " + w[2] + " beyond 8");
    const std::size_t count = w.size() - 3;
    if (count != length)
        return fail(std::to_string(count) + " data bytes for length " + std::to_string(length));

    vbus::Frame f;
    f.id = id;
    f.extended = w[1].size() > 3 || id > vbus::kMaxStandardId;
    f.dlc = uint8_t(length);
    for (std::size_t i = 0; i < count; ++i) {
        uint32_t byte = 0;
        if (!parseHex(w[3 + i], 2, &byte))
            return fail("bad data byte " + w[3 + i].substr(0, 16));
        f.data[i] = uint8_t(byte);
    }
    *frame = f;
    return true;
}

bool parseFrame(const std::vector<std::string>& w, vbus::Frame* frame, std::string* error)
{
    auto fail = [&](const std::string& why) {
        *error = why;
        return false;
    };
    if (w.size() < 3 || w.size() > 4 || w[0] != "frame")
        return fail("a frame needs an identifier, a time and its data");
    uint32_t id = 0;
    if ((w[1].size() != 3 && w[1].size() != 8) || !parseHex(w[1], 8, &id))
        return fail("bad identifier " + w[1].substr(0, 16));
    vbus::Frame f;
    f.id = id;
    f.extended = w[1].size() == 8;
    if (!f.isValid())
        return fail("identifier " + w[1] + " beyond its format");
    const std::string data = w.size() == 4 ? w[3] : std::string();
    if (data.size() % 2 != 0 || data.size() > 16)
        return fail("bad data " + data.substr(0, 20));
    f.dlc = uint8_t(data.size() / 2);
    for (std::size_t i = 0; i < f.dlc; ++i) {
        uint32_t byte = 0;
        if (!parseHex(data.substr(2 * i, 2), 2, &byte))
            return fail("bad data " + data.substr(0, 20));
        f.data[i] = uint8_t(byte);
    }
    *frame = f;
    return true;
}

std::string sendElement(const vbus::Frame& frame)
{
    char head[48];
    std::snprintf(head, sizeof(head), "< send %0*X %u", frame.extended ? 8 : 3, unsigned(frame.id),
        unsigned(frame.dlc > 8 ? 8 : frame.dlc));
    std::string out = head;
    for (int i = 0; i < frame.dlc && i < 8; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof(byte), " %02X", unsigned(frame.data[i]));
        out += byte;
    }
    out += " >";
    return out;
}

void ElementReader::feed(const char* data, std::size_t size, std::vector<Item>* items)
{
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        switch (state_) {
        case State::Outside:
            if (c == '<') {
                state_ = State::Inside;
                content_.clear();
                strayReported_ = false;
            } else if (c == '\n') {
                strayReported_ = false;
            } else if (!isSpace(c) && !strayReported_) {
                items->push_back({ false, "text outside < >" });
                strayReported_ = true;
            }
            break;
        case State::Inside:
            if (c == '>') {
                items->push_back({ true, content_ });
                content_.clear();
                state_ = State::Outside;
            } else if (c == '<' || c == '\n') {
                items->push_back({ false, "element without closing >" });
                content_.clear();
                state_ = c == '<' ? State::Inside : State::Outside;
            } else if (content_.size() >= kMaxElement) {
                items->push_back({ false, "element longer than " + std::to_string(kMaxElement) + " bytes" });
                content_.clear();
                state_ = State::Discarding;
            } else {
                content_ += c;
            }
            break;
        case State::Discarding:
            if (c == '<') {
                state_ = State::Inside;
                content_.clear();
            } else if (c == '>' || c == '\n') {
                state_ = State::Outside;
            }
            break;
        }
    }
}

} // namespace SocketcandText
