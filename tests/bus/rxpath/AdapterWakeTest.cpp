// The adapter clients' readers over the bench's fake drivers: each hands
// what it reads to a sink in batches on its own thread; a stop of the
// delivery or a close never waits for the driver's wait, and a burst
// waiting in the RP1210 driver, far beyond its old receive buffer, arrives
// whole and in order, read without a wait in the driver between its
// messages. Messages that come one at a time cost the RP1210 reader one
// driver read each (and a look for more every so often), not two. The
// delivery carries on across a stop and start and across a reconnect.

#include "BusPeer.h"
#include "RP1210Messages.h"
#include "TestSupport.h"
#include "adapters/AdapterFactory.h"
#include "adapters/RP1210Support.h"
#include "adapters/TarvikKvaserClient.h"
#include "adapters/TarvikRP1210Client.h"
#include "adapters/TarvikVectorClient.h"
#include "bus/CANClient.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

using namespace std::chrono_literals;
using A = CANClient::Adapter;

namespace {

using namespace buspeer;

FakeDrivers* drivers = static_cast<FakeDrivers*>(::testing::AddGlobalTestEnvironment(new FakeDrivers));

// Keeps every read an adapter hands on, and how many batches they came in.
struct Collector final : ReadSink {
    std::size_t deliver(std::vector<AdapterRead>& batch) override
    {
        std::lock_guard<std::mutex> g(mutex);
        reads.insert(reads.end(), batch.begin(), batch.end());
        ++batches;
        return batch.size();
    }
    std::vector<AdapterRead> snapshot()
    {
        std::lock_guard<std::mutex> g(mutex);
        return reads;
    }
    std::size_t size()
    {
        std::lock_guard<std::mutex> g(mutex);
        return reads.size();
    }

    std::mutex mutex;
    std::vector<AdapterRead> reads;
    int batches = 0;
};

QByteArray dataOf(const AdapterRead& read)
{
    return read.kind == AdapterRead::Kind::Message ? read.message.data() : read.frame.payload();
}

std::string nameOf(const ::testing::TestParamInfo<A>& info)
{
    return AdapterFactory::nameOf(info.param).toStdString();
}

class AdapterWake : public ::testing::TestWithParam<A> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(AdapterFactory::kvaserOf(client)) << "the fake Kvaser driver is not installed";
        const AdapterResult id = connectThroughFake(client, GetParam());
        adapter = client.adapter(GetParam());
        ASSERT_TRUE(id.ok()) << id.code();
        // The reader now waits in the driver, far longer than any stop may.
        adapter->deliverReads(&sink);
    }
    void TearDown() override
    {
        adapter->deliverReads(nullptr);
        client.disconnect();
    }

    CANClient client;
    CANAdapter* adapter = nullptr;
    Collector sink;
};

TEST_P(AdapterWake, AStopEndsTheDeliveryAtOnceAndHoldsUntilTheNextSink)
{
    auto stopped = std::async(std::launch::async, [this] { adapter->deliverReads(nullptr); });
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready) << "the stop waited for the driver";

    // Until the next sink, nothing is handed on; a new sink gets frames again.
    Peer peer;
    peer.send(0x18FEEE00, QByteArray::fromHex("7D7D7D7DFFFFFFFF"));
    Collector again;
    adapter->deliverReads(&again);
    ASSERT_TRUE(testsupport::waitUntil([&] { return again.size() >= 1; }));
    const std::vector<AdapterRead> got = again.snapshot();
    ASSERT_TRUE(got[0].kind == AdapterRead::Kind::Message || got[0].kind == AdapterRead::Kind::Frame);
    EXPECT_EQ(dataOf(got[0]), QByteArray::fromHex("7D7D7D7DFFFFFFFF"));
    EXPECT_EQ(sink.size(), 0u) << "a stopped sink was handed a read";
}

TEST_P(AdapterWake, ACloseEndsTheReadersWaitAtOnce)
{
    auto closed = std::async(std::launch::async, [this] { client.disconnect(); });
    ASSERT_EQ(closed.wait_for(20s), std::future_status::ready) << "the close waited for the driver";
    // The reader has ended: nothing is left to wait for.
    auto stopped = std::async(std::launch::async, [this] { adapter->deliverReads(nullptr); });
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
}

