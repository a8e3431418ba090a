// The CAN client over the bench's fake adapter drivers, on all three adapter
// types: routing by group and source, long messages by BAM and RTS/CTS,
// DM1 and UDS dispatch, and the message rate.

#include "BusPeer.h"
#include "KvaserDriverCheck.h"
#include "Log.h"
#include "MonotonicClock.h"
#include "RP1210Messages.h"
#include "TestSupport.h"
#include "VBus.h"
#include "adapters/AdapterFactory.h"
#include "adapters/RP1210Support.h"
#include "adapters/TarvikKvaserClient.h"
#include "adapters/TarvikRP1210Client.h"
#include "bus/CANClient.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "core/UDSConfigSettings.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using A = CANClient::Adapter;

namespace {

using namespace buspeer;

FakeDrivers* drivers = static_cast<FakeDrivers*>(::testing::AddGlobalTestEnvironment(new FakeDrivers));

// Messages that one router received, across threads.
struct Inbox {
    void add(const J1939Message& m)
    {
        std::lock_guard<std::mutex> g(mutex);
        messages.push_back(m);
    }
    std::vector<J1939Message> all()
    {
        std::lock_guard<std::mutex> g(mutex);
        return messages;
    }
    std::mutex mutex;
    std::vector<J1939Message> messages;
};

class BusTest : public ::testing::TestWithParam<A> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(AdapterFactory::kvaserOf(client)) << "the fake Kvaser driver is not installed";
        if (GetParam() == A::RP1210)
            fakedrivers::fakeControl(drivers->rp1210Library, "claim_ms=10");
        const AdapterResult id = connectThroughFake(client, GetParam());
        if (GetParam() == A::RP1210 && id.ok()) {
            ASSERT_EQ(AdapterFactory::rp1210Of(client).protectJ1939Address(
                          DIAGNOSTIC_TOOL_SA, getNetworkManagementName(), true),
                0);
        }
        ASSERT_TRUE(id.ok()) << client.resultText(id).toStdString();
        client.setMessageTimerInterval(100ms);
        client.start_rx();
    }
    void TearDown() override
    {
        client.stop_rx();
        client.disconnect();
    }

    CANClient client;
    Peer peer;
};

TEST_P(BusTest, FramesReachOnlyTheirRouters)
{
    Inbox fromEngine, fromOther, uds, dm1s;
    client.addRouter(std::make_shared<MessageRouter>([&](const J1939Message& m) { fromEngine.add(m); },
        std::vector<quint32> { 0xFEEE }, std::vector<quint8> { 0x00 }));
    client.addRouter(std::make_shared<MessageRouter>([&](const J1939Message& m) { fromOther.add(m); },
        std::vector<quint32> { 0xFEEE }, std::vector<quint8> { 0x03 }));
    client.addRegularRouter(std::make_shared<UDSMessageRouter>([&](const J1939Message& m) { uds.add(m); },
        std::vector<quint32> { UDS_RESPOND_PGN }, std::vector<quint8> { 0x4E }, RouterId(qint64(1))));
    testsupport::GuiSpy dm1(&GlobalSignals().RP1210, &RP1210SignalsContainer::DM1Message);
    testsupport::GuiSpy dms(&GlobalSignals().RP1210, &RP1210SignalsContainer::DMMessages);

    peer.send(0x18FEEE00, QByteArray::fromHex("7D7D7D7DFFFFFFFF"));
    peer.send(0x18DAFA4E, QByteArray::fromHex("0462F18A01AAAAAA"));
    peer.send(0x18FECA4E, QByteArray::fromHex("04001DF5E101FFFF"));
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return !fromEngine.all().empty() && !uds.all().empty() && dm1.count() > 0 && dms.count() > 0;
    }));
    EXPECT_EQ(fromEngine.all().front().pgn(), 0xFEEEu);
    EXPECT_EQ(fromEngine.all().front().data(), QByteArray::fromHex("7D7D7D7DFFFFFFFF"));
    EXPECT_TRUE(fromOther.all().empty());
    EXPECT_EQ(uds.all().front().pgn(), UDS_RESPOND_PGN);
    const DiagnosticMessage d = dm1.at(0).at(0).value<DiagnosticMessage>();
    EXPECT_EQ(d.source(), 0x4E);
    ASSERT_EQ(d.dtcs().size(), 1);
    EXPECT_EQ(d.dtcs()[0].spn, 521501u);
    EXPECT_GE(dms.count(), 1);
}

