#include "uds/InitialMessageProcessor.h"

#include "core/DebugPrinting.h"
#include "uds/UdsFrames.h"

#include <optional>
#include <thread>

namespace {

const DebugPrinting debug_print(true);

using Clock = std::chrono::steady_clock;

bool dropsTheDid(int nrc)
{
    return nrc == 0x31 || nrc == 0x10; // Request Out Of Range, General Reject
}

} // namespace

InitialMessageProcessor::InitialMessageProcessor(
    CANClient& client, DIDTable masterList, std::vector<quint8> targets)
    : InitialMessageProcessor(client, std::move(masterList), std::move(targets), Timing {})
{
}

InitialMessageProcessor::InitialMessageProcessor(
    CANClient& client, DIDTable masterList, std::vector<quint8> targets, Timing timing)
    : m_masterList(std::move(masterList))
    , m_targets(std::move(targets))
    , m_timing(timing)
    , m_session(client, timing.session)
{
}

void InitialMessageProcessor::force_to_stop()
{
    force_stop.store(true);
    m_session.stop();
}

InitialMessageProcessor::Result InitialMessageProcessor::processReceivedData()
{
    Result result;
    const auto start = Clock::now();
    // Tries that went unanswered, with when: a refusal names no DID, so one
    // that comes while another DID's request may still be answered cannot
    // be told apart from that one's.
    std::vector<std::pair<int, Clock::time_point>> unanswered;
    const auto lateLimit = m_timing.session.readTimeout;
    const auto otherMayAnswer = [&](int did) {
        const auto now = Clock::now();
        std::optional<Clock::time_point> latest;
        for (const auto& [d, t] : unanswered)
            if (d != did && now - t < lateLimit && (!latest || t > *latest))
                latest = t;
        return latest;
    };
    for (const DIDRecord& master : m_masterList) {
        DIDRecord r = master;
        const int kind = r.kind();
        const int size = kind == DM19 ? DM19_SIZE : r.sizeBytes();
        const auto defaultValue = [&] {
            if (kind == BOOLEAN)
                r.value = double(TOGGLE_ON);
            else if (kind == DM19)
                r.value = QStringLiteral("0");
            else
                r.value = 0.0;
        };
        const bool stopped = force_stop.load();
        const bool late = Clock::now() - start >= m_timing.wholeProcess;
        if (stopped || late || m_targets.empty()) {
            if (late && !result.timedOut) {
                result.timedOut = true;
                Log::info(QStringLiteral("Timed out when loading Calibratable Parameters data."));
            }
            result.stopped = result.stopped || stopped;
            defaultValue();
            r.readStatus = NOT_READ;
            result.table.push_back(std::move(r));
            continue;
        }
        if (const QString why = DIDValue::sizeProblem(kind, size); !why.isEmpty()) {
            // Nothing can be read of it; the line shows why.
            defaultValue();
            r.readStatus = why;
            result.table.push_back(std::move(r));
            continue;
        }
        const ParameterSession::Request request { kind, quint16(r.did), size };
        bool drop = false;
        bool done = false;
        std::optional<ParameterSession::Outcome> last;
        int ambiguous = 0;
        for (int attempt = 0; attempt < m_timing.tries && !done && !force_stop.load(); ++attempt) {
            ++result.requests;
            // After a wait for late replies the DID is asked once with the
            // line's own time-out, so that its answer is its own.
            const auto limit = kind == DM19 ? m_timing.textTry : ambiguous ? lateLimit : m_timing.plainTry;
            const ParameterSession::Outcome o = m_session.read(request, m_targets, limit);
            last = o;
            switch (o.kind) {
            case ParameterSession::Outcome::Kind::Positive:
                r.value = DIDValue::decode(kind, o.value, r.factor, r.offset);
                r.read = true;
                r.readStatus.clear();
                done = true;
                break;
            case ParameterSession::Outcome::Kind::Negative:
                if (const auto since = otherMayAnswer(r.did); since && ambiguous < 2) {
                    // Let the late replies go by, then ask again (not a try).
                    ++ambiguous;
                    --attempt;
                    std::this_thread::sleep_until(*since + lateLimit);
                    break;
                }
                drop = dropsTheDid(o.nrc);
                done = true;
                break;
            case ParameterSession::Outcome::Kind::TimeOut:
                unanswered.emplace_back(r.did, Clock::now());
                break;
            case ParameterSession::Outcome::Kind::NotSent:
            case ParameterSession::Outcome::Kind::UnknownPositive:
            case ParameterSession::Outcome::Kind::NoTarget:
            case ParameterSession::Outcome::Kind::Stopped:
                done = true;
                break;
            }
            if (Clock::now() - start >= m_timing.wholeProcess)
                break;
        }
        if (drop)
            continue;
        if (!r.read) {
            defaultValue();
            if (last && last->kind == ParameterSession::Outcome::Kind::NotSent) {
                r.readStatus = SEND_ERROR;
                if (kind == DM19)
                    r.value = SEND_ERROR;
            } else if (last && last->kind == ParameterSession::Outcome::Kind::Negative) {
                r.readStatus = last->text();
            } else {
                r.readStatus = NOT_READ;
            }
        }
        result.table.push_back(std::move(r));
    }
    if (force_stop.load())
        result.stopped = true;
    return result;
}
