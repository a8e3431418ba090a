#include "Application.h"

#include "Logging.h"

#include <exception>
#include <typeinfo>

#if defined(__GNUC__)
#include <cstdlib>
#include <cxxabi.h>
#endif

namespace {

QString typeName(const std::type_info& type)
{
#if defined(__GNUC__)
    int status = 0;
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (status == 0 && name) {
        const QString result = QString::fromUtf8(name);
        std::free(name);
        return result;
    }
#endif
    return QString::fromUtf8(type.name());
}

} // namespace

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
        handle_uncaught_exception(QStringLiteral("%1: %2").arg(typeName(typeid(e)),
                                                              QString::fromUtf8(e.what())));
    } catch (...) {
        handle_uncaught_exception(QStringLiteral("unknown exception"));
    }
    return false;
}
