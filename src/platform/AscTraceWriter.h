#pragma once

// Writes CAN trace files in the ASC format that common CAN analysis tools
// import: a header with the start date, then one line per classic CAN frame
// with its time since the start of measurement, channel, identifier
// (extended ones marked "x"), direction, length and data in hexadecimal.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVector>

class AscTraceWriter {
public:
    struct Frame {
        double timestamp = 0;  // wall-clock seconds since the epoch
        quint32 id = 0;        // 29-bit or 11-bit identifier
        bool extended = true;
        bool rx = true;        // received, else sent
        QByteArray data;       // at most eight bytes
    };

    // One frame line; `relative` is the time since the start of measurement.
    static QByteArray frameLine(double relative, const Frame& frame);

    // The lines before the first frame, for a measurement started at `start`.
    static QByteArray header(const QDateTime& start);
    static QByteArray footer();

    // The whole file: header, one line per frame (times taken relative to
    // `startSeconds`), footer.
    static QByteArray render(double startSeconds, const QVector<Frame>& frames);

    // Writes the file atomically: either the whole trace is there or the
    // file is left as it was. Returns false with the reason in `error`.
    static bool write(const QString& path, double startSeconds, const QVector<Frame>& frames, QString* error);

    static constexpr int kChannel = 1;
};
