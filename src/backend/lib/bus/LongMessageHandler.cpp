#include "bus/LongMessageHandler.h"

#include "adapters/RP1210Support.h"

#include "Log.h"

#include <algorithm>

using namespace J1939Tp;

namespace {

quint32 transportedPgn(const QByteArray& d)
{
    return quint8(d[5]) | (quint32(quint8(d[6])) << 8) | (quint32(quint8(d[7])) << 16);
}

void putPgn(QByteArray& out, quint32 pgn)
{
    out.append(char(pgn & 0xFF));
    out.append(char((pgn >> 8) & 0xFF));
    out.append(char((pgn >> 16) & 0xFF));
}

bool isGroup(quint32 pgn, quint32 group)
{
    // A PDU1 group carries the destination in its low byte.
    return (pgn & 0x3FF00u) == group;
}

} // namespace

LongMessageHandler::LongMessageHandler(Sender sender, Clock clock)
    : sender_(std::move(sender))
    , clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }))
{
}

void LongMessageHandler::setSender(Sender sender)
{
    sender_ = std::move(sender);
}

int LongMessageHandler::pendingTransfers() const
{
    std::lock_guard<std::mutex> guard(lock);
    return int(queue.size());
}

std::pair<bool, J1939Message> LongMessageHandler::assemble(
    quint8 pri, quint32 pgn, quint8 sa, quint8 da, const QByteArray& data)
{
    const bool cm = isGroup(pgn, kTpCmPgn);
    if (!cm && !isGroup(pgn, kTpDtPgn))
        return { true, J1939Message(pgn, pri, sa, da, data) };

    if (data.size() < 8) {
        Log::error(QStringLiteral("In assemble: transport frame of %1 bytes from 0x%2 dropped")
                       .arg(data.size())
                       .arg(sa, 2, 16, QLatin1Char('0')));
        return { false, J1939Message() };
    }

    std::vector<Answer> answers;
    J1939Message done;
    bool complete = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        expireLocked(clock_());
        if (cm) {
            const quint8 control = quint8(data[0]);
            if (control == kRts || control == kBam)
                openLocked(pri, sa, da, data, answers);
            else if (control == kAbort)
                abortLocked(sa, da, data);
        } else {
            complete = fileLocked(pri, sa, da, data, done, answers);
        }
    }
    send(answers);
    if (complete)
        return { true, done };
    return { false, J1939Message() };
}

void LongMessageHandler::openLocked(
    quint8 pri, quint8 sa, quint8 da, const QByteArray& data, std::vector<Answer>& answers)
{
    LongMessage m;
    m.if_BAM = quint8(data[0]) == kBam;
    m.size = quint16(quint8(data[1]) | (quint16(quint8(data[2])) << 8));
    m.total_num = quint8(data[3]);
    m.max_per_cts = m.if_BAM ? 0xFF : quint8(data[4]);
    m.pgn = transportedPgn(data);
    m.pri = pri;
    m.sa = sa;
    m.da = da;

    // An announcement that cannot describe a valid transfer opens nothing.
    if (m.size < kMinSize || m.size > kMaxSize || m.total_num != packetCount(m.size) || m.max_per_cts == 0)
        return;

    // A new announcement from the same sender to the same destination
    // replaces a transfer that stopped part-way.
    queue.erase(std::remove_if(queue.begin(), queue.end(),
                    [&](const LongMessage& e) { return e.sa == sa && e.da == da; }),
        queue.end());

    const bool toTool = !m.if_BAM && da == DIAGNOSTIC_TOOL_SA;
    const auto now = clock_();
    if (toTool) {
        const quint8 count = std::min<quint8>(m.total_num, m.max_per_cts);
        m.window_end = count;
        m.deadline = now + T2;
        answers.push_back(ctsFor(m, 1, count));
    } else {
        m.window_end = m.total_num;
        m.deadline = now + (m.if_BAM ? T1 : T2);
    }
    queue.push_back(std::move(m));
    while (int(queue.size()) > MAX_QUEUE_LENGTH)
        queue.pop_front();
}

void LongMessageHandler::abortLocked(quint8 sa, quint8 da, const QByteArray& data)
{
    // Either side of a connection may abort it.
    const quint32 pgn = transportedPgn(data);
    queue.erase(std::remove_if(queue.begin(), queue.end(),
                    [&](const LongMessage& e) {
                        return !e.if_BAM && e.pgn == pgn
                            && ((e.sa == sa && e.da == da) || (e.sa == da && e.da == sa));
                    }),
        queue.end());
}

bool LongMessageHandler::fileLocked(quint8 pri, quint8 sa, quint8 da, const QByteArray& data,
    J1939Message& done, std::vector<Answer>& answers)
{
    if (data.size() != 8)
        return false;
    const quint8 n = quint8(data[0]);
    auto it = std::find_if(queue.begin(), queue.end(), [&](const LongMessage& e) {
        return e.pri == pri && e.sa == sa && e.da == da && n == e.curr_num + 1 && n <= e.window_end;
    });
    if (it == queue.end())
        return false;

    LongMessage& m = *it;
    const int missing = m.size - m.data.size();
    m.data.append(data.constData() + 1, std::min(7, missing));
    m.curr_num = n;
    const auto now = clock_();
    const bool toTool = !m.if_BAM && m.da == DIAGNOSTIC_TOOL_SA;

    if (m.curr_num == m.total_num && m.data.size() == m.size) {
        done = J1939Message(m.pgn, m.pri, m.sa, m.da, m.data);
        if (toTool) {
            QByteArray eoma;
            eoma.append(char(kEoma));
            eoma.append(char(m.size & 0xFF));
            eoma.append(char(m.size >> 8));
            eoma.append(char(m.total_num));
            eoma.append(char(0xFF));
            putPgn(eoma, m.pgn);
            answers.push_back({ kTpCmPgn, 7, DIAGNOSTIC_TOOL_SA, m.sa, eoma });
        }
        queue.erase(it);
        return true;
    }

    if (toTool && m.curr_num == m.window_end) {
        // The window is filled: invite the next one.
        const quint8 next = quint8(m.curr_num + 1);
        const quint8 count = std::min<quint8>(quint8(m.total_num - m.curr_num), m.max_per_cts);
        m.window_end = quint8(m.curr_num + count);
        m.deadline = now + T2;
        answers.push_back(ctsFor(m, next, count));
    } else {
        m.deadline = now + T1;
    }
    return false;
}

void LongMessageHandler::expireLocked(std::chrono::steady_clock::time_point now)
{
    queue.erase(
        std::remove_if(queue.begin(), queue.end(), [&](const LongMessage& e) { return now > e.deadline; }),
        queue.end());
}

LongMessageHandler::Answer LongMessageHandler::ctsFor(const LongMessage& m, quint8 next, quint8 count)
{
    QByteArray cts;
    cts.append(char(kCts));
    cts.append(char(count));
    cts.append(char(next));
    cts.append(char(0xFF));
    cts.append(char(0xFF));
    putPgn(cts, m.pgn);
    return { kTpCmPgn, m.pri, DIAGNOSTIC_TOOL_SA, m.sa, cts };
}

void LongMessageHandler::send(const std::vector<Answer>& answers)
{
    if (!sender_)
        return;
    for (const Answer& a : answers)
        sender_(a.pgn, a.pri, a.sa, a.da, a.data);
}
