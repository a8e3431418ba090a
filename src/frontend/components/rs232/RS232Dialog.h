#pragma once

// "Fault Log Download": the user picks the serial port the RS-232 cable is
// on, the dialog runs one download from the fan controller (FaultLogDownload,
// never blocking the GUI thread) and writes the records, decoded, to
// "Fault_Log_<yyyyMMdd-HHmmss>.csv" in the fault-log folder.
//
// - Complete log: a box names the file and says "Fault log Download
//   Complete"; closing it closes the dialog.
// - Incomplete log (silence, a cut record, a line that never stops): the
//   records read so far go to "Fault_Log_<time>_incomplete.csv" and the
//   dialog says so; it stays open for another attempt.
// - No handshake reply, a port that fails, a file that cannot be written:
//   the dialog says so and stays open.
// A file written earlier in the same second is never replaced: the new one
// gets "_2", "_3", ... Files are written atomically.
//
// Each opening scans the ports again. Up to six port buttons are offered;
// when more ports open, the six last in scan order (the highest numbers).

#include "rs232/FaultLogDownload.h"

#include <QDateTime>
#include <QDialog>
#include <QPointer>
#include <QVector>

#include <functional>

class QLabel;
class QPushButton;

class RS232Dialog : public QDialog {
    Q_OBJECT

public:
    static constexpr int kPortButtons = 6;

    struct Options {
        // The port names to try, in order; empty: candidatePorts().
        std::function<QStringList()> candidatePorts;
        // The folder of the CSV files; empty: the fault-log folder.
        QString outputFolder;
        // Local time for the file name; empty: the current time.
        std::function<QDateTime()> now;
        FaultLogTiming timing;
    };

    // Builds the dialog hidden, lays it out and scans the ports; the caller shows it.
    explicit RS232Dialog(QWidget* parent = nullptr);
    RS232Dialog(const Options& options, QWidget* parent);

    // Builds a new dialog with `parent`, shows it; it deletes itself when closed.
    static RS232Dialog* openNew(QWidget* parent);
    // Opens a new dialog with `parent` on every DownloadButtonPressed (group GUI).
    static void followHub(QWidget* parent);

    // The ports to try by default: "COM1" to "COM256" on Windows; elsewhere the
    // system's serial ports in natural order, then the paths listed in
    // TARVIK_SERIAL_PORTS (separated like PATH).
    static QStringList candidatePorts();

    // The ports among the candidates that open, in order.
    QStringList serial_ports();
    // One download on the named port.
    void serialDownload(const QString& port);

    bool isDownloading() const;
    QVector<QPushButton*> portButtons() const { return buttons_; }
    QString instructionText() const;
    QString hintText() const;
    // The file the last download wrote; empty when none.
    QString lastFile() const { return last_file; }
    // The completion box, while it is open.
    QWidget* completionBox() const { return completion_box; }

signals:
    // A download ended; `complete` only for a whole log written to a file.
    void downloadEnded(bool complete);

private:
    void setupUi();
    void retranslateUi();
    void onFinished(const FaultLogResult& result);
    // Writes the records; returns the absolute path, or empty with `error`.
    QString writeToCSV(const QVector<QByteArray>& records, bool incomplete, QString* error);
    void showCompletion(const QString& path);
    void setButtonsEnabled(bool enabled);
    // A new hint or result text; the dialog grows to show all of it.
    void setHint(const QString& text);

    Options options_;
    FaultLogDownload* download_;
    QVector<QPushButton*> buttons_;
    QLabel* instruction_;
    QLabel* hint_;
    QString hintText_; // as set; the label may show it with break points
    QString port_;
    QString last_file;
    QPointer<QWidget> completion_box;
};