// The client's delivery across a stop and start of receiving and across a
// reconnect, on every adapter.
TEST_P(AdapterWake, TheReaderRoutesAcrossAStopStartAndAReconnect)
{
    adapter->deliverReads(nullptr);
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
    ASSERT_TRUE(connectThroughFake(client, GetParam()).ok());
    peer.send(0x18FF1042, QByteArray::fromHex("02FFFFFFFFFFFFFF"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return count() >= 2; }, 20000))
        << "nothing routed after the reconnect";

    client.stop_rx();
    {
        std::lock_guard<std::mutex> g(mutex);
        EXPECT_EQ(routed, (std::vector<int> { 1, 2 }));
    }
}

INSTANTIATE_TEST_SUITE_P(
    AllAdapters, AdapterWake, ::testing::Values(A::RP1210, A::Kvaser, A::Vector), nameOf);

long fakeCount(const char* key)
{
    return fakedrivers::fakeQuery(drivers->rp1210Library, key).toLong();
}

// Connects `client` through the fake RP1210 driver, every filter open.
bool connectRp1210(CANClient& client)
{
    client.change_client_variable(QStringLiteral("RP1210"));
    return client.connect(RP1210::getJ1939ProtocolString(QStringLiteral("Auto"), QStringLiteral("1"))).ok()
        && AdapterFactory::rp1210Of(client).setAllFiltersToPass() == 0;
}

TEST(Rp1210Burst, ABurstBeyondTheOldBufferArrivesWholeAndIsReadWithoutWaits)
{
    CANClient client;
    ASSERT_TRUE(connectRp1210(client));
    TarvikRP1210Client& rp = AdapterFactory::rp1210Of(client);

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

    Collector sink;
    rp.deliverReads(&sink);
    ASSERT_TRUE(testsupport::waitUntil([&] { return int(sink.size()) >= kBurst; }, 30000));
    rp.deliverReads(nullptr);
    std::vector<int> sequence;
    for (const AdapterRead& got : sink.snapshot()) {
        ASSERT_EQ(got.kind, AdapterRead::Kind::Message);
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

TEST(Rp1210Reads, MessagesOneAtATimeCostOneDriverReadEach)
{
    CANClient client;
    ASSERT_TRUE(connectRp1210(client));
    TarvikRP1210Client& rp = AdapterFactory::rp1210Of(client);
    Collector sink;
    rp.deliverReads(&sink);
    // The reader waits in the driver before the first message comes.
    long waits = fakeCount("read_waits");
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return rp.driverReads() >= 1 && fakeCount("read_waits") > waits; }));
    waits = fakeCount("read_waits");
    const unsigned long long readsBefore = rp.driverReads();

    constexpr int kMessages = 4 * TarvikRP1210Client::kLookEvery;
    Peer peer;
    for (int i = 0; i < kMessages; ++i) {
        QByteArray data(8, char(0xFF));
        data[0] = char(i);
        peer.send(0x18FF1142, data);
        // Delivered, and the reader waits for the next one.
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return int(sink.size()) == i + 1 && fakeCount("read_waits") > waits + i; }, 20000))
            << i;
    }
    rp.deliverReads(nullptr);
    const std::vector<AdapterRead> got = sink.snapshot();
    ASSERT_EQ(int(got.size()), kMessages);
    for (int i = 0; i < kMessages; ++i)
        ASSERT_EQ(quint8(got[std::size_t(i)].message.data()[0]), quint8(i)) << i;
    // One read per message and a look every kLookEvery messages (plus a
    // read for each second the reader waited in vain, on a slow machine);
    // two reads a message would be 2 * kMessages.
    const unsigned long long reads = rp.driverReads() - readsBefore;
    EXPECT_LE(reads, unsigned(kMessages * 3 / 2));
    EXPECT_GE(reads, unsigned(kMessages));
    client.disconnect();
}

} // namespace
