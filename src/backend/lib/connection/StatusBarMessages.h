#pragma once

// Connection status texts for the status bars. The builders return the
// text; the caller sends it on `StatusBarUpdate`. Some builders emit
// `StatusBarError` and enable or disable the Login menu entry first, so
// their own signals always come before the caller's status text.
//
// The landing-page status bar reads fixed pieces of these texts ("CID",
// "PN:", "No Controller Part Number Read", "Not Detected"), so the texts are
// exact. Result codes are passed through unchanged as QVariant (integers, or
// fractional codes such as -2.5).
//
// Both builders keep no state and may be called from any thread.

#include <QString>
#include <QVariant>

// RP1210 adapters, and the texts common to every adapter type.
class StatusBarMessageHandler {
public:
    static inline const QString PLEASE_SELECT_DEVICE
        = QStringLiteral("Please Select Datalink Device Using 'Connect Adapter's Button");
    static inline const QString UNABLE_TO_CONNECT
        = QStringLiteral("RP1210 Adapter Not Detected. Please select a new device, or wait to attempt to "
                         "connect automatically.");
    static inline const QString UNABLE_TO_LOAD_DLL = QStringLiteral("Unable to load RP1210 adapter drivers.");
    static inline const QString RP121032_MISSING
        = QStringLiteral("RP1210 drivers not detected. Please install RP1210 drivers for your adapter.");

    // Emits StatusBarError(error), then DisableLoginMenuAction(true).
    QString UnableToConnect(const QVariant& error) const;
    // Emits StatusBarError(error).
    QString UnableToLoadDLL(const QVariant& error) const;
    // Emits nothing.
    QString AdapterOnlineNoPN(const QString& adapter_name, int clientID, int channel) const;
    // Emits DisableLoginMenuAction(false).
    QString SuccessfullyConnected(const QString& adapter_name, int clientID, int channel,
        const QString& partNumber = QString(), const QString& rev = QString()) const;
};

// Kvaser and Vector interfaces.
class StatusBarMessageHandler_nonRP1210 {
public:
    // "%s" stands for the adapter name.
    static inline const QString UNABLE_TO_CONNECT
        = QStringLiteral("%s Adapter Not Detected. Please select a new device, or wait to attempt to "
                         "connect automatically.");

    // Emits StatusBarError(error), then DisableLoginMenuAction(true).
    QString UnableToConnect(const QString& adapter_name, const QVariant& error) const;
    // The RP1210 text, with the channel handle after "CID: ".
    QString AdapterOnlineNoPN(const QString& adapter_name, int handle, int channel) const;
};

StatusBarMessageHandler& StatusBarMessages();
StatusBarMessageHandler_nonRP1210& StatusBarMessages_nonRP1210();
