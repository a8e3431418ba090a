#pragma once

// SIGTERM, SIGINT and SIGHUP as events of the GUI thread: the handler only
// writes the signal's number into a socket pair (all a signal handler may
// safely do); a socket notifier on the installing thread reads it and calls
// `onSignal` from its event loop, where the program can end as File > Exit
// does. On Windows, where these signals do not end a windowed program,
// nothing is installed.

#include <QObject>

#include <functional>

namespace TerminationSignals {

// `context` owns the notifier (and the call's thread). Returns false when
// the handlers could not be installed.
bool install(QObject* context, std::function<void(int signal, const QString& name)> onSignal);

// The name of a signal number: "SIGTERM", "SIGINT", "SIGHUP", else "signal N".
QString name(int signal);

} // namespace TerminationSignals
