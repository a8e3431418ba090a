#include "bus/CANDataCapture.h"

#include <QPointer>

#include "Log.h"
#include "OsPaths.h"
#include "adapters/RP1210Support.h"
#include "bus/LongMessageHandler.h"
#include "core/DebugPrinting.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "core/ProgramPaths.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace {

const DebugPrinting debug_print(true);

// Room for a full list, so that recording never reallocates it.
int reserveFor(int maximum)
{
    return std::min(maximum, 1 << 16) + 1;
}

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
    , documents_(DOCUMENTS_PATH())
    , clock_(wallSeconds)
    , writer_(AscTraceWriter::write)
{
    writer_thread.setMaxThreadCount(1);
    // The writer thread stays for the next save (a busy bus saves every few
    // seconds).
    writer_thread.setExpiryTimeout(-1);
}

CANDataCapture::~CANDataCapture()
{
    writer_thread.waitForDone();
}

void CANDataCapture::connectSignals()
{
    auto& rp = GlobalSignals().RP1210;
    connect(&rp, &RP1210SignalsContainer::StartCANCapture, this, &CANDataCapture::startCANdump);
    connect(&rp, &RP1210SignalsContainer::StopCANCapture, this, &CANDataCapture::stopCANdump);
    // Recorded on the thread that passes the frame on: the traffic never
    // queues up on the GUI thread.
    connect(&rp, &RP1210SignalsContainer::SendDataToCANCapture, this, &CANDataCapture::storeData,
        Qt::DirectConnection);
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
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        startTime = clock_();
        data.clear();
        data.reserve(reserveFor(maximumData));
        CANdumpEnabled = true;
    }
    GlobalVariables().can_capturing = true;
}

void CANDataCapture::stopCANdump()
{
    if (!CANdumpEnabled)
        return;
    QVector<AscTraceWriter::Frame> entries;
    double start = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        CANdumpEnabled = false;
        entries = std::move(data);
        data = QVector<AscTraceWriter::Frame>();
        start = startTime;
    }
    GlobalVariables().can_capturing = false;
    saveDataToFile(std::move(entries), start, true);
}

int CANDataCapture::entryCount() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return int(data.size());
}

void CANDataCapture::storeData(const J1939Message& msg, const QString& which)
{
    if (!CANdumpEnabled)
        return; // passed on after a stop
    record(msg, which == QLatin1String("rx"));
}

void CANDataCapture::record(const J1939Message& msg, bool rx)
{
    const auto frameOf = [](const J1939Message& m, bool received) {
        AscTraceWriter::Frame f;
        f.id = identifier(m);
        f.extended = true;
        f.rx = received;
        f.data = m.data();
        return f;
    };
    // A classic frame, the bulk of the traffic, needs no list of its own.
    if (msg.data().size() <= 8) {
        append(frameOf(msg, rx));
        return;
    }
    for (const auto& [frame, received] : busFrames(msg, rx))
        append(frameOf(frame, received));
}

void CANDataCapture::storeStandardFrame(quint32 id, const QByteArray& bytes)
{
    if (!CANdumpEnabled)
        return;
    AscTraceWriter::Frame f;
    f.id = id & 0x7FFu;
    f.extended = false;
    f.rx = true;
    f.data = bytes.left(8);
    append(std::move(f));
}

void CANDataCapture::append(AscTraceWriter::Frame frame)
{
    QVector<AscTraceWriter::Frame> full;
    double start = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!CANdumpEnabled)
            return; // the capture stopped meanwhile
        // A list past the limit goes to a file of its own first.
        if (data.size() > maximumData) {
            full = std::move(data);
            data = QVector<AscTraceWriter::Frame>();
            data.reserve(reserveFor(maximumData));
            start = startTime;
        }
        frame.timestamp = clock_();
        data.append(std::move(frame));
    }
    if (!full.isEmpty())
        saveDataToFile(std::move(full), start, false);
}

QString CANDataCapture::nextFileName(const QString& folder)
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QDir dir(folder);
    QString path = dir.filePath(QStringLiteral("CAN_trace_%1.asc").arg(stamp));
    // A trace written earlier in the same second is never replaced.
    for (int n = 2; QFileInfo::exists(path); ++n)
        path = dir.filePath(QStringLiteral("CAN_trace_%1_%2.asc").arg(stamp).arg(n));
    return path;
}

