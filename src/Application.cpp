#include "Application.h"

#include "Logging.h"

#include <exception>
#include <typeinfo>

Application::Application(int& argc, char** argv)
    : QApplication(argc, argv)
    , pid(QCoreApplication::applicationPid())
{
}

bool Application::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        handle_uncaught_exception(QStringLiteral("%1: %2").arg(QString::fromUtf8(typeid(e).name()),
                                                              QString::fromUtf8(e.what())));
    } catch (...) {
        handle_uncaught_exception(QStringLiteral("unknown exception"));
    }
    return false;
}
