#include "core/Backend.h"

#include "Log.h"
#include "bus/CANClient.h"
#include "bus/CANDataCapture.h"
#include "connection/ConnectionHandler.h"
#include "core/GlobalSignals.h"
#include "core/PeriodicSender.h"
#include "dtc/DM1FaultModel.h"
#include "dtc/DM1MessageParser.h"
#include "uds/SessionRunner.h"

#include <thread>

namespace {

constexpr std::chrono::milliseconds kJoinPoll { 5 };

void logUnclosed(const QString& description)
{
    Log::warning(QStringLiteral("Unclosed thread: %1. Alive: True. Daemon: False").arg(description));
}

} // namespace

Backend::Backend()
    : m_metadata(&DM1MessageParser::metadata())
    , m_main(std::make_unique<CANClient>())
    , m_generator(std::make_unique<CANClient>())
    , m_connection(std::make_unique<ConnectionHandler>(*m_main))
    , m_capture(std::make_unique<CANDataCapture>())
    , m_faults(std::make_unique<DM1FaultModel>(*m_metadata))
    , m_periodic(std::make_unique<PeriodicSender>())
    , m_parameterRunner(std::make_unique<SessionRunner>(QStringLiteral("calibratable parameters runner")))
    , m_histogramRunner(std::make_unique<SessionRunner>(QStringLiteral("run-time reports runner")))
    , m_loginRunner(std::make_unique<SessionRunner>(QStringLiteral("Security Access login runner")))
    , m_ecuResetRunner(std::make_unique<SessionRunner>(QStringLiteral("ECU reset runner")))
    , m_flashingRunner(std::make_unique<SessionRunner>(QStringLiteral("controller flashing runner")))
{
    m_capture->connectSignals();
    m_faults->connectSignals();
    QObject::connect(m_main.get(), &CANClient::StandardFrameReceived, m_capture.get(),
        &CANDataCapture::storeStandardFrame, Qt::DirectConnection);
}

Backend::~Backend() = default;

std::vector<SessionRunner*> Backend::runners() const
{
    return { m_parameterRunner.get(), m_histogramRunner.get(), m_loginRunner.get(), m_ecuResetRunner.get(),
        m_flashingRunner.get() };
}

void Backend::addPart(Part part, QObject* owner)
{
    m_parts.push_back(std::move(part));
    m_partIds.push_back(0);
    if (owner) {
        const quint64 id = ++m_nextPartId;
        m_partIds.back() = id;
        QObject::connect(owner, &QObject::destroyed, &m_context, [this, id] { removePart(id); });
    }
    if (m_started && m_parts.back().start)
        m_parts.back().start();
}

void Backend::removePart(quint64 id)
{
    for (std::size_t i = 0; i < m_partIds.size(); ++i) {
        if (m_partIds[i] == id) {
            m_parts.erase(m_parts.begin() + std::ptrdiff_t(i));
            m_partIds.erase(m_partIds.begin() + std::ptrdiff_t(i));
            return;
        }
    }
}

void Backend::start()
{
    m_connection->start();
    m_periodic->start();
    for (SessionRunner* r : runners())
        r->resume();
    if (m_started)
        return;
    m_started = true;
    for (const Part& p : m_parts)
        if (p.start)
            p.start();
}

void Backend::stopCapture()
{
    // The trace is written on the capture's writer thread; it is on disk,
    // and the user told, before the program goes on to end.
    emit GlobalSignals().RP1210.StopCANCapture();
    m_capture->finishSaves();
}

void Backend::stopThreads()
{
    GlobalSignalsContainer& hub = GlobalSignals();
    // The tools' exchanges end first: nothing of theirs is sent while the
    // handlers and the clients stop.
    for (SessionRunner* r : runners())
        r->stop();
    for (const Part& p : m_parts)
        if (p.stop)
            p.stop();
    // The parts have ended their schedules (or left them to this stop).
    m_periodic->stop();
    // Each emission runs its slots before it returns, in connection order:
    // the main client, the generator's, the connection loop.
    emit hub.KillThreads();
    emit hub.RP1210.DisconnectAdapter();
}

bool Backend::joinThreads(std::chrono::milliseconds timeout)
{
    bool allEnded = true;
    for (SessionRunner* r : runners()) {
        if (!r->join(timeout)) {
            logUnclosed(r->name());
            allEnded = false;
        }
    }
    ConnectionHandler& loop = *m_connection;
    loop.stop();
    // The real clock, also while a test holds the program's clock still.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (loop.isThreadAlive() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kJoinPoll);
    if (loop.isThreadAlive()) {
        logUnclosed(QStringLiteral("connection loop"));
        allEnded = false;
    } else {
        loop.shutdown();
    }
    if (!m_periodic->join(timeout)) {
        logUnclosed(QStringLiteral("periodic sender"));
        allEnded = false;
    }
    for (const Part& p : m_parts) {
        if (p.join && !p.join(timeout)) {
            logUnclosed(p.name);
            allEnded = false;
        }
    }
    // The connection loop may have started receiving again in the step it
    // was in; stop_rx ends the delivery and joins the message-rate thread,
    // the disconnect joins the adapter's reader.
    for (CANClient* client : { m_main.get(), m_generator.get() }) {
        if (client->isReceiving()) {
            client->stop_rx();
            client->disconnect();
        }
    }
    return allEnded;
}

Backend& backend()
{
    static Backend owner;
    return owner;
}
