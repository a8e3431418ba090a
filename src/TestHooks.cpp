#include "TestHooks.h"

#include "Application.h"
#include "LandingPageWindow.h"
#include "Log.h"
#include "core/GlobalSignals.h"

#include <QTimer>

#include <cstdlib>

namespace TestHooks {
namespace {

bool isSet(const char* name)
{
    return qEnvironmentVariable(name) == QLatin1String("1");
}

} // namespace

bool unattended()
{
    return isSet("TARVIK_EXIT_AFTER_START");
}

std::chrono::milliseconds instanceGrace(std::chrono::milliseconds standard)
{
    bool ok = false;
    const qlonglong ms = qEnvironmentVariable("TARVIK_INSTANCE_GRACE_MS").toLongLong(&ok);
    if (!ok || ms <= 0)
        return standard;
    Log::warning(
        QStringLiteral("Test hook TARVIK_INSTANCE_GRACE_MS: a running instance has %1 ms to quit").arg(ms));
    return std::chrono::milliseconds(ms);
}

void applyAfterStart(Application& app)
{
    QTimer::singleShot(0, &app, [&app] {
        if (!app.window)
            return;
        GlobalSignalsContainer& hub = GlobalSignals();
        if (isSet("TARVIK_CAPTURE_AFTER_START")) {
            Log::warning(QStringLiteral("Test hook TARVIK_CAPTURE_AFTER_START: starting a CAN capture"));
            emit hub.RP1210.StartCANCapture();
        }
        if (isSet("TARVIK_RESTART_AFTER_START")) {
            Log::warning(QStringLiteral("Test hook TARVIK_RESTART_AFTER_START: restarting"));
            qunsetenv("TARVIK_RESTART_AFTER_START");
            emit hub.RestartApplication();
        }
        if (isSet("TARVIK_LOSE_DISPLAY_AFTER_START")) {
            // What Qt's display connection does when the display goes away.
            Log::warning(
                QStringLiteral("Test hook TARVIK_LOSE_DISPLAY_AFTER_START: exit(1) from the event loop"));
            std::exit(1);
        }
        if (unattended()) {
            Log::warning(QStringLiteral("Test hook TARVIK_EXIT_AFTER_START: quitting through File > Exit"));
            app.window->exitEntireApplication();
        }
    });
}

} // namespace TestHooks
