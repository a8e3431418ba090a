#include "TerminationSignals.h"

#include <QSocketNotifier>

#ifndef _WIN32
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace TerminationSignals {

QString name(int signal)
{
#ifndef _WIN32
    switch (signal) {
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    default:
        break;
    }
#endif
    return QStringLiteral("signal %1").arg(signal);
}

#ifndef _WIN32
namespace {

int g_pipe[2] = { -1, -1 };

void onSignalHandler(int signal)
{
    const unsigned char n = static_cast<unsigned char>(signal);
    // Async-signal-safe; a full pipe drops the repeat, which changes nothing.
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[0], &n, 1);
}

} // namespace

bool install(QObject* context, std::function<void(int signal, const QString& name)> onSignal)
{
    if (g_pipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_pipe) != 0)
        return false;
    auto* notifier = new QSocketNotifier(g_pipe[1], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [onSignal = std::move(onSignal)] {
        unsigned char n = 0;
        if (::read(g_pipe[1], &n, 1) == 1)
            onSignal(int(n), name(int(n)));
    });
    struct sigaction action { };
    action.sa_handler = onSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : { SIGTERM, SIGINT, SIGHUP }) {
        if (::sigaction(s, &action, nullptr) != 0)
            return false;
    }
    return true;
}
#else
bool install(QObject*, std::function<void(int, const QString&)>)
{
    return false;
}
#endif

} // namespace TerminationSignals
