#include "rs232/FaultLogDownload.h"

#include "Log.h"
#include "rs232/FaultLogCsv.h"

namespace {
const QByteArray kHandshake = QByteArray::fromHex("5A077600");
const QByteArray kFallbackHandshake = QByteArray::fromHex("5A078120");
const QByteArray kLogRequest = QByteArray::fromHex("DDDD");
const QByteArray kRefusal = QByteArray::fromHex("77");
constexpr char kZero = 0x30;

bool noReply(const QByteArray& reply)
{
    return reply.isEmpty() || reply == kRefusal;
}
} // namespace

FaultLogDownload::FaultLogDownload(const Timing& timing, QObject* parent)
    : QObject(parent)
    , timing_(timing)
{
    step_timer.setSingleShot(true);
    write_timer.setSingleShot(true);
    byte_timer.setSingleShot(true);
    connect(&step_timer, &QTimer::timeout, this, &FaultLogDownload::onStepTimer);
    connect(&write_timer, &QTimer::timeout, this, [this] {
        if (state_ != State::Idle && port_.bytesToWrite() > 0)
            finish(Outcome::PortError, QStringLiteral("write timed out"));
    });
    connect(&byte_timer, &QTimer::timeout, this, &FaultLogDownload::onByteTimeout);
    connect(&port_, &SerialPort::readyRead, this, &FaultLogDownload::onReadyRead);
    connect(&port_, &SerialPort::bytesWritten, this, &FaultLogDownload::onBytesWritten);
    connect(&port_, &SerialPort::errorOccurred, this, &FaultLogDownload::onPortError);
}

FaultLogDownload::~FaultLogDownload()
{
    closeSerial();
}

void FaultLogDownload::start(const QString& portName)
{
    if (state_ != State::Idle)
        return;
    records_.clear();
    block_.clear();
    port_.setPortName(portName);
    port_.setReadBufferSize(kReadBufferSize);

    opening_ = true;
    const bool opened = port_.open(QIODevice::ReadWrite);
    opening_ = false;
    state_ = State::HandshakeReply;
    if (!opened) {
        finish(Outcome::PortError, port_.errorString());
        return;
    }
    if (!port_.setBaudRate(SerialPort::Baud115200) || !port_.setDataBits(SerialPort::Data8)
        || !port_.setParity(SerialPort::NoParity) || !port_.setStopBits(SerialPort::OneStop)
        || !port_.setFlowControl(SerialPort::NoFlowControl)) {
        finish(Outcome::PortError, port_.errorString());
        return;
    }
    port_.clear(SerialPort::AllDirections);
    if (send(kHandshake))
        waitFor(State::HandshakeReply, timing_.replyWaitMs);
}

bool FaultLogDownload::send(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return true;
    if (port_.write(bytes) != bytes.size()) {
        finish(Outcome::PortError, port_.errorString());
        return false;
    }
    if (!write_timer.isActive())
        write_timer.start(timing_.writeTimeoutMs);
    return true;
}

void FaultLogDownload::onBytesWritten()
{
    if (port_.bytesToWrite() == 0)
        write_timer.stop();
}

void FaultLogDownload::waitFor(State next, int ms)
{
    state_ = next;
    step_timer.start(ms);
}

void FaultLogDownload::onStepTimer()
{
    switch (state_) {
    case State::HandshakeReply: {
        // Echo exactly what came (nothing, if nothing came).
        const QByteArray reply = port_.read(4);
        if (send(reply))
            waitFor(State::EchoReply, timing_.replyWaitMs);
        break;
    }
    case State::EchoReply: {
        const QByteArray reply = port_.read(4);
        if (!noReply(reply)) {
            requestDatalog();
        } else if (send(kFallbackHandshake)) {
            waitFor(State::FallbackReply, timing_.replyWaitMs);
        }
        break;
    }
    case State::FallbackReply: {
        const QByteArray reply = port_.read(4);
        if (noReply(reply))
            finish(Outcome::NoResponse);
        else
            requestDatalog();
        break;
    }
    case State::LogRequest:
        composeResponse();
        break;
    case State::Idle:
    case State::Reading:
        break;
    }
}

