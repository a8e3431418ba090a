#include "LoginWindowFactory.h"

#include "Log.h"

#include <exception>
#include <utility>

namespace {

LoginWindowFactory& installedFactory()
{
    static LoginWindowFactory factory;
    return factory;
}

void logFailure(const QString& reason, const char* file, int line)
{
    Log::error(QStringLiteral("When opening DID Authentication window: ") + reason, file, line);
}

} // namespace

void setLoginWindowFactory(LoginWindowFactory factory)
{
    installedFactory() = std::move(factory);
}

QWidget* openLoginWindow()
{
    const LoginWindowFactory& factory = installedFactory();
    if (!factory) {
        logFailure(QStringLiteral("no login window is available"), __FILE__, __LINE__);
        return nullptr;
    }
    try {
        return factory();
    } catch (const std::exception& e) {
        logFailure(QString::fromLocal8Bit(e.what()), __FILE__, __LINE__);
    } catch (...) {
        logFailure(QStringLiteral("unknown error"), __FILE__, __LINE__);
    }
    return nullptr;
}
