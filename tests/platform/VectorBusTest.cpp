// The Vector XL layer and its CAN access layer: event conversions, and the
// library found through TARVIK_VXL_LIBRARY, here the bench's fake.

#include "FakeDriverSupport.h"
#include "TestSupport.h"
#include "VBus.h"
#include "VectorBus.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using namespace std::chrono_literals;
using fakedrivers::fakeControl;
using fakedrivers::fakeQuery;

namespace {

// TARVIK_VXL_LIBRARY naming a private copy of the fake library.
class VectorLibrary {
public:
    VectorLibrary() : m_env("TARVIK_VXL_LIBRARY", library().toLocal8Bit())
    {
        EXPECT_TRUE(QFile::copy(QStringLiteral(TARVIK_FAKE_VXLAPI_LIB), library()));
    }
    QString library() const { return m_dir.filePath(QStringLiteral("libvxlapi.so")); }

private:
    QTemporaryDir m_dir;
    fakedrivers::ScopedEnv m_env;
};

CanFrame frame(quint32 id, const QByteArray& data, bool extended = true)
{
    auto f = CanFrame::make(id, data, extended);
    EXPECT_TRUE(f);
    return f.value_or(CanFrame{});
}

xl::Event receivedEvent(uint32_t id, uint16_t flags, uint16_t dlc, const QByteArray& data, uint64_t ns)
{
    xl::Event e;
    std::memset(&e, 0, sizeof(e));
    e.tag = xl::kReceiveMsg;
    e.timeStamp = ns;
    e.tagData.msg.id = id;
    e.tagData.msg.flags = flags;
    e.tagData.msg.dlc = dlc;
    std::memcpy(e.tagData.msg.data, data.constData(), std::min<int>(data.size(), 8));
    return e;
}

} // namespace

TEST(VectorConvert, TransmitEventsTable)
{
    CanFrame remote = frame(0x7FF, QByteArray(), false);
    remote.remote = true;
    remote.dlc = 2;
    struct Case {
        CanFrame frame;
        uint32_t id;
        uint16_t flags;
        uint16_t dlc;
    };
    const Case cases[] = {
        {frame(0x18EEFFF9, QByteArray::fromHex("0000000000810000")), 0x98EEFFF9, 0, 8},
        {frame(0x123, QByteArray::fromHex("01"), false), 0x123, 0, 1},
        {frame(0x0, QByteArray(), true), 0x80000000, 0, 0},
        {remote, 0x7FF, xl::kCanMsgFlagRemoteFrame, 2},
    };
    for (const Case& c : cases) {
        const xl::Event e = VectorConvert::toEvent(c.frame);
        EXPECT_EQ(e.tag, xl::kTransmitMsg);
        EXPECT_EQ(e.tagData.msg.id, c.id);
        EXPECT_EQ(e.tagData.msg.flags, c.flags);
        EXPECT_EQ(e.tagData.msg.dlc, c.dlc);
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(e.tagData.msg.data), c.frame.dlc), c.frame.payload());
    }
}

TEST(VectorConvert, ReceivedEventsTable)
{
    struct Case {
        const char* what;
        xl::Event event;
        bool isFrame;
        quint32 id;
        bool extended, error;
        CanFrame::Direction direction;
        QByteArray payload;
        quint64 timestampUs;
    };
    xl::Event chipState = receivedEvent(0, 0, 0, QByteArray(), 0);
    chipState.tag = xl::kChipState;
    const Case cases[] = {
        {"extended", receivedEvent(0x98FECA35, 0, 3, "\x01\x02\x03", 5'000'000), true, 0x18FECA35, true, false,
         CanFrame::Direction::Received, "\x01\x02\x03", 5000},
        {"standard", receivedEvent(0x321, 0, 1, "\x09", 1999), true, 0x321, false, false,
         CanFrame::Direction::Received, "\x09", 1},
        {"error frame", receivedEvent(0, xl::kCanMsgFlagErrorFrame, 0, QByteArray(), 0), true, 0, false, true,
         CanFrame::Direction::Received, "", 0},
        {"own frame reported back", receivedEvent(0x98EEFFF9, xl::kCanMsgFlagTxCompleted, 1, "\x01", 0), true,
         0x18EEFFF9, true, false, CanFrame::Direction::Sent, "\x01", 0},
        {"length beyond 8", receivedEvent(0x100, 0, 15, QByteArray(8, '\x05'), 0), true, 0x100, false, false,
         CanFrame::Direction::Received, QByteArray(8, '\x05'), 0},
        {"not a frame", chipState, false, 0, false, false, CanFrame::Direction::Received, "", 0},
    };
    for (const Case& c : cases) {
        const auto f = VectorConvert::fromEvent(c.event);
        ASSERT_EQ(f.has_value(), c.isFrame) << c.what;
        if (!f)
            continue;
        EXPECT_EQ(f->id, c.id) << c.what;
        EXPECT_EQ(f->extended, c.extended) << c.what;
        EXPECT_EQ(f->error, c.error) << c.what;
        EXPECT_EQ(f->direction, c.direction) << c.what;
        EXPECT_EQ(f->payload(), c.payload) << c.what;
        EXPECT_EQ(f->timestampUs, c.timestampUs) << c.what;
    }
}

