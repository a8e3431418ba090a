#include "CANDataCapture.h"

#include "DebugPrinting.h"
#include "GlobalSignals.h"
#include "GlobalVariables.h"
#include "Log.h"
#include "LongMessageHandler.h"
#include "OsPaths.h"
#include "ProgramPaths.h"
#include "RP1210Support.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

namespace {

const DebugPrinting debug_print(true);

double wallSeconds()
{
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

QByteArray announce(quint8 control, int size, int packets, quint8 fifth, quint32 pgn)
{
    QByteArray d;
    d.append(char(control));
    d.append(char(size & 0xFF));
    d.append(char((size >> 8) & 0xFF));
    d.append(char(packets));
    d.append(char(fifth));
    d.append(char(pgn & 0xFF));
    d.append(char((pgn >> 8) & 0xFF));
    d.append(char((pgn >> 16) & 0xFF));
    return d;
}

} // namespace

CANDataCapture::CANDataCapture(QObject* parent)
    : QObject(parent)
    , folder_(OsPaths::faultLogsFolder())
    , clock_(wallSeconds)
{
}

void CANDataCapture::connectSignals()
{
    auto& rp = GlobalSignals().RP1210;
    connect(&rp, &RP1210SignalsContainer::StartCANCapture, this, &CANDataCapture::startCANdump);
    connect(&rp, &RP1210SignalsContainer::StopCANCapture, this, &CANDataCapture::stopCANdump);
    connect(&rp, &RP1210SignalsContainer::SendDataToCANCapture, this, &CANDataCapture::storeData);
}

quint32 CANDataCapture::identifier(const J1939Message& message)
{
    return (quint32(message.priority() & 0x7) << 26) | ((message.pgn() & 0x3FFFFu) << 8) | message.source();
}

QVector<QPair<J1939Message, bool>> CANDataCapture::busFrames(const J1939Message& message, bool received)
{
    QVector<QPair<J1939Message, bool>> out;
    const QByteArray payload = message.data();
    if (payload.size() <= 8) {
        out.append({ message, received });
        return out;
    }
    const int size = int(payload.size());
    const int packets = J1939Tp::packetCount(size);
    const quint32 pgn = J1939Message::isPdu1(message.pgn()) ? (message.pgn() & 0x3FF00u) : message.pgn();
    const quint8 sa = message.source();
    // The software identification comes to the tool; any other message sent
    // to one node goes to that node; the rest is broadcast.
    const bool toNode = message.pgn() == 0xFEDA || message.destination() != 0xFF;
    const quint8 da = message.pgn() == 0xFEDA ? DIAGNOSTIC_TOOL_SA : message.destination();
    // Each frame's direction comes from its sender: the tool sent what comes
    // from its own addresses (a message it sent, or the CTS and EoMA of one
    // it received); every other node's frames were received, including the
    // CTS and EoMA of a transfer between two other nodes.
    const bool sent = !received;
    auto fromTool = [&](quint8 from) {
        if (from == sa)
            return sent;
        return from == DIAGNOSTIC_TOOL_SA || from == UDS_SA;
    };
    auto frame = [&](quint32 group, quint8 from, quint8 to, const QByteArray& d) {
        out.append({ J1939Message(group, 7, from, to, d), !fromTool(from) });
    };
    if (toNode)
        frame(PGN1, sa, da, announce(J1939Tp::kRts, size, packets, 0xFF, pgn));
    else
        frame(PGN1, sa, 0xFF, announce(J1939Tp::kBam, size, packets, 0xFF, pgn));
    if (toNode) {
        QByteArray cts = announce(J1939Tp::kCts, 0, 0, 0xFF, pgn);
        cts[1] = char(packets);
        cts[2] = char(0x01);
        cts[3] = char(0xFF);
        frame(PGN1, da, sa, cts);
    }
    for (int n = 1; n <= packets; ++n) {
        QByteArray d(1, char(n));
        d.append(payload.mid((n - 1) * 7, 7));
        while (d.size() < 8)
            d.append(char(0xFF));
        frame(PGN2, sa, toNode ? da : quint8(0xFF), d);
    }
    if (toNode)
        frame(PGN1, da, sa, announce(J1939Tp::kEoma, size, packets, 0xFF, pgn));
    return out;
}

void CANDataCapture::startCANdump()
{
    if (CANdumpEnabled)
        return;
    CANdumpEnabled = true;
    GlobalVariables().can_capturing = true;
    startTime = clock_();
    data.clear();
}

void CANDataCapture::stopCANdump()
{
    if (!CANdumpEnabled)
        return;
    CANdumpEnabled = false;
    GlobalVariables().can_capturing = false;
    const QVector<AscTraceWriter::Frame> entries = std::move(data);
    data.clear();
    saveDataToFile(entries, true);
}

void CANDataCapture::storeData(const J1939Message& msg, const QString& which)
{
    if (!CANdumpEnabled)
        return; // delivered after a stop
    const bool rx = which == QLatin1String("rx");
    for (const auto& [frame, received] : busFrames(msg, rx)) {
        AscTraceWriter::Frame f;
        f.timestamp = clock_();
        f.id = identifier(frame);
        f.extended = true;
        f.rx = received;
        f.data = frame.data();
        append(f);
    }
}

void CANDataCapture::storeStandardFrame(quint32 id, const QByteArray& bytes)
{
    if (!CANdumpEnabled)
        return;
    AscTraceWriter::Frame f;
    f.timestamp = clock_();
    f.id = id & 0x7FFu;
    f.extended = false;
    f.rx = true;
    f.data = bytes.left(8);
    append(f);
}

void CANDataCapture::append(const AscTraceWriter::Frame& frame)
{
    // A list past the limit goes to a file of its own first.
    if (data.size() > maximumData) {
        const QVector<AscTraceWriter::Frame> entries = std::move(data);
        data.clear();
        saveDataToFile(entries, false);
    }
    data.append(frame);
}

QString CANDataCapture::nextFileName(const QString& folder) const
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QDir dir(folder);
    QString path = dir.filePath(QStringLiteral("CAN_trace_%1.asc").arg(stamp));
    // A trace written earlier in the same second is never replaced.
    for (int n = 2; QFileInfo::exists(path); ++n)
        path = dir.filePath(QStringLiteral("CAN_trace_%1_%2.asc").arg(stamp).arg(n));
    return path;
}

