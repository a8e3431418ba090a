/*
 * Answers UDS requests by looking up the first byte in a table of services and turning the
 * service's reply into bytes to send or into silence. The constructor registers the built-in 0x22
 * reader. Registering an identifier again replaces the earlier entry, so a service that wants to
 * fall back on its predecessor must fetch it with service() first. Services return a UdsReply;
 * handle() builds the negative response and decides when to suppress it. The tables have no lock,
 * so registration must not overlap with handle() on another thread.
 */
#include "UdsServer.h"

namespace bench {

const char* nrcText(Nrc nrc)
{
    switch (nrc) {
    case Nrc::GeneralReject:
        return "general reject";
    case Nrc::ServiceNotSupported:
        return "service not supported";
    case Nrc::SubFunctionNotSupported:
        return "sub-function not supported";
    case Nrc::IncorrectLength:
        return "incorrect message length or invalid format";
    case Nrc::BusyRepeatRequest:
        return "busy, repeat request";
    case Nrc::ConditionsNotCorrect:
        return "conditions not correct";
    case Nrc::RequestSequenceError:
        return "request sequence error";
    case Nrc::RequestOutOfRange:
        return "request out of range";
    case Nrc::SecurityAccessDenied:
        return "security access denied";
    case Nrc::InvalidKey:
        return "invalid key";
    case Nrc::ExceededAttempts:
        return "exceeded number of attempts";
    case Nrc::TimeDelayNotExpired:
        return "required time delay not expired";
    case Nrc::UploadDownloadNotAccepted:
        return "upload/download not accepted";
    case Nrc::TransferSuspended:
        return "transfer data suspended";
    case Nrc::GeneralProgrammingFailure:
        return "general programming failure";
    case Nrc::WrongBlockSequenceCounter:
        return "wrong block sequence counter";
    case Nrc::ResponsePending:
        return "request correctly received, response pending";
    case Nrc::SubFunctionNotSupportedInSession:
        return "sub-function not supported in active session";
    case Nrc::ServiceNotSupportedInSession:
        return "service not supported in active session";
    }
    return "unknown negative response code";
}

UdsServer::UdsServer()
{
    // The lambda holds this, so the entry stays tied to this object: a copied server would still
    // read the original's identifiers.
    addService(kSidReadDataByIdentifier, [this](const UdsRequest& r) { return readDataByIdentifier(r); });
}

void UdsServer::addService(uint8_t sid, Service service)
{
    services[sid] = std::move(service);
}

UdsServer::Service UdsServer::service(uint8_t sid) const
{
    auto it = services.find(sid);
    return it == services.end() ? Service() : it->second;
}

void UdsServer::addDataIdentifier(uint16_t did, DataReader reader)
{
    dataIdentifiers[did] = std::move(reader);
}

std::optional<Bytes> UdsServer::handle(const UdsRequest& request) const
{
    // Without a first byte there is no service identifier to echo, so not even a negative response
    // can be formed.
    if (request.data.empty())
        return std::nullopt;
    const uint8_t sid = request.data[0];
    auto it = services.find(sid);
    const UdsReply reply
        = it == services.end() ? UdsReply::negative(Nrc::ServiceNotSupported) : it->second(request);
    switch (reply.kind) {
    case UdsReply::Kind::None:
        return std::nullopt;
    case UdsReply::Kind::Positive:
        return reply.data;
    case UdsReply::Kind::Negative:
        break;
    }
    // A functional request reaches controllers that do not know the item, and they stay quiet. An
    // unknown identifier 0x1234 sent to one controller gives 7F 22 31; sent functionally it gives
    // nothing. Other codes, such as IncorrectLength, are still sent.
    if (request.functional
        && (reply.nrc == Nrc::ServiceNotSupported || reply.nrc == Nrc::SubFunctionNotSupported
            || reply.nrc == Nrc::RequestOutOfRange || reply.nrc == Nrc::SubFunctionNotSupportedInSession
            || reply.nrc == Nrc::ServiceNotSupportedInSession))
        return std::nullopt;
    return Bytes { kNegativeResponse, sid, uint8_t(reply.nrc) };
}

UdsReply UdsServer::readDataByIdentifier(const UdsRequest& request) const
{
    const Bytes& d = request.data;
    // One service byte plus whole two-byte identifiers: sizes 3, 5 and 7 pass, 1, 2 and 4 do not.
    if (d.size() < 3 || (d.size() - 1) % 2 != 0)
        return UdsReply::negative(Nrc::IncorrectLength);
    Bytes out { uint8_t(kSidReadDataByIdentifier + kPositiveOffset) };
    for (std::size_t i = 1; i + 1 < d.size(); i += 2) {
        // High byte first: F1 8A gives 0xF18A.
        const uint16_t did = uint16_t(d[i] << 8 | d[i + 1]);
        auto it = dataIdentifiers.find(did);
        std::optional<Bytes> value;
        if (it != dataIdentifiers.end())
            value = it->second();
        // One unknown or unanswered identifier fails the whole request and drops the values
        // already gathered. A reader that returns an empty Bytes still counts as an answer.
        if (!value)
            return UdsReply::negative(Nrc::RequestOutOfRange);
        out.push_back(d[i]);
        out.push_back(d[i + 1]);
        out.insert(out.end(), value->begin(), value->end());
    }
    return UdsReply::positive(out);
}

} // namespace bench
