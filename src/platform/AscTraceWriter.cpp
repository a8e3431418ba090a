#include "AscTraceWriter.h"

#include "AtomicFile.h"

#include <algorithm>
#include <cstdio>

namespace {

// Dates in the English form the format uses, whatever the system's locale:
// "Wed Dec 16 08:30:00.123 am 2026".
QByteArray ascDate(const QDateTime& t)
{
    static const char* const days[] = { "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun" };
    static const char* const months[]
        = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    const QDate d = t.date();
    const QTime h = t.time();
    const int hour12 = h.hour() % 12 == 0 ? 12 : h.hour() % 12;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %s %02d %02d:%02d:%02d.%03d %s %d", days[d.dayOfWeek() - 1],
        months[d.month() - 1], d.day(), hour12, h.minute(), h.second(), h.msec(), h.hour() < 12 ? "am" : "pm",
        d.year());
    return QByteArray(buf);
}

} // namespace

QByteArray AscTraceWriter::frameLine(double relative, const Frame& frame)
{
    char id[16];
    if (frame.extended)
        std::snprintf(id, sizeof id, "%Xx", unsigned(frame.id & 0x1FFFFFFFu));
    else
        std::snprintf(id, sizeof id, "%X", unsigned(frame.id & 0x7FFu));
    const int n = std::min(8, int(frame.data.size()));
    char head[96];
    std::snprintf(head, sizeof head, "%11.6f %d  %-15s %-4s d %d", std::max(0.0, relative), kChannel, id,
        frame.rx ? "Rx" : "Tx", n);
    QByteArray line(head);
    for (int i = 0; i < n; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, " %02X", unsigned(quint8(frame.data[i])));
        line += b;
    }
    line += '\n';
    return line;
}

QByteArray AscTraceWriter::header(const QDateTime& start)
{
    const QByteArray date = ascDate(start);
    return "date " + date + "\n" + "base hex  timestamps absolute\n" + "internal events logged\n"
        + "// version 9.0.0\n" + "Begin Triggerblock " + date + "\n" + "   0.000000 Start of measurement\n";
}

QByteArray AscTraceWriter::footer()
{
    return "End TriggerBlock\n";
}

QByteArray AscTraceWriter::render(double startSeconds, const QVector<Frame>& frames)
{
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(qint64(startSeconds * 1000.0));
    QByteArray out = header(start);
    out.reserve(out.size() + frames.size() * 64);
    for (const Frame& f : frames)
        out += frameLine(f.timestamp - startSeconds, f);
    out += footer();
    return out;
}

bool AscTraceWriter::write(
    const QString& path, double startSeconds, const QVector<Frame>& frames, QString* error)
{
    return AtomicFile::write(path, render(startSeconds, frames), error);
}
