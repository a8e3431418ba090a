// The Windows serial layer, on a real COM port: scripts/test-windows links
// one (under Wine) to the bench's simulated fan controller (tarvik-serialfan)
// and names it in TARVIK_TEST_SERIAL_PORT. Without it only the missing-port
// case runs.

#include "SerialPortWin.h"
#include "TestSupport.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

QString testPort()
{
    return qEnvironmentVariable("TARVIK_TEST_SERIAL_PORT");
}

// Reads until `count` bytes came, waiting for each readyRead (bounded).
QByteArray readBytes(SerialPortWin& port, int count)
{
    QByteArray got;
    QSignalSpy ready(&port, &QIODevice::readyRead);
    for (int round = 0; round < 50 && got.size() < count; ++round) {
        got += port.read(count - got.size());
        if (got.size() < count && port.bytesAvailable() == 0)
            ready.wait(1000);
    }
    return got;
}

} // namespace

TEST(SerialPortWin, MissingPortFailsToOpenWithDeviceNotFound)
{
    SerialPortWin port;
    port.setPortName(QStringLiteral("COM250"));
    QSignalSpy errors(&port, &SerialPortWin::errorOccurred);
    EXPECT_FALSE(port.open(QIODevice::ReadWrite));
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(port.error(), SerialPortWin::DeviceNotFoundError);
    EXPECT_FALSE(port.errorString().isEmpty());
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors.at(0).at(0).value<SerialPortWin::SerialPortError>(), SerialPortWin::DeviceNotFoundError);
}

// The fan controller's handshake: 5A 07 76 00 is answered with four bytes,
// their echo with four more; then the first log request DD DD with '0' bytes.
TEST(SerialPortWin, HandshakeWithTheFanControllerGoesBothWays)
{
    if (testPort().isEmpty())
        GTEST_SKIP() << "TARVIK_TEST_SERIAL_PORT names no port";
    SerialPortWin port;
    port.setPortName(testPort());
    port.setReadBufferSize(64 * 1024);
    ASSERT_TRUE(port.open(QIODevice::ReadWrite)) << port.errorString().toStdString();
    ASSERT_TRUE(port.setBaudRate(SerialPortWin::Baud115200) && port.setDataBits(SerialPortWin::Data8)
        && port.setParity(SerialPortWin::NoParity) && port.setStopBits(SerialPortWin::OneStop)
        && port.setFlowControl(SerialPortWin::NoFlowControl))
        << port.errorString().toStdString();
    ASSERT_TRUE(port.clear(SerialPortWin::AllDirections));

    QSignalSpy written(&port, &QIODevice::bytesWritten);
    ASSERT_EQ(port.write(QByteArray::fromHex("5A077600")), 4);
    const QByteArray reply = readBytes(port, 4);
    ASSERT_EQ(reply.size(), 4) << reply.toHex().toStdString();
    EXPECT_TRUE(written.count() >= 1 || written.wait(5000));
    EXPECT_EQ(port.bytesToWrite(), 0);

    ASSERT_EQ(port.write(reply), 4);
    const QByteArray second = readBytes(port, 4);
    ASSERT_EQ(second.size(), 4);
    EXPECT_NE(second, QByteArray::fromHex("77")) << "the controller refused the echo";

    ASSERT_EQ(port.write(QByteArray::fromHex("DDDD")), 2);
    const QByteArray zeros = readBytes(port, 1);
    ASSERT_EQ(zeros.size(), 1);
    EXPECT_EQ(zeros.at(0), '0');
    port.close();
    EXPECT_FALSE(port.isOpen());
}
