#include "connection/StatusBarMessages.h"

#include "core/GlobalSignals.h"

namespace {

QString adapterOnlineNoPN(const QString& adapter_name, int id, int channel)
{
    return QStringLiteral("Connected: ") + adapter_name + QStringLiteral("   CID: ") + QString::number(id)
        + QStringLiteral("    Channel: ") + QString::number(channel)
        + QStringLiteral("    No Controller Part Number Read");
}

} // namespace

QString StatusBarMessageHandler::UnableToConnect(const QVariant& error) const
{
    emit GlobalSignals().StatusBarError(error);
    emit GlobalSignals().GUI.DisableLoginMenuAction(true);
    return UNABLE_TO_CONNECT;
}

QString StatusBarMessageHandler::UnableToLoadDLL(const QVariant& error) const
{
    emit GlobalSignals().StatusBarError(error);
    return UNABLE_TO_LOAD_DLL;
}

QString StatusBarMessageHandler::AdapterOnlineNoPN(
    const QString& adapter_name, int clientID, int channel) const
{
    return adapterOnlineNoPN(adapter_name, clientID, channel);
}

QString StatusBarMessageHandler::SuccessfullyConnected(const QString& adapter_name, int clientID, int channel,
    const QString& partNumber, const QString& rev) const
{
    emit GlobalSignals().GUI.DisableLoginMenuAction(false);
    QString text = QStringLiteral("Connected: ") + adapter_name + QStringLiteral("   CID: ")
        + QString::number(clientID) + QStringLiteral("   Channel: ") + QString::number(channel)
        + QStringLiteral("   ");
    if (!partNumber.isEmpty())
        text += QStringLiteral("   PN: ") + partNumber;
    if (!rev.isEmpty())
        text += QStringLiteral("   Software Revision: ") + rev;
    return text;
}

QString StatusBarMessageHandler_nonRP1210::UnableToConnect(
    const QString& adapter_name, const QVariant& error) const
{
    emit GlobalSignals().StatusBarError(error);
    emit GlobalSignals().GUI.DisableLoginMenuAction(true);
    QString text = UNABLE_TO_CONNECT;
    return text.replace(QStringLiteral("%s"), adapter_name);
}

QString StatusBarMessageHandler_nonRP1210::AdapterOnlineNoPN(
    const QString& adapter_name, int handle, int channel) const
{
    return adapterOnlineNoPN(adapter_name, handle, channel);
}

StatusBarMessageHandler& StatusBarMessages()
{
    static StatusBarMessageHandler handler;
    return handler;
}

StatusBarMessageHandler_nonRP1210& StatusBarMessages_nonRP1210()
{
    static StatusBarMessageHandler_nonRP1210 handler;
    return handler;
}