TEST(VectorBus, MissingAndUnusableLibraries)
{
    {
        fakedrivers::ScopedEnv env("TARVIK_VXL_LIBRARY", QByteArray());
        qunsetenv("TARVIK_VXL_LIBRARY");
        EXPECT_EQ(VectorBus::driverPresence(), VectorBus::Presence::Missing);
        VectorBus bus;
        VectorError error;
        EXPECT_FALSE(bus.open(0, 500000, &error));
        EXPECT_EQ(error.kind, VectorError::Kind::LibraryMissing);
        EXPECT_FALSE(error.message().contains("[Error Code")) << "no XL status to carry";
    }
    QTemporaryDir dir;
    {
        fakedrivers::ScopedEnv env("TARVIK_VXL_LIBRARY", dir.filePath("libvxlapi.so").toLocal8Bit());
        EXPECT_EQ(VectorBus::driverPresence(), VectorBus::Presence::Missing);
    }
    ASSERT_TRUE(QFile::copy(QStringLiteral(TARVIK_FAKE_CANLIB_DIR "/libcanlib.so"), dir.filePath("other.so")));
    {
        fakedrivers::ScopedEnv env("TARVIK_VXL_LIBRARY", dir.filePath("other.so").toLocal8Bit());
        QString why;
        EXPECT_EQ(VectorBus::driverPresence(&why), VectorBus::Presence::Failed);
        EXPECT_TRUE(why.contains("xlOpenDriver")) << why.toStdString();
        VectorError error;
        EXPECT_FALSE(VectorBus::channelConfigs(nullptr, &error));
        EXPECT_EQ(error.kind, VectorError::Kind::LibraryFailed);
    }
}

TEST(VectorBus, ChannelConfigurations)
{
    VectorLibrary lib;
    EXPECT_EQ(VectorBus::driverPresence(), VectorBus::Presence::Present);
    QList<VectorChannelConfig> configs;
    VectorError error;
    ASSERT_TRUE(VectorBus::channelConfigs(&configs, &error)) << error.message().toStdString();
    ASSERT_EQ(configs.size(), 3);
    for (int i = 0; i < configs.size(); ++i) {
        EXPECT_EQ(configs[i].channelIndex, i);
        EXPECT_EQ(configs[i].channelMask, quint64(1) << i);
        EXPECT_TRUE(configs[i].supportsCan);
        EXPECT_FALSE(configs[i].name.isEmpty());
    }
    EXPECT_EQ(configs[0].name, "Virtual Channel 1");
    EXPECT_EQ(configs[2].hwType, xl::kHwTypeVn1630);
}

TEST(VectorBus, ExchangesFramesWithAnotherMember)
{
    fakedrivers::PrivateBus privateBus;
    VectorLibrary lib;
    VectorBus bus;
    VectorError error;
    ASSERT_TRUE(bus.open(1, 250000, &error)) << error.message().toStdString();
    EXPECT_TRUE(bus.isOpen());
    EXPECT_TRUE(bus.describe().contains("channel 1")) << bus.describe().toStdString();
    EXPECT_TRUE(fakeQuery(lib.library(), "calls").contains("xlCanSetChannelBitrate"));
    auto peer = vbus::Member::join(vbus::busNameFromEnvironment());
    ASSERT_TRUE(peer);

    const CanFrame out[] = {
        frame(0x18EEFFF9, QByteArray::fromHex("0000000000810000")),
        frame(0x18EA4EF9, QByteArray::fromHex("00EE00")),
        frame(0x7DF, QByteArray::fromHex("0201"), false),
    };
    for (const CanFrame& f : out) {
        ASSERT_TRUE(bus.send(f, &error)) << error.message().toStdString();
        auto got = peer->receive(5s);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->id, f.id);
        EXPECT_EQ(got->extended, f.extended);
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(got->data.data()), got->dlc), f.payload());
    }

    vbus::Frame errorFrame;
    errorFrame.errorFrame = true;
    const vbus::Frame in[] = {vbus::Frame::make(0x18FECA35, {0, 0, 1, 2}), vbus::Frame::make(0x321, {9}, false),
                              errorFrame};
    for (const vbus::Frame& f : in)
        ASSERT_TRUE(peer->send(f));
    for (const vbus::Frame& f : in) {
        CanFrame got;
        ASSERT_EQ(bus.receive(&got, 5000, &error), VectorBus::Received::Frame);
        EXPECT_EQ(got.error, f.errorFrame);
        if (!f.errorFrame) {
            EXPECT_EQ(got.id, f.id);
            EXPECT_EQ(got.extended, f.extended);
            EXPECT_EQ(got.payload(), QByteArray(reinterpret_cast<const char*>(f.data.data()), f.dlc));
        }
    }
    CanFrame none;
    EXPECT_EQ(bus.receive(&none, 0), VectorBus::Received::Timeout);
    EXPECT_EQ(bus.receive(&none, 15), VectorBus::Received::Timeout);
}

