#include "RP1210Driver.h"

#include "RP1210Messages.h"

#include <QStringList>

RP1210Driver::LoadResult RP1210Driver::load(const QString& libraryPath)
{
    LoadResult result;
    auto loaded = DynamicLibrary::loadFile(libraryPath);
    result.outcome = loaded.outcome;
    result.error = loaded.error;
    if (loaded.outcome != DynamicLibrary::Outcome::Loaded)
        return result;

    std::shared_ptr<RP1210Driver> d(new RP1210Driver);
    d->m_library = loaded.library;
    d->m_connect = d->m_library->function<rp1210::ClientConnectFn>(rp1210::kClientConnectName);
    d->m_disconnect = d->m_library->function<rp1210::ClientDisconnectFn>(rp1210::kClientDisconnectName);
    d->m_send = d->m_library->function<rp1210::SendMessageFn>(rp1210::kSendMessageName);
    d->m_read = d->m_library->function<rp1210::ReadMessageFn>(rp1210::kReadMessageName);
    d->m_command = d->m_library->function<rp1210::SendCommandFn>(rp1210::kSendCommandName);
    d->m_errorMsg = d->m_library->function<rp1210::GetErrorMsgFn>(rp1210::kGetErrorMsgName);
    QStringList missing;
    if (!d->m_connect)
        missing << rp1210::kClientConnectName;
    if (!d->m_disconnect)
        missing << rp1210::kClientDisconnectName;
    if (!d->m_send)
        missing << rp1210::kSendMessageName;
    if (!d->m_read)
        missing << rp1210::kReadMessageName;
    if (!d->m_command)
        missing << rp1210::kSendCommandName;
    if (!missing.isEmpty()) {
        result.outcome = DynamicLibrary::Outcome::Failed;
        result.error = QStringLiteral("%1 lacks %2").arg(libraryPath, missing.join(QStringLiteral(", ")));
        return result;
    }
    result.driver = d;
    return result;
}

namespace {

// The name of each call, made once: a call's result shares it instead of
// building a text on every call.
const QString& connectName()
{
    static const QString text = QString::fromLatin1(rp1210::kClientConnectName);
    return text;
}

const QString& disconnectName()
{
    static const QString text = QString::fromLatin1(rp1210::kClientDisconnectName);
    return text;
}

const QString& sendName()
{
    static const QString text = QString::fromLatin1(rp1210::kSendMessageName);
    return text;
}

const QString& readName()
{
    static const QString text = QString::fromLatin1(rp1210::kReadMessageName);
    return text;
}

const QString& commandName()
{
    static const QString text = QString::fromLatin1(rp1210::kSendCommandName);
    return text;
}

} // namespace

RP1210CallResult RP1210Driver::check(const QString& call, int value, bool isRead) const
{
    RP1210CallResult r;
    r.call = call;
    r.value = value;
    if (isRead)
        r.error = value < 0 ? -value : 0;
    else
        r.error = (value >= 0 && value <= 127) ? 0 : (value < 0 ? -value : value);
    if (r.error != 0) {
        const QString name = RP1210::errorName(r.error);
        const QString description = errorMessage(r.error);
        r.text = name.isEmpty() ? QString::number(r.error) : name;
        if (!description.isEmpty() && description != name)
            r.text += QStringLiteral(" (") + description + QLatin1Char(')');
    }
    return r;
}

QString RP1210Driver::errorMessage(int code) const
{
    if (!m_errorMsg)
        return QString();
    char buffer[256] = {};
    static_assert(sizeof(buffer) >= rp1210::kErrorMsgBytes, "error text buffer too small");
    if (m_errorMsg(short(code), buffer) != 0)
        return QString();
    buffer[sizeof(buffer) - 1] = '\0';
    return QString::fromLatin1(buffer).trimmed();
}

RP1210CallResult RP1210Driver::clientConnect(
    int deviceId, const QString& protocol, long txBufferBytes, long rxBufferBytes, bool appPacketizes) const
{
    QByteArray text = protocol.toLatin1();
    const short r = m_connect(
        nullptr, short(deviceId), text.data(), txBufferBytes, rxBufferBytes, short(appPacketizes ? 1 : 0));
    return check(connectName(), r);
}

RP1210CallResult RP1210Driver::clientDisconnect(int clientId) const
{
    return check(disconnectName(), m_disconnect(short(clientId)));
}

RP1210CallResult RP1210Driver::sendMessage(int clientId, const QByteArray& message, bool block) const
{
    QByteArray copy = message;
    const short r = m_send(short(clientId), copy.data(), short(copy.size()), 0,
        block ? rp1210::kBlocking : rp1210::kNonBlocking);
    return check(sendName(), r);
}

RP1210CallResult RP1210Driver::readMessage(int clientId, QByteArray* out, int bufferBytes, bool block) const
{
    QByteArray buffer(bufferBytes, '\0');
    const short r = m_read(
        short(clientId), buffer.data(), short(bufferBytes), block ? rp1210::kBlocking : rp1210::kNonBlocking);
    RP1210CallResult result = check(readName(), r, true);
    if (out)
        *out = r > 0 ? buffer.left(qMin<int>(r, bufferBytes)) : QByteArray();
    return result;
}

RP1210CallResult RP1210Driver::readInto(int clientId, char* buffer, int bufferBytes, bool block) const
{
    const short r = m_read(short(clientId), buffer, short(qMin(bufferBytes, 32767)),
        block ? rp1210::kBlocking : rp1210::kNonBlocking);
    return check(readName(), r, true);
}

RP1210CallResult RP1210Driver::sendCommand(int command, int clientId, const QByteArray& data) const
{
    QByteArray copy = data;
    const short r = m_command(short(command), short(clientId), copy.data(), short(copy.size()));
    return check(commandName(), r);
}
