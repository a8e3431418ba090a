// The adapter clients' waiting reads over the bench's fake drivers: a wake
// or a close ends a long wait at once, and a burst waiting in the RP1210
// driver, far beyond its old receive buffer, arrives whole and in order,
// read without a wait in the driver between its messages. The RP1210
// client's reader hands its reads to the receiving client itself, across a
// reconnect, and a stop ends that.

#include "BusPeer.h"
#include "CANClient.h"
#include "RP1210Messages.h"
#include "RP1210Support.h"
#include "TarvikKvaserClient.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

using namespace std::chrono_literals;
using A = CANClient::Adapter;

namespace {

using namespace buspeer;

FakeDrivers* drivers = static_cast<FakeDrivers*>(::testing::AddGlobalTestEnvironment(new FakeDrivers));

// Far beyond any test's deadline: a read that returns was ended early.
constexpr int kLongWaitMs = 600000;

class AdapterWake : public ::testing::TestWithParam<A> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(client.kvaser_adapter()) << "the fake Kvaser driver is not installed";
        const AdapterResult id = connectThroughFake(client, GetParam());
        switch (GetParam()) {
        case A::RP1210:
            adapter = &client.rp1210_adapter();
            break;
        case A::Kvaser:
            adapter = client.kvaser_adapter();
            break;
        case A::Vector:
            adapter = &client.vector_adapter();
            break;
        }
        ASSERT_TRUE(id.ok()) << id.code();
        adapter->beginReading(1000);
    }
    void TearDown() override { client.disconnect(); }

    // A read with a long wait, on a thread of its own.
    std::future<AdapterRead> waitingRead()
    {
        return std::async(std::launch::async, [this] { return adapter->read(kLongWaitMs); });
    }

    CANClient client;
    CANAdapter* adapter = nullptr;
};

TEST_P(AdapterWake, AWakeEndsAWaitingReadAndHoldsUntilTheNextLoop)
{
    auto read = waitingRead();
    adapter->wakeReader();
    ASSERT_EQ(read.wait_for(20s), std::future_status::ready) << "the wake did not end the wait";
    EXPECT_EQ(read.get().kind, AdapterRead::Kind::Nothing);
    // Until the next loop begins, reads do not wait.
    auto again = waitingRead();
    ASSERT_EQ(again.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(again.get().kind, AdapterRead::Kind::Nothing);

    // A new loop reads frames again.
    adapter->beginReading(1000);
    Peer peer;
    peer.send(0x18FEEE00, QByteArray::fromHex("7D7D7D7DFFFFFFFF"));
    AdapterRead got;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        got = adapter->read(100);
        return got.kind == AdapterRead::Kind::Message || got.kind == AdapterRead::Kind::Frame;
    }));
    const QByteArray data = got.kind == AdapterRead::Kind::Message ? got.message.data() : got.frame.payload();
    EXPECT_EQ(data, QByteArray::fromHex("7D7D7D7DFFFFFFFF"));
}

TEST_P(AdapterWake, ACloseEndsAWaitingRead)
{
    // Whether the read reaches its wait before the close or after it, it
    // ends at once.
    auto read = waitingRead();
    client.disconnect();
    ASSERT_EQ(read.wait_for(20s), std::future_status::ready) << "the close did not end the wait";
    const AdapterRead::Kind kind = read.get().kind;
    EXPECT_TRUE(kind == AdapterRead::Kind::Nothing || kind == AdapterRead::Kind::Closed) << int(kind);
}

INSTANTIATE_TEST_SUITE_P(AllAdapters, AdapterWake, ::testing::Values(A::RP1210, A::Kvaser, A::Vector),
    [](const ::testing::TestParamInfo<A>& info) {
        return info.param == A::RP1210 ? std::string("RP1210")
            : info.param == A::Kvaser  ? std::string("Kvaser")
                                       : std::string("Vector");
    });

long fakeCount(const char* key)
{
    return fakedrivers::fakeQuery(drivers->rp1210Library, key).toLong();
}