TEST_P(BusTest, LongestMessageArrivesWholeByBamAndByRtsCts)
{
    Inbox got;
    client.addRouter(std::make_shared<MessageRouter>([&](const J1939Message& m) { got.add(m); },
        std::vector<quint32> { 0xFEDA }, std::vector<quint8> { 0x4E }));
    const QByteArray broadcast = pattern(1785);
    peer.bam(0x4E, 0xFEDA, broadcast);
    ASSERT_TRUE(testsupport::waitUntil([&] { return got.all().size() == 1; }, 60000));
    EXPECT_EQ(got.all()[0].data(), broadcast);

    const QByteArray directed = pattern(1785).mid(3) + "end";
    ASSERT_TRUE(peer.rtsCts(0x4E, 0xFEDA, directed));
    ASSERT_TRUE(testsupport::waitUntil([&] { return got.all().size() == 2; }, 60000));
    EXPECT_EQ(got.all()[1].data(), directed);
}

TEST_P(BusTest, MessageRateCountsReceivedFrames)
{
    testsupport::GuiSpy rate(&GlobalSignals(), &GlobalSignalsContainer::StatusBarMessagePerSec);
    for (int i = 0; i < 25; ++i)
        peer.send(0x18FEEE00, QByteArray(8, char(i)));
    int total = 0;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        total = 0;
        for (const auto& r : rate)
            total += r.at(0).toInt();
        return total >= 25;
    }));
    EXPECT_EQ(total, 25);
}

// The raw adapters hand over frames with 11-bit identifiers too.
class RawBusTest : public BusTest { };

TEST_P(RawBusTest, StandardFramesAreCountedAndCapturedButNotRouted)
{
    Inbox routed;
    client.addRouter(std::make_shared<MessageRouter>([&](const J1939Message& m) { routed.add(m); }));
    testsupport::GuiSpy captured(&client, &CANClient::StandardFrameReceived);
    testsupport::GuiSpy rate(&GlobalSignals(), &GlobalSignalsContainer::StatusBarMessagePerSec);
    GlobalVariables().can_capturing = true;
    vbus::Frame standard = frame(0x123, QByteArray::fromHex("AABB"));
    standard.extended = false;
    peer.member->send(standard);
    peer.send(0x18FEEE00, QByteArray(8, '\0')); // a J1939 frame after it
    ASSERT_TRUE(testsupport::waitUntil([&] { return !routed.all().empty() && captured.count() > 0; }));
    GlobalVariables().can_capturing = false;
    EXPECT_EQ(captured.at(0).at(0).toUInt(), 0x123u);
    EXPECT_EQ(captured.at(0).at(1).toByteArray(), QByteArray::fromHex("AABB"));
    ASSERT_EQ(routed.all().size(), 1u);
    EXPECT_EQ(routed.all()[0].pgn(), 0xFEEEu);
    int total = 0;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        total = 0;
        for (const auto& r : rate)
            total += r.at(0).toInt();
        return total >= 2;
    }));
    EXPECT_EQ(total, 2);
}