TEST(VectorBus, ErrorsCarryTheXlStatus)
{
    fakedrivers::PrivateBus privateBus;
    VectorLibrary lib;
    VectorBus bus;
    VectorError error;
    EXPECT_FALSE(bus.open(7, 500000, &error));
    EXPECT_EQ(error.kind, VectorError::Kind::Xl);
    EXPECT_EQ(error.status, xl::kErrInvalidChanIndex);
    EXPECT_TRUE(error.message().endsWith("[Error Code 111]")) << error.message().toStdString();

    ASSERT_EQ(fakeControl(lib.library(), "fail_connect=118"), 0);
    EXPECT_FALSE(bus.open(0, 500000, &error));
    EXPECT_EQ(error.status, 118);
    EXPECT_EQ(error.message(), "xlOpenPort: XL_ERR_INVALID_PORT [Error Code 118]");
    ASSERT_EQ(fakeControl(lib.library(), "reset"), 0);

    ASSERT_TRUE(bus.open(0, std::nullopt, &error)) << error.message().toStdString();
    EXPECT_FALSE(fakeQuery(lib.library(), "calls").contains("xlCanSetChannelBitrate")) << "no bit rate asked for";
    ASSERT_EQ(fakeControl(lib.library(), "fail_send=12"), 0);
    EXPECT_FALSE(bus.send(frame(0x18FEF1F9, "\x01"), &error));
    EXPECT_EQ(error.message(), "xlCanTransmit: XL_ERR_TX_NOT_POSSIBLE [Error Code 12]");
    EXPECT_TRUE(bus.isOpen()) << "a failed send leaves the bus open";
    ASSERT_EQ(fakeControl(lib.library(), "fail_send=0"), 0);
    EXPECT_TRUE(bus.send(frame(0x18FEF1F9, "\x01"), &error));

    CanFrame tooLong;
    tooLong.dlc = 9;
    EXPECT_FALSE(bus.send(tooLong, &error));
    EXPECT_EQ(error.kind, VectorError::Kind::BadFrame);
}

TEST(VectorBus, ShutdownEndsAReceiveAndClosesTheBus)
{
    fakedrivers::PrivateBus privateBus;
    VectorLibrary lib;
    VectorBus bus;
    ASSERT_TRUE(bus.open(0, 500000));
    std::atomic<bool> done{false};
    VectorBus::Received result = VectorBus::Received::Frame;
    std::thread reader([&] {
        CanFrame f;
        result = bus.receive(&f, 60000);
        done = true;
    });
    bus.shutdown();
    EXPECT_TRUE(testsupport::waitUntil([&] { return done.load(); })) << "shutdown ends the receive";
    reader.join();
    EXPECT_EQ(result, VectorBus::Received::Closed);
    EXPECT_FALSE(bus.isOpen());
    VectorError error;
    EXPECT_FALSE(bus.send(frame(0x100, "\x01"), &error));
    EXPECT_EQ(error.kind, VectorError::Kind::NotOpen);
    EXPECT_EQ(fakeQuery(lib.library(), "open_ports"), "0");
    EXPECT_EQ(fakeQuery(lib.library(), "calls").count("xlCanTransmit"), 0);
}

TEST(VectorBus, PulledAdapterEndsAReceiveWithAnError)
{
    fakedrivers::PrivateBus privateBus;
    VectorLibrary lib;
    VectorBus bus;
    ASSERT_TRUE(bus.open(0, 500000));
    std::atomic<bool> done{false};
    VectorBus::Received result = VectorBus::Received::Frame;
    VectorError error;
    std::thread reader([&] {
        CanFrame f;
        result = bus.receive(&f, 60000, &error);
        done = true;
    });
    ASSERT_EQ(fakeControl(lib.library(), "pull"), 0);
    EXPECT_TRUE(testsupport::waitUntil([&] { return done.load(); }));
    reader.join();
    EXPECT_EQ(result, VectorBus::Received::Error);
    EXPECT_EQ(error.status, xl::kErrHwNotPresent);
}

TEST(VectorBus, OpeningAgainClosesTheOldBusFirst)
{
    fakedrivers::PrivateBus privateBus;
    VectorLibrary lib;
    VectorBus bus;
    ASSERT_TRUE(bus.open(0, 500000));
    ASSERT_TRUE(bus.open(1, 250000));
    EXPECT_EQ(bus.channel(), 1);
    EXPECT_EQ(fakeQuery(lib.library(), "open_ports"), "1");
    const QStringList calls = fakeQuery(lib.library(), "calls").split('\n', Qt::SkipEmptyParts);
    int closeAt = -1;
    int secondOpenAt = -1;
    for (int i = 0; i < calls.size(); ++i) {
        if (calls[i].startsWith("xlClosePort") && closeAt < 0)
            closeAt = i;
        if (calls[i].startsWith("xlOpenPort") && i > 0 && secondOpenAt < 0 && closeAt >= 0)
            secondOpenAt = i;
    }
    EXPECT_GE(closeAt, 0) << calls.join('\n').toStdString();
    EXPECT_GT(secondOpenAt, closeAt) << calls.join('\n').toStdString();
}