TEST(Rp1210Burst, ABurstBeyondTheOldBufferArrivesWholeAndIsReadWithoutWaits)
{
    CANClient client;
    client.change_client_variable(QStringLiteral("RP1210"));
    TarvikRP1210Client& rp = client.rp1210_adapter();
    ASSERT_TRUE(
        client.connect(RP1210::getJ1939ProtocolString(QStringLiteral("Auto"), QStringLiteral("1"))).ok());
    ASSERT_EQ(rp.setAllFiltersToPass(), 0);

    // 3000 messages of 18 bytes as read: 54,000 bytes, where the old receive
    // buffer of 8000 bytes held 444. They all wait in the driver before the
    // reader starts.
    constexpr int kBurst = 3000;
    Peer peer;
    const long handledBefore = fakeCount("frames_handled");
    for (int i = 0; i < kBurst; ++i) {
        QByteArray data(8, char(0xFF));
        data[0] = char(i & 0xFF);
        data[1] = char(i >> 8);
        peer.send(0x18FF1042, data);
        // Paced, so the bus never drops a frame for a driver busy elsewhere.
        if (i % 100 == 99) {
            ASSERT_TRUE(testsupport::waitUntil(
                [&] { return fakeCount("frames_handled") >= handledBefore + i + 1; }, 20000));
        }
    }
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return fakeCount("frames_handled") >= handledBefore + kBurst; }, 20000));
    const long waitsBefore = fakeCount("read_waits");
    const long readBefore = fakeCount("messages_read");

    rp.beginReading(1000);
    std::vector<int> sequence;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (int(sequence.size()) < kBurst && std::chrono::steady_clock::now() < deadline) {
        const AdapterRead got = rp.read(1000);
        if (got.kind != AdapterRead::Kind::Message)
            continue;
        ASSERT_EQ(got.message.pgn(), 0xFF10u);
        const QByteArray d = got.message.data();
        sequence.push_back(quint8(d[0]) | (quint8(d[1]) << 8));
    }
    ASSERT_EQ(int(sequence.size()), kBurst);
    for (int i = 0; i < kBurst; ++i)
        ASSERT_EQ(sequence[std::size_t(i)], i) << "message " << i << " lost or out of order";
    EXPECT_EQ(fakeCount("messages_read") - readBefore, kBurst);
    // The reader waited in the driver at most once: after the burst.
    EXPECT_LE(fakeCount("read_waits") - waitsBefore, 1);
    EXPECT_EQ(rp.droppedReads(), 0u);
    client.disconnect();
}

TEST(Rp1210Delivery, TheReaderRoutesAcrossAStopStartAndAReconnect)
{
    CANClient client;
    client.change_client_variable(QStringLiteral("RP1210"));
    const QString protocol = RP1210::getJ1939ProtocolString(QStringLiteral("Auto"), QStringLiteral("1"));
    ASSERT_TRUE(client.connect(protocol).ok());
    ASSERT_EQ(client.rp1210_adapter().setAllFiltersToPass(), 0);
    std::mutex mutex;
    std::vector<int> routed;
    client.addRouter(std::make_shared<MessageRouter>(
        [&](const J1939Message& msg) {
            std::lock_guard<std::mutex> g(mutex);
            routed.push_back(quint8(msg.data()[0]));
        },
        std::vector<quint32> { 0xFF10 }));
    auto count = [&] {
        std::lock_guard<std::mutex> g(mutex);
        return routed.size();
    };
    // A stop and a new start hand reads on again.
    client.start_rx();
    client.stop_rx();
    client.start_rx();

    Peer peer;
    peer.send(0x18FF1042, QByteArray::fromHex("01FFFFFFFFFFFFFF"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return count() >= 1; }, 20000));

    // A reconnect while receiving: the new connection's reader delivers.
    client.disconnect();
    ASSERT_TRUE(client.connect(protocol).ok());
    ASSERT_EQ(client.rp1210_adapter().setAllFiltersToPass(), 0);
    peer.send(0x18FF1042, QByteArray::fromHex("02FFFFFFFFFFFFFF"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return count() >= 2; }, 20000))
        << "nothing routed after the reconnect";

    client.stop_rx();
    {
        std::lock_guard<std::mutex> g(mutex);
        EXPECT_EQ(routed, (std::vector<int> { 1, 2 }));
    }
    client.disconnect();
}

} // namespace
