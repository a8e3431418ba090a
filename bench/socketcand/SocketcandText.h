#pragma once

// The text of the socketcand protocol: elements "< ... >" on a TCP stream.
//
// Frames go out as "< frame ID SECONDS.MICROSECONDS DATA >": the identifier in
// upper-case hex, 8 digits for a 29-bit and 3 for an 11-bit identifier, the
// data bytes as one run of upper-case hex digits. With no data the two spaces
// around the empty run stay, so that readers splitting on single spaces still
// find an (empty) data field. A remote frame goes out without data (the text
// has no flag for it); an error frame as "< error 0 >".
//
// Frames come in as "< send ID LENGTH BYTE ... >": hex identifier of 1 to 8
// digits, taken as 29-bit when written with more than 3 digits or above 0x7FF
// (python-can writes identifiers without leading zeros), the length 0 to 8,
// then exactly that many bytes of 1 or 2 hex digits each.

#include "VBus.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace SocketcandText {

// Longest element content accepted; a longer one is refused.
constexpr std::size_t kMaxElement = 4096;

// "< frame ... >" (or "< error 0 >" for an error frame); `wallUs` is the
// frame's time in microseconds since the epoch.
std::string frameElement(const vbus::Frame& frame, uint64_t wallUs);

// "< error REASON >" with anything but printable ASCII and the brackets
// replaced, so the reply stays one element.
std::string errorElement(const std::string& reason);

// The words of an element's content, split on spaces, tabs and returns.
std::vector<std::string> words(const std::string& content);

// Parses the words of a send element ("send", id, length, bytes...). False
// with the reason when any field is malformed.
bool parseSend(const std::vector<std::string>& words, vbus::Frame* frame, std::string* error);

// Parses the words of a frame element ("frame", id, seconds, data) as the
// server sends it: 8 identifier digits for a 29-bit identifier, 3 for an
// 11-bit one, the data as one run of hex digits (absent for no data). The
// time stamp is not read. False with the reason when a field is malformed.
bool parseFrame(const std::vector<std::string>& words, vbus::Frame* frame, std::string* error);

// "< send ID LENGTH BYTE ... >" for a data frame: 8 identifier digits for a
// 29-bit identifier, 3 for an 11-bit one.
std::string sendElement(const vbus::Frame& frame);

// Cuts a byte stream into elements. Whitespace between elements is skipped;
// an element left open by a new '<' or by the end of the line, an element
// longer than kMaxElement and text outside the brackets are each reported
// once as a refusal, and reading resumes at the next '<'.
class ElementReader {
public:
    struct Item {
        bool complete = false; // true: `text` is an element's content; false: `text` says what was refused
        std::string text;
    };

    void feed(const char* data, std::size_t size, std::vector<Item>* items);

private:
    enum class State { Outside, Inside, Discarding };
    State state_ = State::Outside;
    std::string content_;
    bool strayReported_ = false;
};

} // namespace SocketcandText