void CANDataCapture::saveDataToFile(QVector<AscTraceWriter::Frame> entries, double start, bool final)
{
    Save save;
    save.entries = std::move(entries);
    save.startTime = start;
    save.final = final;
    save.folder = folder_;
    submit(std::move(save));
}

void CANDataCapture::submit(Save save)
{
    ++pending_;
    writer_thread.start([this, save = std::move(save)] {
        QString reason;
        QString path;
        bool ok = false;
        if (!QDir().mkpath(save.folder)) {
            path = QDir(save.folder).filePath(QStringLiteral("CAN_trace_*.asc"));
            reason = QStringLiteral("the folder ") + QDir::toNativeSeparators(save.folder)
                + QStringLiteral(" cannot be created");
        } else {
            path = nextFileName(save.folder);
            ok = writer_(path, save.startTime, save.entries, &reason);
        }
        QMetaObject::invokeMethod(
            this,
            [this, save, path, reason, ok] {
                if (ok)
                    saved(save, QFileInfo(path).absoluteFilePath());
                else
                    failed(save, path, reason);
                --pending_;
            },
            Qt::QueuedConnection);
    });
}

void CANDataCapture::finishSaves()
{
    while (pending_ > 0 || asking_ > 0) {
        writer_thread.waitForDone();
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
        // At the shutdown nothing else waits for the user's answer to a box.
        if (pending_ == 0 && asking_ > 0)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

void CANDataCapture::ask(const std::function<void(std::function<void()> answered)>& show)
{
    ++asking_;
    QPointer<CANDataCapture> self(this);
    show([self] {
        if (self)
            --self->asking_;
    });
}

void CANDataCapture::saved(const Save& save, const QString& path)
{
    lastFile_ = path;
    emit traceSaved(lastFile_);
    if (!save.final || !ui_.completeMsgBoxWindow)
        return;
    const QString file = lastFile_;
    const std::function<bool(const QString&)> openFile = ui_.openFile;
    ask([this, file, openFile](std::function<void()> answered) {
        ui_.completeMsgBoxWindow(file, [file, openFile, answered](bool open) {
            answered();
            if (!open)
                return;
            if (!QFileInfo::exists(file))
                debug_print.debug(file + QStringLiteral(" does not exist"));
            else if (!openFile || !openFile(file))
                debug_print.error(QStringLiteral("CAN capture - opening %1 failed").arg(file));
        });
    });
}

void CANDataCapture::failed(Save save, const QString& path, const QString& reason)
{
    lastFile_.clear();
    debug_print.error(QStringLiteral("CAN capture - saving %1: %2").arg(path, reason));
    emit traceFailed(reason);
    // First the Documents folder, when it is another place; after that the
    // user chooses where, or discards the trace knowingly. Nothing is
    // dropped without a word.
    const QString alternative = documents_;
    QPointer<CANDataCapture> self(this);
    const bool documentsLeft = save.attempt == 0 && QDir(alternative) != QDir(save.folder);
    if (documentsLeft && !ui_.offerOtherFolder) {
        // Nobody to ask: Documents is tried before anything is dropped.
        Log::warning(QStringLiteral("CAN capture of %1 frames: saving in %2 instead")
                         .arg(QString::number(save.entries.size()), QDir::toNativeSeparators(alternative)));
        retry(std::move(save), alternative);
        return;
    }
    if (documentsLeft) {
        ask([&](std::function<void()> answered) {
            ui_.offerOtherFolder(path, reason, alternative, [self, save, alternative, answered](bool accept) {
                answered();
                if (!self)
                    return;
                if (!accept) {
                    Log::warning(QStringLiteral("CAN capture of %1 frames discarded by the user")
                                     .arg(save.entries.size()));
                    return;
                }
                self->retry(save, alternative);
            });
        });
        return;
    }
    if (!ui_.chooseFolder) {
        Log::warning(QStringLiteral("CAN capture of %1 frames not saved: %2")
                         .arg(QString::number(save.entries.size()), reason));
        return;
    }
    ask([&](std::function<void()> answered) {
        ui_.chooseFolder(path, reason, [self, save, reason, answered](const QString& next) {
            answered();
            if (!self)
                return;
            if (next.isEmpty()) {
                Log::warning(QStringLiteral("CAN capture of %1 frames not saved: %2")
                                 .arg(QString::number(save.entries.size()), reason));
                return;
            }
            self->retry(save, next);
        });
    });
}

void CANDataCapture::retry(Save save, const QString& next)
{
    save.folder = next;
    ++save.attempt;
    submit(std::move(save));
}
