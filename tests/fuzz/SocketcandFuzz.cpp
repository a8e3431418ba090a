// The socketcand text protocol: a "send" element that parses gives a valid
// frame, and that frame written as a "send" element parses back to itself.

#include "FuzzCheck.h"
#include "SocketcandText.h"

#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string content(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> words = SocketcandText::words(content);
    vbus::Frame frame;
    std::string error;
    if (!SocketcandText::parseSend(words, &frame, &error))
        return 0;
    FUZZ_CHECK(frame.dlc <= 8);
    FUZZ_CHECK(frame.id <= (frame.extended ? 0x1FFFFFFFu : 0x7FFu));
    char head[64];
    std::snprintf(head, sizeof head, frame.extended ? "send %08X %u" : "send %03X %u", unsigned(frame.id),
        unsigned(frame.dlc));
    std::string text = head;
    for (int k = 0; k < frame.dlc; ++k) {
        char b[4];
        std::snprintf(b, sizeof b, " %02X", unsigned(frame.data[k]));
        text += b;
    }
    vbus::Frame back;
    FUZZ_CHECK(SocketcandText::parseSend(SocketcandText::words(text), &back, &error));
    FUZZ_CHECK(back.id == frame.id && back.extended == frame.extended && back.dlc == frame.dlc);
    FUZZ_CHECK(std::equal(back.data.begin(), back.data.begin() + back.dlc, frame.data.begin()));
    // The frame element of it is well formed.
    const std::string element = SocketcandText::frameElement(frame, 1234567);
    FUZZ_CHECK(element.size() > 4 && element.front() == '<' && element.back() == '>');
    return 0;
}
