#include "bus/MessageRouter.h"

#include "core/DebugPrinting.h"

#include <algorithm>
#include <exception>

namespace {

const DebugPrinting debug_print(true);

template <typename T, typename V> bool contains(const std::vector<T>& list, V value)
{
    return std::find(list.begin(), list.end(), T(value)) != list.end();
}

QString failureText(const std::exception_ptr& e)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return QString::fromUtf8(ex.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace

const QByteArray& TEST_PRESENT_RESPONSE()
{
    static const QByteArray bytes = QByteArray::fromHex("027E00AAAAAAAAAA");
    return bytes;
}

const QByteArray& ADDRESS_FINDING_RESPONSE()
{
    static const QByteArray bytes = [] {
        QByteArray b = QByteArray::fromHex("0562F18A");
        b.append(char(SYSTEM_SUPPLIER_ID >> 8)).append(char(SYSTEM_SUPPLIER_ID & 0xFF));
        return b + QByteArray::fromHex("AAAA");
    }();
    return bytes;
}

MessageRouter::MessageRouter(
    Callback function, std::optional<std::vector<quint32>> pgns, std::optional<std::vector<quint8>> addresses)
    : function(std::move(function))
    , pgns(std::move(pgns))
    , addresses(std::move(addresses))
{
}

bool MessageRouter::accepts(const J1939Message& message) const
{
    return (!addresses || contains(*addresses, message.source()))
        && (!pgns || contains(*pgns, message.pgn()));
}

void MessageRouter::route(const J1939Message& message) const
{
    if (accepts(message))
        deliver(message);
}

void MessageRouter::deliver(const J1939Message& message) const
{
    try {
        function(message);
    } catch (...) {
        debug_print.error(
            QStringLiteral("In MessageRouter.route %1").arg(failureText(std::current_exception())));
    }
}

UDSMessageRouter::UDSMessageRouter(Callback function, std::vector<quint32> pgns,
    std::vector<quint8> addresses, std::optional<RouterId> function_id)
    : function(std::move(function))
    , pgns(std::move(pgns))
    , addresses(std::move(addresses))
    , function_id(std::move(function_id))
{
}

bool UDSMessageRouter::accepts(const J1939Message& message) const
{
    return !isRemoved() && contains(addresses, message.source()) && contains(pgns, message.pgn());
}

void UDSMessageRouter::call(const J1939Message& message, const char* where) const
{
    try {
        function(message);
    } catch (...) {
        debug_print.error(QStringLiteral("In UDSMessageRouter.%1 %2")
                              .arg(QLatin1String(where), failureText(std::current_exception())));
    }
}

void UDSMessageRouter::constantRoute(const J1939Message& message) const
{
    if (accepts(message))
        call(message, "constantRoute");
}

void UDSMessageRouter::regularRoute(const J1939Message& message) const
{
    if (!accepts(message))
        return;
    const QByteArray data = message.data();
    if (data.isEmpty() || data == TEST_PRESENT_RESPONSE() || data == ADDRESS_FINDING_RESPONSE())
        return;
    call(message, "regularRoute");
}
