#pragma once

// The connection as data: what the connection loop has reached, with the
// status text it shows for it. The loop sends both on the hub
// (`ConnectionStatusChanged`) with every text it sends on `StatusBarUpdate`;
// views that show the connection's state (the landing page's dots) read
// `state`, never the text.

#include <QMetaType>
#include <QString>

class CANClient;
class AdapterResult;

enum class ConnectionState {
    NotConnected, // no adapter connected yet
    DriverUnusable, // the adapter's driver library cannot be used
    ConnectFailed, // the adapter did not connect; retried
    AdapterOnline, // connected; no controller has given its part number
    ControllerFound, // connected, and a controller has identified itself
};

struct ConnectionStatus {
    ConnectionState state = ConnectionState::NotConnected;
    QString text;

    // Whether an adapter is connected in this state.
    bool adapterConnected() const
    {
        return state == ConnectionState::AdapterOnline || state == ConnectionState::ControllerFound;
    }
    bool controllerFound() const { return state == ConnectionState::ControllerFound; }
};

Q_DECLARE_METATYPE(ConnectionStatus)

// The connection loop's status texts, each with its state. The texts an
// adapter words itself (online, failed, unusable) come from the adapter;
// their builders emit the status-bar error and the Login entry's state
// first, as they always have.
namespace ConnectionStatusTexts {

ConnectionStatus online(const CANClient& client, const AdapterResult& result);
ConnectionStatus connectFailed(const CANClient& client, const AdapterResult& result);
ConnectionStatus unusable(const CANClient& client);
// A discovery round: the adapter's name, client id and channel, the part
// numbers found (" | " between them; empty: none yet) and the revision.
// Emits `DisableLoginMenuAction(false)`.
ConnectionStatus discovered(
    const QString& vendor, int clientId, int channel, const QString& partNumbers, const QString& rev);

} // namespace ConnectionStatusTexts
