#pragma once

// A serial port on Windows over the Win32 communications API (CreateFile on
// "\\.\COMn", DCB, COMMTIMEOUTS, ReadFile, WriteFile, PurgeComm), with the
// part of QSerialPort's interface that the RS-232 download and its port
// list use, under the same names (see SerialPort.h).
//
// The port is a QIODevice. One worker thread per open port does all of the
// port's reads and writes, so nothing on the owner's thread (the GUI thread)
// waits for the line: write() queues bytes for the worker, and the bytes
// the worker reads wait in a buffer of at most readBufferSize() bytes (the
// worker stops reading while it is full). readyRead, bytesWritten and
// errorOccurred reach the owner's thread queued.
//
// Each ReadFile returns at once with what the driver holds, or waits up to
// kReadWaitMs for the first byte (COMMTIMEOUTS: MAXDWORD interval and
// multiplier with a constant), so the worker notices close() within that
// time. Each WriteFile has a total time-out of kWriteTimeoutMs plus one
// millisecond per byte; what is not out by then stays queued.

#ifdef _WIN32

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class SerialPortWin : public QIODevice {
    Q_OBJECT

public:
    enum BaudRate : qint32 {
        Baud1200 = 1200,
        Baud2400 = 2400,
        Baud4800 = 4800,
        Baud9600 = 9600,
        Baud19200 = 19200,
        Baud38400 = 38400,
        Baud57600 = 57600,
        Baud115200 = 115200
    };
    enum DataBits { Data5 = 5, Data6 = 6, Data7 = 7, Data8 = 8 };
    enum Parity { NoParity = 0, EvenParity = 2, OddParity = 3, SpaceParity = 4, MarkParity = 5 };
    enum StopBits { OneStop = 1, OneAndHalfStop = 3, TwoStop = 2 };
    enum FlowControl { NoFlowControl, HardwareControl, SoftwareControl };
    enum Direction { Input = 1, Output = 2, AllDirections = Input | Output };
    Q_DECLARE_FLAGS(Directions, Direction)
    enum SerialPortError {
        NoError,
        DeviceNotFoundError,
        PermissionError,
        OpenError,
        WriteError = 7,
        ReadError,
        ResourceError,
        UnsupportedOperationError,
        UnknownError,
        TimeoutError,
        NotOpenError
    };
    Q_ENUM(SerialPortError)

    static constexpr unsigned long kReadWaitMs = 20;
    static constexpr unsigned long kWriteTimeoutMs = 500;

    explicit SerialPortWin(QObject* parent = nullptr);
    ~SerialPortWin() override;

    // "COM3", or a device path ("\\.\COM12").
    void setPortName(const QString& name);
    QString portName() const { return name_; }
    // Bytes held at most while nobody reads them; 0: no limit.
    void setReadBufferSize(qint64 size);
    qint64 readBufferSize() const { return readBufferSize_; }

    // Opens the port with 9600 bit/s, 8N1, no flow control, and starts the
    // worker. False with error() and errorString() set when it fails.
    bool open(OpenMode mode) override;
    void close() override;
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
    qint64 bytesToWrite() const override;

    bool setBaudRate(qint32 baudRate);
    bool setDataBits(DataBits dataBits);
    bool setParity(Parity parity);
    bool setStopBits(StopBits stopBits);
    bool setFlowControl(FlowControl flowControl);
    // Discards what waits in the given directions, in the driver and here.
    bool clear(Directions directions = AllDirections);

    SerialPortError error() const { return error_; }

signals:
    void errorOccurred(SerialPortWin::SerialPortError error);

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

private:
    void setPortError(SerialPortError error, const QString& text);
    bool applyState(const char* what, const std::function<void(void* dcb)>& change);
    void run();
    // Called on the worker; reaches the owner's thread queued.
    void postReadyRead();
    void postWritten(qint64 bytes);
    void postError(SerialPortError error, const QString& text);

    QString name_;
    qint64 readBufferSize_ = 0;
    SerialPortError error_ = NoError;
    void* handle_ = nullptr; // HANDLE; null while closed

    // Shared with the worker; guarded by `mutex_`.
    mutable std::mutex mutex_;
    std::condition_variable roomForInput_;
    QByteArray input_;
    QByteArray output_;
    bool readyReadPosted_ = false;

    std::atomic<bool> running_ { false };
    std::thread worker_;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(SerialPortWin::Directions)

#endif