// A remote request carries only a length, an error frame nothing: the
// routers see neither, and a remote "claim" of the tool's address is none.
TEST_P(RawBusTest, RemoteAndErrorFramesAreNotRouted)
{
    Inbox routed;
    client.addRouter(std::make_shared<MessageRouter>([&](const J1939Message& m) { routed.add(m); }));
    vbus::Frame remote = frame(0x18FECA4E, QByteArray(8, '\0'));
    remote.remote = true;
    peer.member->send(remote);
    vbus::Frame claim = frame(0x18EEFFF9, QByteArray(8, '\0'));
    claim.remote = true;
    peer.member->send(claim);
    vbus::Frame error = frame(0x18FEEE00, QByteArray(8, '\0'));
    error.errorFrame = true;
    peer.member->send(error);
    // A data frame after them: frames are routed in order on one thread, so
    // once it arrived the three before it have been handled.
    peer.send(0x18FEEE00, QByteArray::fromHex("0102030405060708"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !routed.all().empty(); }));
    ASSERT_EQ(routed.all().size(), 1u);
    EXPECT_EQ(routed.all()[0].pgn(), 0xFEEEu);
    EXPECT_EQ(routed.all()[0].data(), QByteArray::fromHex("0102030405060708"));
}

TEST_P(BusTest, SendsLeaveAsJ1939Frames)
{
    const QByteArray request = QByteArray::fromHex("DAFE00");
    EXPECT_TRUE(client.tx(0xEA4E, 6, DIAGNOSTIC_TOOL_SA, 0x4E, request).ok());
    std::optional<vbus::Frame> seen;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        while (auto f = peer.member->receive(10ms)) {
            if ((f->id & 0x1FFFFFFF) == 0x18EA4EF9)
                seen = f;
        }
        return seen.has_value();
    }));
    EXPECT_EQ(payloadOf(*seen), request);
}

INSTANTIATE_TEST_SUITE_P(RawAdapters, RawBusTest, ::testing::Values(A::Kvaser, A::Vector),
    [](const ::testing::TestParamInfo<A>& i) { return i.param == A::Kvaser ? "Kvaser" : "Vector"; });

INSTANTIATE_TEST_SUITE_P(AllAdapters, BusTest, ::testing::Values(A::RP1210, A::Kvaser, A::Vector),
    [](const ::testing::TestParamInfo<A>& i) {
        return i.param == A::RP1210 ? "RP1210" : i.param == A::Kvaser ? "Kvaser" : "Vector";
    });

} // namespace

