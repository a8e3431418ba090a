#include "SerialPortWin.h"

#ifdef _WIN32

#include "SystemErrorText.h"

#include <QMetaObject>

#include <chrono>
#include <cstring>

#include <windows.h>

namespace {

HANDLE toHandle(void* h)
{
    return static_cast<HANDLE>(h);
}

// "COM3" -> "\\.\COM3" (the form that also reaches COM10 and above); a name
// that already is a device path is kept.
QString devicePath(const QString& name)
{
    if (name.startsWith(QLatin1String("\\\\.\\")))
        return name;
    return QStringLiteral("\\\\.\\") + name;
}

SerialPortWin::SerialPortError openErrorOf(DWORD code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return SerialPortWin::DeviceNotFoundError;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return SerialPortWin::PermissionError;
    default:
        return SerialPortWin::OpenError;
    }
}

} // namespace

SerialPortWin::SerialPortWin(QObject* parent)
    : QIODevice(parent)
{
    // errorOccurred's argument by name, for queued connections and spies.
    qRegisterMetaType<SerialPortWin::SerialPortError>("SerialPortWin::SerialPortError");
}

SerialPortWin::~SerialPortWin()
{
    close();
}

void SerialPortWin::setPortName(const QString& name)
{
    name_ = name;
}

void SerialPortWin::setReadBufferSize(qint64 size)
{
    std::lock_guard<std::mutex> lock(mutex_);
    readBufferSize_ = size < 0 ? 0 : size;
    roomForInput_.notify_all();
}

void SerialPortWin::setPortError(SerialPortError error, const QString& text)
{
    error_ = error;
    setErrorString(text);
    if (error != NoError)
        emit errorOccurred(error);
}

bool SerialPortWin::open(OpenMode mode)
{
    if (isOpen()) {
        setPortError(OpenError, QStringLiteral("the port is already open"));
        return false;
    }
    DWORD access = 0;
    if (mode & ReadOnly)
        access |= GENERIC_READ;
    if (mode & WriteOnly)
        access |= GENERIC_WRITE;
    const HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(devicePath(name_).utf16()), access, 0, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        setPortError(openErrorOf(code), SystemErrorText::lastWindowsError());
        return false;
    }

    DCB dcb {};
    dcb.DCBlength = sizeof(dcb);
    COMMTIMEOUTS timeouts {};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = kReadWaitMs;
    timeouts.WriteTotalTimeoutMultiplier = 1;
    timeouts.WriteTotalTimeoutConstant = kWriteTimeoutMs;
    bool ok = GetCommState(h, &dcb) != 0;
    if (ok) {
        dcb.BaudRate = CBR_9600;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        dcb.fParity = FALSE;
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        dcb.fDsrSensitivity = FALSE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.fErrorChar = FALSE;
        dcb.fNull = FALSE;
        dcb.fAbortOnError = FALSE;
        ok = SetCommState(h, &dcb) != 0 && SetCommTimeouts(h, &timeouts) != 0;
    }
    if (!ok) {
        const QString why = SystemErrorText::lastWindowsError();
        CloseHandle(h);
        setPortError(OpenError, why);
        return false;
    }
    PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);

    handle_ = h;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        input_.clear();
        output_.clear();
        readyReadPosted_ = false;
    }
    QIODevice::open(mode | Unbuffered);
    error_ = NoError;
    running_ = true;
    worker_ = std::thread([this] { run(); });
    return true;
}

void SerialPortWin::close()
{
    if (worker_.joinable()) {
        running_ = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            roomForInput_.notify_all();
        }
        worker_.join();
    }
    if (handle_) {
        CloseHandle(toHandle(handle_));
        handle_ = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        input_.clear();
        output_.clear();
    }
    if (isOpen())
        QIODevice::close();
}

qint64 SerialPortWin::bytesAvailable() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return input_.size() + QIODevice::bytesAvailable();
}

qint64 SerialPortWin::bytesToWrite() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return output_.size();
}

qint64 SerialPortWin::readData(char* data, qint64 maxSize)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const qint64 n = qMin<qint64>(maxSize, input_.size());
    if (n > 0) {
        memcpy(data, input_.constData(), size_t(n));
        input_.remove(0, int(n));
        roomForInput_.notify_all();
    }
    return n;
}

