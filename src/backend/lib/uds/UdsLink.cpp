#include "uds/UdsLink.h"

#include "Log.h"
#include "adapters/RP1210Support.h"
#include "bus/CANClient.h"
#include "core/GlobalVariables.h"
#include "dtc/DTCFunctions.h"
#include "uds/UdsFrames.h"

#include <QDir>

#include <atomic>

const std::vector<quint8>& POSSIBLE_CONTROLLER_ADDRESSES()
{
    static const std::vector<quint8> addresses(CONTROLLER_ADDRESSES.begin(), CONTROLLER_ADDRESSES.end());
    return addresses;
}

std::vector<quint8> knownUdsTargets()
{
    std::vector<quint8> out;
    for (int a : GlobalVariables().udsAddresses())
        if (a >= 0 && a <= 0xFF)
            out.push_back(quint8(a));
    return out;
}

std::vector<quint8> udsTargetsOrFallback()
{
    std::vector<quint8> known = knownUdsTargets();
    return known.empty() ? POSSIBLE_CONTROLLER_ADDRESSES() : known;
}

std::optional<quint8> currentUdsTarget()
{
    if (const std::optional<int> session = GlobalVariables().sessionUdsTarget())
        if (*session >= 0 && *session <= 0xFF)
            return quint8(*session);
    const std::vector<quint8> known = knownUdsTargets();
    if (known.empty())
        return std::nullopt;
    return known.front();
}

std::vector<quint8> targetList(std::optional<quint8> target)
{
    return target ? std::vector<quint8> { *target } : std::vector<quint8> {};
}

std::vector<quint8> targetOrFallback(std::optional<quint8> target)
{
    return target ? std::vector<quint8> { *target } : POSSIBLE_CONTROLLER_ADDRESSES();
}

namespace {

QString nodeNameOf(quint8 address)
{
    // The monitor's table when it is loaded, else the file read once.
    static const OrderedTextTable fromFile = SOURCE_ADDRESS_NAME().isEmpty()
        ? parseSourceAddressName(QDir(TOML_DIR()).filePath(QStringLiteral("Source_address_name.toml")))
        : OrderedTextTable {};
    const OrderedTextTable& table = SOURCE_ADDRESS_NAME().isEmpty() ? fromFile : SOURCE_ADDRESS_NAME();
    return table.values.value(hexAddress(address));
}

} // namespace

QString udsTargetName(quint8 address)
{
    QString name
        = QStringLiteral("0x") + QString::number(address, 16).toUpper().rightJustified(2, QLatin1Char('0'));
    const QString node = nodeNameOf(address);
    if (!node.isEmpty())
        name += QLatin1Char(' ') + node;
    const QString partNumber = GlobalVariables().partNumber(address);
    if (!partNumber.isEmpty())
        name += QLatin1Char(' ') + partNumber;
    return name;
}

QString udsTargetText(std::optional<quint8> target, bool fallback)
{
    if (!target)
        return fallback ? QStringLiteral("Target: none known, requests go to every controller address")
                        : QStringLiteral("Target: none known");
    return QStringLiteral("Target: ") + udsTargetName(*target);
}

qint64 newUdsRouterId()
{
    static std::atomic<qint64> next { 0x10000 };
    return next.fetch_add(1);
}

UdsLink::UdsLink(CANClient& client)
    : m_client(&client)
{
}

UdsLink::UdsLink()
    : UdsLink(TarvikClient())
{
}

AdapterResult UdsLink::send(quint8 target, const QByteArray& frame) const
{
    if (frame.size() != UDS_FRAME_LENGTH) {
        Log::error(QStringLiteral("UDS frame of %1 bytes refused").arg(frame.size()));
        return AdapterResult::fieldOutOfRange();
    }
    return m_client->tx(UDS_PGN, UDS_PRI, UDS_SA, target, frame, UDS_FRAME_LENGTH);
}

QString UdsLink::text(const AdapterResult& result) const
{
    return m_client->resultText(result);
}

bool UdsLink::isUdsReply(const J1939Message& message)
{
    return message.pgn() == UDS_RESPOND_PGN && message.source() != DIAGNOSTIC_TOOL_SA
        && message.source() != UDS_SA;
}

namespace {

std::shared_ptr<UDSMessageRouter> makeRouter(
    std::vector<quint8> addresses, UdsReplyRoute::Callback callback, qint64 id)
{
    return std::make_shared<UDSMessageRouter>(
        std::move(callback), std::vector<quint32> { UDS_RESPOND_PGN }, std::move(addresses), RouterId(id));
}

} // namespace

UdsReplyRoute UdsReplyRoute::regular(
    CANClientHelper& client, std::vector<quint8> addresses, Callback callback, qint64 id)
{
    UdsReplyRoute r;
    r.m_handle = client.registerUDSRouter(
        makeRouter(std::move(addresses), std::move(callback), id), UDSRoute::Regular);
    r.m_id = id;
    return r;
}

UdsReplyRoute UdsReplyRoute::constant(
    CANClientHelper& client, std::vector<quint8> addresses, Callback callback, qint64 id)
{
    UdsReplyRoute r;
    r.m_handle = client.registerUDSRouter(
        makeRouter(std::move(addresses), std::move(callback), id), UDSRoute::Standing);
    r.m_id = id;
    return r;
}

std::mutex& segmentedRequestLock()
{
    static std::mutex lock;
    return lock;
}