namespace {

using namespace buspeer;

TEST(AdapterClients, KvaserResultCodes)
{
    std::unique_ptr<TarvikKvaserClient> kvaser
        = TarvikKvaserClient::create(QStringLiteral(TARVIK_FAKE_CANLIB_DIR), nullptr);
    ASSERT_TRUE(kvaser);
    EXPECT_EQ(kvaser->client_id(), -1);
    EXPECT_EQ(kvaser->disconnect(), AdapterResult::notConnected()); // never connected
    EXPECT_EQ(kvaser->tx(0xFEEE, 6, 0xF9, 0xFF, QByteArray(8, 0), 8), AdapterResult::clientFailure());
    kvaser->update_variables(0, canlib::kBitrate500K);
    EXPECT_FALSE(kvaser->name().isEmpty());
    const AdapterResult handle = kvaser->connect();
    EXPECT_TRUE(handle.ok());
    EXPECT_GE(handle.code(), 0);
    EXPECT_EQ(kvaser->tx(0xFEEE, 6, 0xF9, 0xFF, QByteArray(8, 0), 8), handle);
    // No identifier for priority 8; nine bytes are no frame.
    EXPECT_EQ(kvaser->tx(0xFEEE, 8, 0xF9, 0xFF, QByteArray(8, 0), 8), AdapterResult::fieldOutOfRange());
    EXPECT_EQ(kvaser->tx(0xFEEE, 6, 0xF9, 0xFF, QByteArray(9, 0), 9), AdapterResult::fieldOutOfRange());
    EXPECT_EQ(kvaser->disconnect(), AdapterResult::disconnected());
    EXPECT_EQ(kvaser->disconnect(), AdapterResult::disconnected());
    EXPECT_EQ(kvaser->client_id(), -1);
    EXPECT_EQ(TarvikKvaserClient::get_error_code(canlib::kErrParam), -1.5);
    EXPECT_EQ(TarvikKvaserClient::get_error_code(-13), -13);
}

TEST(AdapterClients, VectorConnectCountAndCodes)
{
    TarvikVectorClient vector;
    EXPECT_EQ(vector.disconnect(), AdapterResult::notConnected());
    vector.update_variables(QStringLiteral("Fake"), 0, 500000);
    EXPECT_EQ(vector.connect(), AdapterResult::success(0));
    // Again without a disconnect: the old bus is closed first.
    EXPECT_EQ(vector.connect(), AdapterResult::success(1));
    EXPECT_EQ(vector.tx(0xFEEE, 6, 0xF9, 0xFF, QByteArray(8, 0), 8), AdapterResult::success(1));
    EXPECT_EQ(vector.disconnect(), AdapterResult::disconnected());
    EXPECT_EQ(vector.disconnect(), AdapterResult::notConnected());
    EXPECT_EQ(vector.client_id(), -2.5);
    // A connect after a disconnect counts from 0 again.
    EXPECT_EQ(vector.connect(), AdapterResult::success(0));
    EXPECT_EQ(vector.connect(), AdapterResult::success(1));
    EXPECT_EQ(vector.disconnect(), AdapterResult::disconnected());
    EXPECT_EQ(vector.connect(), AdapterResult::success(0));
    EXPECT_EQ(vector.tx(0xFEEE, 6, 0xF9, 0xFF, QByteArray(8, 0), 8), AdapterResult::success(0));
    EXPECT_EQ(vector.disconnect(), AdapterResult::disconnected());
    struct Case {
        int status;
        double code;
    } cases[] = { { 12, -12 }, { 1, -1.5 }, { 0, -0.5 }, { 255, -255 } };
    for (const Case& c : cases) {
        VectorError e;
        e.kind = VectorError::Kind::Xl;
        e.status = c.status;
        EXPECT_EQ(TarvikVectorClient::get_error_code(e), c.code) << c.status;
    }
    VectorError missing;
    missing.kind = VectorError::Kind::LibraryMissing;
    EXPECT_EQ(TarvikVectorClient::get_error_code(missing), -3.5);
}

// With the adapter pulled, the connect retried every 50 ms logs its failure
// once, then once a minute with the number of repeats.
TEST(AdapterClients, PulledAdapterConnectFailuresAreLoggedOnceAMinute)
{
    MonotonicClock::ScopedManual clock(100.0);
    QTemporaryDir logDir;
    const QString logPath = logDir.filePath(QStringLiteral("tarvik.log"));
    ASSERT_TRUE(Log::openFile(logPath));
    auto errors = [&](const char* what) {
        int n = 0;
        for (const QByteArray& l : testsupport::readFile(logPath).split('\n'))
            n += l.contains(" ERROR ") && l.contains(what) ? 1 : 0;
        return n;
    };
    std::unique_ptr<TarvikKvaserClient> kvaser
        = TarvikKvaserClient::create(QStringLiteral(TARVIK_FAKE_CANLIB_DIR), nullptr);
    ASSERT_TRUE(kvaser);
    kvaser->update_variables(0, canlib::kBitrate500K);
    TarvikVectorClient vector;
    vector.update_variables(QStringLiteral("Fake"), 0, 500000);
    const QString canlibPath = QStringLiteral(TARVIK_FAKE_CANLIB_DIR "/libcanlib.so");
    const QString xlPath = QStringLiteral(TARVIK_FAKE_VXLAPI_LIB);
    ASSERT_EQ(fakedrivers::fakeControl(canlibPath, "pull"), 0);
    ASSERT_EQ(fakedrivers::fakeControl(xlPath, "pull"), 0);
    for (int i = 0; i < 1300; ++i) { // 65 s
        EXPECT_FALSE(kvaser->connect().ok());
        EXPECT_FALSE(vector.connect().ok());
        MonotonicClock::advance(0.05);
    }
    fakedrivers::fakeControl(canlibPath, "reset");
    fakedrivers::fakeControl(xlPath, "reset");
    Log::closeFile();
    EXPECT_EQ(errors("In Kvaser connect()"), 2);
    EXPECT_EQ(errors("In Vector connect()"), 2);
    EXPECT_EQ(testsupport::readFile(logPath).count("(repeated 1199 times since the last line)"), 2);
}

// With the adapter pulled while the client receives, every read fails: the
// failure is logged once, then once a minute with the number of repeats,
// and reported once on ReceiveFailed for the whole run of failures.
TEST(AdapterClients, PulledAdapterReceiveFailuresAreLoggedOnceAMinute)
{
    MonotonicClock::ScopedManual clock(100.0);
    QTemporaryDir logDir;
    const QString logPath = logDir.filePath(QStringLiteral("tarvik.log"));
    ASSERT_TRUE(Log::openFile(logPath));
    auto lines = [&](const char* what) {
        int n = 0;
        for (const QByteArray& l : testsupport::readFile(logPath).split('\n'))
            n += l.contains(" ERROR ") && l.contains(what) ? 1 : 0;
        return n;
    };
    CANClient client;
    std::atomic<int> reported { 0 };
    QObject::connect(&client, &CANClient::ReceiveFailed, [&](const QString& text) {
        EXPECT_TRUE(text.contains(QStringLiteral("ERR_HARDWARE_NOT_RESPONDING"))) << text.toStdString();
        ++reported;
    });
    ASSERT_TRUE(connectThroughFake(client, A::RP1210).ok());
    client.start_rx();
    auto failedReads
        = [&] { return fakedrivers::fakeQuery(drivers->rp1210Library, "failed_reads").toLong(); };
    const long before = failedReads();
    ASSERT_EQ(fakedrivers::fakeControl(drivers->rp1210Library, "pull"), 0);
    EXPECT_TRUE(testsupport::waitUntil([&] { return failedReads() - before >= 100; }, 30000));
    EXPECT_EQ(lines("RP1210.rx(): ERR_HARDWARE_NOT_RESPONDING"), 1);
    // A minute on: the next failure is logged with the count.
    MonotonicClock::advance(61);
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return lines("RP1210.rx(): ERR_HARDWARE_NOT_RESPONDING") >= 2; }, 30000));
    EXPECT_TRUE(testsupport::readFile(logPath).contains("ERR_HARDWARE_NOT_RESPONDING (repeated "));
    EXPECT_EQ(lines("RP1210.rx(): ERR_HARDWARE_NOT_RESPONDING"), 2);
    EXPECT_EQ(reported.load(), 1);
    fakedrivers::fakeControl(drivers->rp1210Library, "reset");
    client.stop_rx();
    client.disconnect();
    Log::closeFile();
}

TEST(AdapterClients, Rp1210SavedSelection)
{
    uds_config().setLastDLL(QString());
    uds_config().setLastDevice(7); // beyond the vendor's two devices
    QString error;
    ASSERT_TRUE(uds_config().writeToFile(&error)) << error.toStdString();
    TarvikRP1210Client rp;
    EXPECT_EQ(rp.getClientID(), 128);
    EXPECT_EQ(rp.getCurrentVendor().apiName, QStringLiteral("TARVIKFAKE"));
    EXPECT_EQ(rp.getCurrentDevice().id, 1); // the first device stands in
    EXPECT_EQ(rp.tx(0xFEEE, 9, 0xF9, 0xFF, QByteArray(8, 0)), AdapterResult::fieldOutOfRange());
}

} // namespace
