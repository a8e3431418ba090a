#pragma once

// Records the frames the program receives and sends while a capture runs,
// and writes them to an ASC trace file when the capture stops (and to a
// file of its own whenever the list grows past MAXIMUM_DATA). Messages
// longer than eight bytes are written as the transport-protocol frames that
// carry them on the bus, so every line is a real CAN frame.
//
// Lives on the GUI thread; its slots follow the hub's StartCANCapture,
// StopCANCapture and SendDataToCANCapture.

#include "AscTraceWriter.h"
#include "J1939Message.h"

#include <QObject>
#include <QString>
#include <QVector>

#include <functional>
#include <optional>

class CANDataCapture : public QObject {
    Q_OBJECT

public:
    // What the capture needs of the user interface; without it, results are
    // only logged.
    struct Ui {
        // After a stop: names the file; true when the user chose to open it.
        std::function<bool(const QString& path)> completeMsgBoxWindow;
        // A save failed: shows the path and reason and offers `alternative`
        // (a folder); true when the user accepts it.
        std::function<bool(const QString& path, const QString& reason, const QString& alternative)>
            offerOtherFolder;
        // A save failed again (Documents too): shows the path and reason and
        // lets the user choose a folder; empty when the user discards the trace.
        std::function<QString(const QString& path, const QString& reason)> chooseFolder;
        // Opens a file with the program the system associates with it.
        std::function<bool(const QString& path)> openFile;
    };

    static constexpr int MAXIMUM_DATA = 50000;
    static constexpr quint32 PGN1 = 0xEC00;
    static constexpr quint32 PGN2 = 0xEB00;

    explicit CANDataCapture(QObject* parent = nullptr);

    // Connects the slots to the hub (GUI thread).
    void connectSignals();
    void setUi(Ui ui) { ui_ = std::move(ui); }

    // Folder of the trace files; the fixed fault-log folder unless a test
    // points it elsewhere. Created when missing.
    void setFolder(const QString& folder) { folder_ = folder; }
    void setMaximumData(int maximum) { maximumData = maximum; }
    // Wall-clock seconds of a recorded entry; a test may fix it.
    void setClock(std::function<double()> clock) { clock_ = std::move(clock); }

    bool isCapturing() const { return CANdumpEnabled; }
    int entryCount() const { return int(data.size()); }
    // The file the last save wrote, empty when it failed.
    QString lastFile() const { return lastFile_; }

    // The 29-bit identifier of a message: priority, PGN (with data page and,
    // for PDU1, the destination in its low byte), source.
    static quint32 identifier(const J1939Message& message);

    // The frames that carry `message` on the bus, as (message, received).
    static QVector<QPair<J1939Message, bool>> busFrames(const J1939Message& message, bool received);

public slots:
    void startCANdump();
    void stopCANdump();
    void storeData(const J1939Message& msg, const QString& which);
    // A received frame with an 11-bit identifier.
    void storeStandardFrame(quint32 id, const QByteArray& bytes);

signals:
    // A trace file was written (path) or could not be written (reason).
    void traceSaved(const QString& path);
    void traceFailed(const QString& reason);

private:
    // Writes the entries; with `final`, the user hears of the result.
    void saveDataToFile(const QVector<AscTraceWriter::Frame>& entries, bool final);
    QString nextFileName(const QString& folder) const;
    void append(const AscTraceWriter::Frame& frame);

    Ui ui_;
    QString folder_;
    QString lastFile_;
    int maximumData = MAXIMUM_DATA;
    std::function<double()> clock_;
    bool CANdumpEnabled = false;
    double startTime = 0;
    QVector<AscTraceWriter::Frame> data;
};
