#include "connection/ConnectionStatus.h"

#include "bus/CANClient.h"
#include "connection/StatusBarMessages.h"

namespace ConnectionStatusTexts {

ConnectionStatus online(const CANClient& client, const AdapterResult& result)
{
    return { ConnectionState::AdapterOnline, client.onlineText(result) };
}

ConnectionStatus connectFailed(const CANClient& client, const AdapterResult& result)
{
    return { ConnectionState::ConnectFailed, client.connectFailedText(result) };
}

ConnectionStatus unusable(const CANClient& client)
{
    return { ConnectionState::DriverUnusable, client.unusableText() };
}

ConnectionStatus discovered(
    const QString& vendor, int clientId, int channel, const QString& partNumbers, const QString& rev)
{
    return { partNumbers.isEmpty() ? ConnectionState::AdapterOnline : ConnectionState::ControllerFound,
        StatusBarMessages().SuccessfullyConnected(vendor, clientId, channel, partNumbers, rev) };
}

} // namespace ConnectionStatusTexts