void FaultLogDownload::requestDatalog()
{
    port_.clear(SerialPort::AllDirections);
    if (send(kLogRequest))
        waitFor(State::LogRequest, timing_.logWaitMs);
}

void FaultLogDownload::composeResponse()
{
    // Drop what has arrived: '0' bytes freely, anything else (or nothing)
    // counts, until two reads counted. The read buffer bounds the loop.
    int counted = 0;
    for (qint64 guard = 0; counted < 2 && guard <= kReadBufferSize + 2; ++guard) {
        const QByteArray b = port_.read(1);
        if (b.isEmpty() || b.at(0) != kZero)
            ++counted;
    }
    if (!send(kLogRequest))
        return;
    state_ = State::Reading;
    byte_timer.start(timing_.byteTimeoutMs);
    if (port_.bytesAvailable() > 0)
        onReadyRead();
}

void FaultLogDownload::onReadyRead()
{
    if ((state_ == State::HandshakeReply || state_ == State::EchoReply || state_ == State::FallbackReply)
        && port_.bytesAvailable() >= 4) {
        // A whole reply is in: its read need not wait for the rest of the
        // wait, which a slow reply on a busy machine could otherwise miss.
        step_timer.stop();
        onStepTimer();
        return;
    }
    if (state_ != State::Reading)
        return; // handshake replies stay buffered until their read
    const QByteArray bytes = port_.readAll();
    if (bytes.isEmpty())
        return;
    if (takeBytes(bytes))
        byte_timer.start(timing_.byteTimeoutMs);
}

bool FaultLogDownload::takeBytes(const QByteArray& bytes)
{
    for (const char byte : bytes) {
        if (block_.size() < FaultLogCsv::RECORD_SIZE) {
            block_.append(byte);
            continue;
        }
        // The byte after a full block is dropped, and the block judged.
        if (block_.at(1) != FaultLogCsv::RECORD_MARKER) {
            block_.clear();
            finish(Outcome::Complete);
            return false;
        }
        records_.append(block_);
        block_.clear();
        if (records_.size() > timing_.maxRecords) {
            records_.removeLast();
            finish(Outcome::Incomplete,
                QStringLiteral("the controller sent more than %1 records without an end")
                    .arg(timing_.maxRecords));
            return false;
        }
    }
    return true;
}

void FaultLogDownload::onByteTimeout()
{
    if (state_ != State::Reading)
        return;
    if (block_.size() == FaultLogCsv::RECORD_SIZE) {
        // A full block without the byte after it.
        if (block_.at(1) != FaultLogCsv::RECORD_MARKER) {
            block_.clear();
            finish(Outcome::Complete);
            return;
        }
        records_.append(block_);
        block_.clear();
    }
    if (!block_.isEmpty()) {
        finish(Outcome::Incomplete,
            QStringLiteral("a record was cut off after %1 of %2 bytes")
                .arg(block_.size())
                .arg(FaultLogCsv::RECORD_SIZE));
    } else if (records_.isEmpty()) {
        finish(Outcome::Incomplete, QStringLiteral("the controller sent no fault log"));
    } else {
        finish(
            Outcome::Incomplete, QStringLiteral("the controller stopped sending before the end of the log"));
    }
}

void FaultLogDownload::onPortError(SerialPort::SerialPortError error)
{
    if (opening_ || state_ == State::Idle || error == SerialPort::NoError
        || error == SerialPort::TimeoutError)
        return;
    finish(Outcome::PortError, port_.errorString());
}

void FaultLogDownload::finish(Outcome outcome, const QString& reason)
{
    if (state_ == State::Idle)
        return;
    state_ = State::Idle;
    step_timer.stop();
    write_timer.stop();
    byte_timer.stop();
    closeSerial();
    Result result;
    result.outcome = outcome;
    result.records = records_;
    result.reason = reason;
    if (outcome == Outcome::PortError)
        Log::error(QStringLiteral("RS-232 download on %1: %2").arg(port_.portName(), reason));
    records_.clear();
    block_.clear();
    emit finished(result);
}

void FaultLogDownload::closeSerial()
{
    if (port_.isOpen())
        port_.close();
}
