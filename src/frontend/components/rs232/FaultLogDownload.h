#pragma once

// One fault-log download from a fan controller on a serial port, run as a
// state machine on the thread that owns it (the GUI thread): every step
// waits on a timer or on the port's readyRead, never in a blocking call.
//
// Serial settings: 115200 bit/s, 8N1, no flow control; a write that is not
// out within the write time-out fails the attempt.
//
// 1. Handshake: send 5A 07 76 00, wait, read up to four bytes; send back
//    exactly what was read, wait, read up to four bytes. When that read is
//    empty or the single byte 0x77, send 5A 07 81 20, wait and read again;
//    empty or 0x77 once more means no response. Each of these waits ends
//    as soon as four bytes are in.
// 2. Log request: discard pending input and output, send DD DD, wait; drop
//    the bytes already received until two reads give nothing or a byte other
//    than 0x30 ('0'); send DD DD again.
// 3. Records: 255-byte blocks, each followed by one byte that is dropped; a
//    block with 0x55 in byte 1 is a record, any other block ends the log.
//
// Bounds: the port's read buffer is limited; silence between bytes of the
// log longer than the byte time-out ends the download as incomplete (the
// records read so far are kept); more than `maxRecords` records end it as
// incomplete too (a line that never stops). A port that fails to open, to
// take the settings, to write or that reports an error ends the attempt
// with the port's own text.

#include "SerialPort.h"
#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <QVector>

// Waits and bounds of a download; tests shorten them.
struct FaultLogTiming {
    int replyWaitMs = 500; // after each handshake command
    int logWaitMs = 1000; // after the first log request
    int writeTimeoutMs = 2000; // a write must be out by then
    int byteTimeoutMs = 2000; // longest silence within the log
    int maxRecords = 1024; // more than a one-byte log number can count, with room
};

enum class FaultLogOutcome { Complete, Incomplete, NoResponse, PortError };

struct FaultLogResult {
    FaultLogOutcome outcome = FaultLogOutcome::PortError;
    QVector<QByteArray> records; // the records read, in order
    QString reason; // why the download is not complete
};

class FaultLogDownload : public QObject {
    Q_OBJECT

public:
    using Timing = FaultLogTiming;
    using Outcome = FaultLogOutcome;
    using Result = FaultLogResult;

    // Bytes held by the port at most while nobody reads them.
    static constexpr qint64 kReadBufferSize = 64 * 1024;

    explicit FaultLogDownload(const Timing& timing = Timing(), QObject* parent = nullptr);
    ~FaultLogDownload() override;

    // Starts one download on the named port; `finished` follows exactly once
    // (possibly before start returns, when the port cannot be opened).
    // Ignored while a download runs.
    void start(const QString& portName);
    bool isRunning() const { return state_ != State::Idle; }
    QString portName() const { return port_.portName(); }

signals:
    void finished(const FaultLogResult& result);

private:
    enum class State { Idle, HandshakeReply, EchoReply, FallbackReply, LogRequest, Reading };

    void onStepTimer();
    void onReadyRead();
    void onBytesWritten();
    void onByteTimeout();
    void onPortError(SerialPort::SerialPortError error);

    bool send(const QByteArray& bytes);
    void waitFor(State next, int ms);
    void requestDatalog();
    void composeResponse();
    // Takes the received bytes into the block and the record list; false
    // once the log has ended or the attempt failed.
    bool takeBytes(const QByteArray& bytes);
    void finish(Outcome outcome, const QString& reason = QString());
    void closeSerial();

    Timing timing_;
    SerialPort port_;
    QTimer step_timer;
    QTimer write_timer;
    QTimer byte_timer;
    State state_ = State::Idle;
    bool opening_ = false;
    QVector<QByteArray> records_;
    QByteArray block_;
};

Q_DECLARE_METATYPE(FaultLogResult)
