#include "tools/LoginWindowFactory.h"

#include "Log.h"
#include "shell/ToolWindows.h"

#include <utility>

namespace {

void logFailure(const QString& reason, const char* file, int line)
{
    Log::error(QStringLiteral("When opening DID Authentication window: ") + reason, file, line);
}

} // namespace

void setLoginWindowFactory(LoginWindowFactory factory)
{
    registerToolWindow(ToolWindow::Login, std::move(factory));
}

QWidget* openLoginWindow()
{
    using Failure = ToolWindowBuild::Failure;
    const ToolWindowBuild built = buildToolWindow(ToolWindow::Login);
    switch (built.failure) {
    case Failure::None:
    case Failure::NothingBuilt:
        return built.window;
    case Failure::NotAvailable:
        logFailure(QStringLiteral("no login window is available"), __FILE__, __LINE__);
        break;
    case Failure::Threw:
        logFailure(built.what, __FILE__, __LINE__);
        break;
    case Failure::ThrewUnknown:
        logFailure(QStringLiteral("unknown error"), __FILE__, __LINE__);
        break;
    }
    return nullptr;
}
