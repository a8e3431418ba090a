#include "RP1210Messages.h"

#include <cmath>

namespace RP1210 {

std::optional<QByteArray> toJ1939Message(quint32 pgn, int priority, int source, int destination,
    const QByteArray& data, HowToSend how, QString* error)
{
    auto refuse = [error](const QString& why) -> std::optional<QByteArray> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (priority < 0 || priority > 7)
        return refuse(QStringLiteral("priority %1 is not 0 to 7").arg(priority));
    if (pgn > kMaxPgn)
        return refuse(QStringLiteral("PGN 0x%1 is beyond 0x3FFFF").arg(pgn, 0, 16));
    if (source < 0 || source > 255)
        return refuse(QStringLiteral("source address %1 is not 0 to 255").arg(source));
    if (destination < 0 || destination > 255)
        return refuse(QStringLiteral("destination address %1 is not 0 to 255").arg(destination));
    if (data.size() > rp1210::kMaxJ1939Data)
        return refuse(
            QStringLiteral("%1 data bytes are more than %2").arg(data.size()).arg(rp1210::kMaxJ1939Data));

    const bool pdu1 = ((pgn >> 8) & 0xFF) < 0xF0;
    const quint32 sentPgn = pdu1 ? (pgn & ~quint32(0xFF)) : pgn;
    QByteArray out;
    out.reserve(kJ1939HeaderBytes + data.size());
    out.append(char(sentPgn & 0xFF));
    out.append(char((sentPgn >> 8) & 0xFF));
    out.append(char((sentPgn >> 16) & 0xFF));
    out.append(char((priority & 0x07) | (how == HowToSend::Bam ? rp1210::kHowToSendBam : 0)));
    out.append(char(source));
    out.append(char(destination));
    out.append(data);
    return out;
}

std::optional<J1939Read> parseJ1939Read(const QByteArray& bytes)
{
    if (bytes.size() < kTimestampBytes + kJ1939HeaderBytes)
        return std::nullopt;
    auto at = [&](int i) { return quint32(quint8(bytes[i])); };
    J1939Read r;
    r.timestamp = (at(0) << 24) | (at(1) << 16) | (at(2) << 8) | at(3);
    r.pgn = at(4) | (at(5) << 8) | (at(6) << 16);
    r.priority = quint8(at(7) & 0x07);
    r.source = quint8(at(8));
    r.destination = quint8(at(9));
    r.data = bytes.mid(kTimestampBytes + kJ1939HeaderBytes);
    return r;
}

J1939Message toRecord(const J1939Read& read)
{
    return J1939Message(read.pgn, read.priority, read.source, read.destination, read.data);
}

std::optional<J1939Message> recordFromRead(const char* bytes, int size)
{
    if (!bytes || size < kTimestampBytes + kJ1939HeaderBytes)
        return std::nullopt;
    auto at = [&](int i) { return quint32(quint8(bytes[i])); };
    const quint32 pgn = at(4) | (at(5) << 8) | (at(6) << 16);
    const int header = kTimestampBytes + kJ1939HeaderBytes;
    return J1939Message(
        pgn, quint8(at(7) & 0x07), quint8(at(8)), quint8(at(9)), QByteArray(bytes + header, size - header));
}

QString getJ1939ProtocolString(const QString& baud, const QString& channel)
{
    QString text = QStringLiteral("J1939:Baud=") + baud;
    if (!channel.isEmpty())
        text += QStringLiteral(",Channel=") + channel;
    return text;
}

std::optional<QByteArray> protectJ1939AddressData(quint8 address, const QByteArray& name, bool blocking)
{
    if (name.size() != 8)
        return std::nullopt;
    QByteArray out;
    out.append(char(address));
    out.append(name);
    out.append(char(blocking ? rp1210::kBlockUntilDone : rp1210::kReturnBeforeCompletion));
    return out;
}

QByteArray blockTimeoutData(int milliseconds)
{
    if (milliseconds <= 0)
        return QByteArray(2, '\0');
    const int ms = qMin(milliseconds, 255 * 255);
    const int a = ms <= 255 ? ms : (ms + 254) / 255;
    const int b = (ms + a - 1) / a;
    QByteArray out;
    out.append(char(a));
    out.append(char(b));
    return out;
}

QString errorName(int code)
{
    const char* name = rp1210::errorName(code);
    return name ? QString::fromLatin1(name) : QString();
}

QString translateErrorCode(double code)
{
    if (std::isnan(code) || std::isinf(code))
        return QString::number(code);
    const bool integral = std::floor(code) == code && std::fabs(code) < 1e9;
    if (integral) {
        const int n = int(code);
        if (n >= 0 && n <= 127)
            return QStringLiteral("NO_ERRORS");
        const QString name = errorName(n < 0 ? -n : n);
        if (!name.isEmpty())
            return name;
    }
    return QString::number(code);
}

} // namespace RP1210
