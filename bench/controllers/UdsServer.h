#pragma once

// The UDS (ISO 14229) service table of a simulated controller. Services are
// looked up by their identifier; ReadDataByIdentifier (0x22) is built in and
// reads from a table of data identifiers. Later services (sessions,
// Security Access, routines, transfers) are added with addService.

#include "J1939.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>

namespace bench {

// Negative response codes.
enum class Nrc : uint8_t {
    GeneralReject = 0x10,
    ServiceNotSupported = 0x11,
    SubFunctionNotSupported = 0x12,
    IncorrectLength = 0x13,
    BusyRepeatRequest = 0x21,
    ConditionsNotCorrect = 0x22,
    RequestSequenceError = 0x24,
    RequestOutOfRange = 0x31,
    SecurityAccessDenied = 0x33,
    InvalidKey = 0x35,
    ExceededAttempts = 0x36,
    TimeDelayNotExpired = 0x37,
    UploadDownloadNotAccepted = 0x70,
    TransferSuspended = 0x71,
    GeneralProgrammingFailure = 0x72,
    WrongBlockSequenceCounter = 0x73,
    ResponsePending = 0x78,
    SubFunctionNotSupportedInSession = 0x7E,
    ServiceNotSupportedInSession = 0x7F,
};
const char* nrcText(Nrc nrc);

constexpr uint8_t kNegativeResponse = 0x7F;
constexpr uint8_t kPositiveOffset = 0x40;
constexpr uint8_t kSidReadDataByIdentifier = 0x22;
constexpr uint16_t kDidSystemSupplierId = 0xF18A;

struct UdsRequest {
    uint8_t source = 0; // the tester's address
    bool functional = false; // sent to everyone
    Bytes data; // service identifier first
    // When its first frame was sent (none: not known).
    std::optional<std::chrono::steady_clock::time_point> startedAt;
};

// A service's answer: a positive response (service identifier + 0x40
// first), a negative response code, or nothing at all.
struct UdsReply {
    enum class Kind { None, Positive, Negative } kind = Kind::None;
    Bytes data;
    Nrc nrc = Nrc::GeneralReject;

    static UdsReply none() { return {}; }
    static UdsReply positive(Bytes data) { return { Kind::Positive, std::move(data), Nrc::GeneralReject }; }
    static UdsReply negative(Nrc code) { return { Kind::Negative, {}, code }; }
};

class UdsServer {
public:
    using Service = std::function<UdsReply(const UdsRequest&)>;
    using DataReader = std::function<std::optional<Bytes>()>;

    UdsServer();

    void addService(uint8_t sid, Service service);
    // The service registered for `sid` (empty when none), so that a later
    // service can hand on what it does not answer itself.
    Service service(uint8_t sid) const;
    // A data identifier ReadDataByIdentifier answers; a reader giving
    // nothing answers "request out of range".
    void addDataIdentifier(uint16_t did, DataReader reader);

    // The response bytes to send, or nothing. Negative responses to
    // functional requests are suppressed where ISO 14229 says so
    // (service/sub-function not supported, out of range).
    std::optional<Bytes> handle(const UdsRequest& request) const;

private:
    UdsReply readDataByIdentifier(const UdsRequest& request) const;

    std::map<uint8_t, Service> services;
    std::map<uint16_t, DataReader> dataIdentifiers;
};

} // namespace bench