void CANDataCapture::saveDataToFile(const QVector<AscTraceWriter::Frame>& entries, bool final)
{
    QString folder = folder_;
    for (int attempt = 0;; ++attempt) {
        QString reason;
        QString path;
        if (!QDir().mkpath(folder)) {
            path = QDir(folder).filePath(QStringLiteral("CAN_trace_*.asc"));
            reason = QStringLiteral("the folder %1 cannot be created").arg(QDir::toNativeSeparators(folder));
        } else {
            path = nextFileName(folder);
            if (AscTraceWriter::write(path, startTime, entries, &reason)) {
                lastFile_ = QFileInfo(path).absoluteFilePath();
                emit traceSaved(lastFile_);
                if (final && ui_.completeMsgBoxWindow && ui_.completeMsgBoxWindow(lastFile_)) {
                    if (!QFileInfo::exists(lastFile_))
                        debug_print.debug(QStringLiteral("%1 does not exist").arg(lastFile_));
                    else if (!ui_.openFile || !ui_.openFile(lastFile_))
                        debug_print.error(QStringLiteral("CAN capture - opening %1 failed").arg(lastFile_));
                }
                return;
            }
        }
        lastFile_.clear();
        debug_print.error(QStringLiteral("CAN capture - saving %1: %2").arg(path, reason));
        emit traceFailed(reason);
        // First the Documents folder, when it is another place; after that
        // the user chooses where, or discards the trace knowingly. Nothing
        // is dropped without a word.
        const QString alternative = DOCUMENTS_PATH();
        if (attempt == 0 && QDir(alternative) != QDir(folder) && ui_.offerOtherFolder) {
            if (!ui_.offerOtherFolder(path, reason, alternative)) {
                Log::warning(
                    QStringLiteral("CAN capture of %1 frames discarded by the user").arg(entries.size()));
                return;
            }
            folder = alternative;
            continue;
        }
        const QString chosen = ui_.chooseFolder ? ui_.chooseFolder(path, reason) : QString();
        if (chosen.isEmpty()) {
            Log::warning(QStringLiteral("CAN capture of %1 frames not saved: %2")
                             .arg(QString::number(entries.size()), reason));
            return;
        }
        folder = chosen;
    }
}