qint64 SerialPortWin::writeData(const char* data, qint64 maxSize)
{
    if (!handle_) {
        setPortError(NotOpenError, QStringLiteral("the port is not open"));
        return -1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    output_.append(data, int(maxSize));
    return maxSize;
}

bool SerialPortWin::applyState(const char* what, const std::function<void(void*)>& change)
{
    if (!handle_) {
        setPortError(NotOpenError, QStringLiteral("the port is not open"));
        return false;
    }
    DCB dcb {};
    dcb.DCBlength = sizeof(dcb);
    if (!GetCommState(toHandle(handle_), &dcb)) {
        setPortError(UnknownError, SystemErrorText::lastWindowsError());
        return false;
    }
    change(&dcb);
    if (!SetCommState(toHandle(handle_), &dcb)) {
        setPortError(UnsupportedOperationError,
            QString::fromLatin1(what) + QStringLiteral(": ") + SystemErrorText::lastWindowsError());
        return false;
    }
    return true;
}

bool SerialPortWin::setBaudRate(qint32 baudRate)
{
    return applyState("baud rate", [baudRate](void* d) { static_cast<DCB*>(d)->BaudRate = DWORD(baudRate); });
}

bool SerialPortWin::setDataBits(DataBits dataBits)
{
    return applyState("data bits", [dataBits](void* d) { static_cast<DCB*>(d)->ByteSize = BYTE(dataBits); });
}

bool SerialPortWin::setParity(Parity parity)
{
    return applyState("parity", [parity](void* d) {
        auto* dcb = static_cast<DCB*>(d);
        switch (parity) {
        case NoParity:
            dcb->Parity = NOPARITY;
            break;
        case EvenParity:
            dcb->Parity = EVENPARITY;
            break;
        case OddParity:
            dcb->Parity = ODDPARITY;
            break;
        case SpaceParity:
            dcb->Parity = SPACEPARITY;
            break;
        case MarkParity:
            dcb->Parity = MARKPARITY;
            break;
        }
        dcb->fParity = parity == NoParity ? FALSE : TRUE;
    });
}

bool SerialPortWin::setStopBits(StopBits stopBits)
{
    return applyState("stop bits", [stopBits](void* d) {
        auto* dcb = static_cast<DCB*>(d);
        dcb->StopBits
            = stopBits == TwoStop ? TWOSTOPBITS : (stopBits == OneAndHalfStop ? ONE5STOPBITS : ONESTOPBIT);
    });
}

bool SerialPortWin::setFlowControl(FlowControl flowControl)
{
    return applyState("flow control", [flowControl](void* d) {
        auto* dcb = static_cast<DCB*>(d);
        const bool hardware = flowControl == HardwareControl;
        const bool software = flowControl == SoftwareControl;
        dcb->fOutxCtsFlow = hardware ? TRUE : FALSE;
        dcb->fRtsControl = hardware ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
        dcb->fOutX = software ? TRUE : FALSE;
        dcb->fInX = software ? TRUE : FALSE;
    });
}

bool SerialPortWin::clear(Directions directions)
{
    if (!handle_) {
        setPortError(NotOpenError, QStringLiteral("the port is not open"));
        return false;
    }
    DWORD flags = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (directions & Input) {
            input_.clear();
            flags |= PURGE_RXCLEAR | PURGE_RXABORT;
            roomForInput_.notify_all();
        }
        if (directions & Output) {
            output_.clear();
            flags |= PURGE_TXCLEAR | PURGE_TXABORT;
        }
    }
    if (!PurgeComm(toHandle(handle_), flags)) {
        setPortError(UnknownError, SystemErrorText::lastWindowsError());
        return false;
    }
    return true;
}

void SerialPortWin::postReadyRead()
{
    QMetaObject::invokeMethod(
        this,
        [this] {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                readyReadPosted_ = false;
            }
            if (isOpen() && bytesAvailable() > 0)
                emit readyRead();
        },
        Qt::QueuedConnection);
}

void SerialPortWin::postWritten(qint64 bytes)
{
    QMetaObject::invokeMethod(
        this,
        [this, bytes] {
            if (isOpen())
                emit bytesWritten(bytes);
        },
        Qt::QueuedConnection);
}

void SerialPortWin::postError(SerialPortError error, const QString& text)
{
    QMetaObject::invokeMethod(
        this,
        [this, error, text] {
            if (isOpen())
                setPortError(error, text);
        },
        Qt::QueuedConnection);
}

void SerialPortWin::run()
{
    const HANDLE h = toHandle(handle_);
    char buffer[4096];
    while (running_) {
        // Writes first: what the owner queued goes out in order.
        QByteArray out;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            out = output_.left(int(sizeof(buffer)));
        }
        if (!out.isEmpty()) {
            DWORD written = 0;
            if (!WriteFile(h, out.constData(), DWORD(out.size()), &written, nullptr)) {
                postError(WriteError, SystemErrorText::lastWindowsError());
                break;
            }
            if (written > 0) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // clear() may have emptied the queue meanwhile.
                    output_.remove(0, qMin(int(written), output_.size()));
                }
                postWritten(qint64(written));
            }
        }

        // Then what arrived, within the room the read buffer leaves.
        DWORD room = sizeof(buffer);
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (readBufferSize_ > 0) {
                roomForInput_.wait_for(lock, std::chrono::milliseconds(kReadWaitMs),
                    [this] { return !running_ || input_.size() < readBufferSize_ || !output_.isEmpty(); });
                if (input_.size() >= readBufferSize_)
                    continue;
                room = DWORD(qMin<qint64>(room, readBufferSize_ - input_.size()));
            }
        }
        DWORD got = 0;
        if (!ReadFile(h, buffer, room, &got, nullptr)) {
            postError(ReadError, SystemErrorText::lastWindowsError());
            break;
        }
        if (got == 0)
            continue;
        bool post = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            input_.append(buffer, int(got));
            post = !readyReadPosted_;
            readyReadPosted_ = true;
        }
        if (post)
            postReadyRead();
    }
}

#endif
