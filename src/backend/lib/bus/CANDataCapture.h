#pragma once

// Records the frames the program receives and sends while a capture runs,
// and writes them to an ASC trace file when the capture stops (and to a
// file of its own whenever the list grows past MAXIMUM_DATA). Messages
// longer than eight bytes are written as the transport-protocol frames that
// carry them on the bus, so every line is a real CAN frame.
//
// Lives on the GUI thread; its slots follow the hub's StartCANCapture and
// StopCANCapture. Frames are recorded on the thread that passes them on
// (SendDataToCANCapture is connected directly, and storeData and
// storeStandardFrame may be called from any thread): each entry is appended
// to the list under its lock, so the GUI thread never sees the traffic.
// Every save, the overflow save included, is written on a writer thread of
// the capture's own, one save after the other; its outcome (traceSaved or
// traceFailed, the completion box, the offer of another folder) comes back
// to the GUI thread queued.

#include "AscTraceWriter.h"
#include "J1939Message.h"

#include <QObject>
#include <QString>
#include <QVector>

#include <QThreadPool>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

class CANDataCapture : public QObject {
    Q_OBJECT

public:
    // What the capture needs of the user interface; without it (nobody can
    // be asked, as at a shutdown no user started), results are only logged
    // and a failed save goes to the Documents folder before it is dropped.
    struct Ui {
        // The boxes answer through their callback once the user has chosen,
        // so no box runs an event loop of its own.
        // After a stop: names the file; true when the user chose to open it.
        std::function<void(const QString& path, std::function<void(bool open)> done)> completeMsgBoxWindow;
        // A save failed: shows the path and reason and offers `alternative`
        // (a folder); true when the user accepts it.
        std::function<void(const QString& path, const QString& reason, const QString& alternative,
            std::function<void(bool accept)> done)>
            offerOtherFolder;
        // A save failed again (Documents too): shows the path and reason and
        // lets the user choose a folder; empty when the user discards the trace.
        std::function<void(
            const QString& path, const QString& reason, std::function<void(const QString& folder)> done)>
            chooseFolder;
        // Opens a file with the program the system associates with it.
        std::function<bool(const QString& path)> openFile;
    };

    static constexpr int MAXIMUM_DATA = 50000;
    static constexpr quint32 PGN1 = 0xEC00;
    static constexpr quint32 PGN2 = 0xEB00;

    // Writes one trace file (on the writer thread); false with the reason.
    using Writer = std::function<bool(const QString& path, double startSeconds,
        const QVector<AscTraceWriter::Frame>& frames, QString* error)>;

    explicit CANDataCapture(QObject* parent = nullptr);
    // Waits for the saves under way.
    ~CANDataCapture() override;

    // Connects the slots to the hub (GUI thread).
    void connectSignals();
    void setUi(Ui ui) { ui_ = std::move(ui); }

    // Folder of the trace files; the fixed fault-log folder unless a test
    // points it elsewhere. Created when missing.
    void setFolder(const QString& folder) { folder_ = folder; }
    // Where a trace goes when the fault-log folder does not take it: the
    // user's Documents folder unless a test points it elsewhere. Offered to
    // the user, or, with nobody to ask, tried at once.
    void setDocumentsFolder(const QString& folder) { documents_ = folder; }
    void setMaximumData(int maximum) { maximumData = maximum; }
    // Wall-clock seconds of a recorded entry; a test may fix it.
    void setClock(std::function<double()> clock) { clock_ = std::move(clock); }
    // The trace writer; AscTraceWriter::write unless a test gives its own.
    void setWriter(Writer writer) { writer_ = std::move(writer); }

    bool isCapturing() const { return CANdumpEnabled; }
    int entryCount() const;
    // Saves written or waiting to be written whose outcome the GUI thread
    // has not yet handled.
    int pendingSaves() const { return pending_; }
    // Waits for every save under way and handles its outcome now (GUI
    // thread), and for the user's answer to any box a save has shown: the
    // shutdown's last save is on disk, or knowingly discarded, when it returns.
    void finishSaves();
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
    // One trace file to write: the entries, their start and where.
    struct Save {
        QVector<AscTraceWriter::Frame> entries;
        double startTime = 0;
        bool final = false; // made by a stop: the user hears of the result
        QString folder;
        int attempt = 0;
    };

    // Hands the entries to the writer thread (any thread).
    void saveDataToFile(QVector<AscTraceWriter::Frame> entries, double start, bool final);
    void submit(Save save);
    // The outcome of a save, on the GUI thread.
    void saved(const Save& save, const QString& path);
    void failed(Save save, const QString& path, const QString& reason);
    // Saves `save` again in the folder `next`.
    void retry(Save save, const QString& next);
    // Shows a box through `show`, which calls its argument once the user
    // has answered; finishSaves waits for that answer.
    void ask(const std::function<void(std::function<void()> answered)>& show);
    static QString nextFileName(const QString& folder);
    // Appends under the lock; a full list is handed on first.
    void append(AscTraceWriter::Frame frame);
    // Appends the frames that carry `msg`, each with its own time.
    void record(const J1939Message& msg, bool rx);

    Ui ui_;
    QString folder_;
    QString documents_;
    QString lastFile_;
    int maximumData = MAXIMUM_DATA;
    std::function<double()> clock_;
    Writer writer_;
    std::atomic<bool> CANdumpEnabled { false };
    double startTime = 0;
    mutable std::mutex mutex_; // guards data, startTime and the clock
    QVector<AscTraceWriter::Frame> data;
    std::atomic<int> pending_ { 0 };
    int asking_ = 0; // boxes of the capture waiting for the user (GUI thread)
    QThreadPool writer_thread; // one thread: saves in order, names never race
};
