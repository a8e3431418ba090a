#include "SingleInstance.h"

#include "Log.h"

#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

#include <algorithm>
#include <thread>

namespace {

constexpr int kConnectWaitMs = 500;
constexpr int kPollMs = 20;
constexpr std::chrono::milliseconds kAfterTerminateWait { 1000 };

// The real clock, also while a test holds the program's clock still.
using Clock = std::chrono::steady_clock;

// The instances of `peers` that still run the same program.
std::vector<ProcessControl::ProcessInfo> stillRunning(
    const std::vector<ProcessControl::ProcessInfo>& peers, const ProcessControl::ProcessInfo& self)
{
    std::vector<ProcessControl::ProcessInfo> out;
    for (const auto& p : peers) {
        // A process id taken over by another program no longer counts.
        ProcessControl::ProcessInfo now;
        if (ProcessControl::inspect(p.pid, &now) && !ProcessControl::samePrograms({ now }, self).empty())
            out.push_back(p);
    }
    return out;
}

} // namespace

QString SingleInstance::serverNameFor(const ProcessControl::ProcessInfo& self)
{
#ifdef _WIN32
    const QString exe = self.executable.toLower();
#else
    const QString exe = self.executable;
#endif
    const QByteArray key = (self.user + QLatin1Char('|') + self.session + QLatin1Char('|') + exe).toUtf8();
    return QStringLiteral("TarvikUDS-")
        + QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(32));
}

SingleInstance::SingleInstance(QObject* parent, const QString& name)
    : QObject(parent)
    , m_self(ProcessControl::self())
    , m_name(name.isEmpty() ? serverNameFor(m_self) : name)
    , m_server(new QLocalServer(this))
{
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
}

SingleInstance::~SingleInstance() = default;

int SingleInstance::closeOthers(std::chrono::milliseconds grace)
{
    const std::vector<ProcessControl::ProcessInfo> peers
        = ProcessControl::samePrograms(ProcessControl::list(), m_self);

    QLocalSocket socket;
    socket.connectToServer(m_name);
    const bool asked = socket.waitForConnected(kConnectWaitMs);
    if (asked) {
        socket.write(QUIT_REQUEST);
        socket.waitForBytesWritten(kConnectWaitMs);
    }
    if (!asked && peers.empty())
        return 0;

    for (const auto& p : peers)
        Log::info(QStringLiteral("Another instance runs (process %1): asking it to quit").arg(p.pid));

    // The running instance closes the socket when it ends.
    const auto deadline = Clock::now() + grace;
    std::vector<ProcessControl::ProcessInfo> left = stillRunning(peers, m_self);
    while (Clock::now() < deadline) {
        const bool socketOpen = asked && socket.state() == QLocalSocket::ConnectedState;
        if (left.empty() && !socketOpen)
            break;
        if (socketOpen)
            socket.waitForDisconnected(kPollMs);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        left = stillRunning(left, m_self);
    }

    for (const auto& p : left) {
        QString error;
        if (ProcessControl::terminate(p.pid, &error))
            Log::warning(QStringLiteral("Instance %1 did not quit within %2 ms: it was terminated")
                             .arg(p.pid)
                             .arg(grace.count()));
        else
            Log::warning(QStringLiteral("Instance %1 did not quit and cannot be terminated: %2")
                             .arg(p.pid)
                             .arg(error));
    }
    const auto terminateDeadline = Clock::now() + kAfterTerminateWait;
    while (!left.empty() && Clock::now() < terminateDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        left = stillRunning(left, m_self);
    }
    return int(std::max<size_t>(peers.size(), asked ? 1 : 0));
}

bool SingleInstance::listen()
{
    if (m_server->isListening())
        return true;
    if (m_server->listen(m_name))
        return true;
    if (m_server->serverError() == QAbstractSocket::AddressInUseError) {
        // What is left of an instance that did not end by itself.
        QLocalServer::removeServer(m_name);
        if (m_server->listen(m_name))
            return true;
    }
    Log::warning(QStringLiteral("A later instance cannot ask this one to quit: listening on %1 failed: %2")
                     .arg(m_name, m_server->errorString()));
    return false;
}

void SingleInstance::stopListening()
{
    m_server->close();
}

bool SingleInstance::isListening() const
{
    return m_server->isListening();
}

void SingleInstance::onNewConnection()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // Only the one request is understood; anything else is dropped.
            // Every complete line is handled in order: readyRead does not
            // come again for what is already buffered.
            const QPointer<QLocalSocket> alive(socket);
            while (socket->canReadLine()) {
                // The whole line: a request is one line of its own.
                const QByteArray line = socket->readLine();
                if (line != QUIT_REQUEST || m_quitAsked)
                    continue;
                m_quitAsked = true;
                Log::info(QStringLiteral("A newer instance asked this one to quit"));
                emit quitRequested();
                // A receiver may have ended this object and its sockets.
                if (!alive)
                    return;
            }
            // A rest longer than the request without its end of line is no
            // request: the connection is closed.
            if (socket->bytesAvailable() > QUIT_REQUEST.size())
                socket->abort();
        });
    }
}
