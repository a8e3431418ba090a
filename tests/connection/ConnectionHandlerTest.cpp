// The connection state machine over the fake adapter drivers, on a clock the
// test moves: its pauses advance the monotonic clock instead of waiting.

#include "connection/ConnectionHandler.h"
#include "BusPeer.h"
#include "ControllerBench.h"
#include "ControllerFactory.h"
#include "MonotonicClock.h"
#include "adapters/AdapterFactory.h"
#include "adapters/TarvikKvaserClient.h"
#include "adapters/TarvikRP1210Client.h"
#include "adapters/TarvikVectorClient.h"
#include "bus/CANClient.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "core/UDSConfigSettings.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

using namespace buspeer;
using namespace std::chrono_literals;

namespace {

FakeDrivers* drivers = static_cast<FakeDrivers*>(::testing::AddGlobalTestEnvironment(new FakeDrivers));

// Controllers on the bus: each answers the software-identification request
// by BAM and the UDS discovery request, and sends a frame now and then so
// the bus is not silent.
class Responder {
public:
    Responder()
    {
        thread = std::thread([this] { run(); });
    }
    ~Responder()
    {
        stop = true;
        thread.join();
    }
    void answer(quint8 address, const QByteArray& softwareId)
    {
        std::lock_guard<std::mutex> g(mutex);
        ids[address] = softwareId;
    }
    void silence(quint8 address)
    {
        std::lock_guard<std::mutex> g(mutex);
        ids.erase(address);
    }
    std::atomic<bool> chatter { true };
    std::atomic<int> replies { 0 }; // software identifications sent

private:
    void run()
    {
        auto last = std::chrono::steady_clock::now();
        while (!stop) {
            auto f = peer.member->receive(5ms);
            if (chatter && std::chrono::steady_clock::now() - last > 20ms) {
                peer.send(0x18FEEE00, QByteArray(8, char(0x40)));
                last = std::chrono::steady_clock::now();
            }
            if (!f)
                continue;
            const quint32 id = f->id & 0x1FFFFFFF;
            if ((id & 0x00FF00FF) == 0x00EA00F9 && f->data[0] == 0xDA && f->data[1] == 0xFE) {
                const quint8 da = quint8((id >> 8) & 0xFF);
                QByteArray reply;
                {
                    std::lock_guard<std::mutex> g(mutex);
                    if (!ids.count(da))
                        continue;
                    reply = ids[da];
                }
                if (reply.size() <= 8)
                    peer.send(0x18FEDA00 | da, reply);
                else
                    peer.bam(da, 0xFEDA, reply);
                ++replies;
            } else if ((id & 0x00FFFFFF) == 0x00DBFFFA) {
                std::lock_guard<std::mutex> g(mutex);
                for (const auto& [address, reply] : ids)
                    peer.send(0x18DAFA00 | address, ADDRESS_FINDING_RESPONSE_BYTES);
            }
        }
    }

    static inline const QByteArray ADDRESS_FINDING_RESPONSE_BYTES = QByteArray::fromHex("0562F18A0100AAAA");
    Peer peer;
    std::mutex mutex;
    std::map<quint8, QByteArray> ids;
    std::atomic<bool> stop { false };
    std::thread thread;
};

QByteArray softwareId(int fields, const char* text)
{
    return QByteArray(1, char(fields)) + QByteArray(text);
}

// The GUI-thread record of the hub signals one test cares about. The loop
// that emits them ends before the record does: a signal queued to its
// receiver while that is destroyed could leave the connection's slot behind.
struct Watch {
    explicit Watch(ConnectionHandler& loop)
        : loop(loop)
    {
        auto& hub = GlobalSignals();
        on(&hub, &GlobalSignalsContainer::StatusBarUpdate, "update");
        on(&hub, &GlobalSignalsContainer::StatusBarError, "error");
        on(&hub.GUI, &GUISignalsContainer::EnableUserConnect, "EnableUserConnect");
        on(&hub.GUI, &GUISignalsContainer::DisableCANDownload, "DisableCANDownload");
        on(&hub.GUI, &GUISignalsContainer::EnableCANDownload, "EnableCANDownload");
        on(&hub.GUI, &GUISignalsContainer::ClearFaultBox, "ClearFaultBox");
        on(&hub.GUI, &GUISignalsContainer::ClearAnalogInputs, "ClearAnalogInputs");
        on(&hub.GUI, &GUISignalsContainer::ManualModeEnabled, "ManualModeEnabled");
        on(&hub.GUI, &GUISignalsContainer::DisableLogoutMenuAction, "DisableLogoutMenuAction");
        on(&hub.GUI, &GUISignalsContainer::StopDIDAuthentication, "StopDIDAuthentication");
        on(&hub, &GlobalSignalsContainer::StatusBarLogininfo, "StatusBarLogininfo");
        on(&hub.RP1210, &RP1210SignalsContainer::PNDetected, "PNDetected");
        on(&hub.RP1210, &RP1210SignalsContainer::ECPDetected, "ECPDetected");
    }
    template <typename Obj, typename... Args>
    void on(Obj* obj, void (Obj::*signal)(Args...), const char* name)
    {
        QObject::connect(obj, signal, &context, [this, name](Args... args) {
            QString value;
            (void)std::initializer_list<int> { (value = QVariant::fromValue(args).toString(), 0)... };
            events.push_back({ QString::fromLatin1(name), value });
        });
    }
    int count(const QString& name) const
    {
        return int(
            std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.first == name; }));
    }
    QStringList values(const QString& name) const
    {
        QStringList out;
        for (const auto& e : events)
            if (e.first == name)
                out << e.second;
        return out;
    }
    ~Watch() { loop.shutdown(); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    ConnectionHandler& loop;
    QObject context;
    std::vector<std::pair<QString, QString>> events;
};

class Machine : public ::testing::Test {
protected:
    void SetUp() override
    {
        uds_config().setLastDLL(QStringLiteral("TARVIKFAKE"));
        uds_config().setLastDevice(1);
        uds_config().setBaud(QStringLiteral("500"));
        uds_config().setChannel(1);
        AdapterFactory::rp1210Of(client).readConfig();
        fakedrivers::fakeControl(drivers->rp1210Library, "claim_ms=10");
        client.addRouter(std::make_shared<MessageRouter>(
            [this](const J1939Message&) { ++routedReplies; }, std::vector<quint32> { 0xFEDA }));
        handler.setPause([this](double s) {
            MonotonicClock::advance(s);
            // The pause between polls lasts until the replies the controllers
            // have sent (some by transport protocol) have reached the tool, as
            // 1.5 s would on a real bus; short pauses only yield.
            if (s < 1.0) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                return;
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            do
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            while (controllers && routedReplies.load() < controllers->replies.load()
                && std::chrono::steady_clock::now() < deadline);
            // A reply the tool never took (a broadcast cut off) holds up this
            // pause alone, not every later one.
            if (controllers && routedReplies.load() < controllers->replies.load())
                routedReplies = controllers->replies.load();
        });
    }
    void TearDown() override
    {
        handler.shutdown();
        client.stop_rx();
        client.disconnect();
        controllers.reset();
        fakedrivers::fakeControl(drivers->rp1210Library, "reset");
    }

    bool waitState(int state, int ms = 60000)
    {
        return testsupport::waitUntil([&] { return handler.state() == state; }, ms);
    }

    MonotonicClock::ScopedManual clock { 1000.0 };
    CANClient client;
    ConnectionHandler handler { client };
    // The controllers of a test, when it has some; they outlive the loop.
    std::unique_ptr<Responder> controllers;
    std::atomic<int> routedReplies { 0 };
};

TEST_F(Machine, WaitsInStartUntilAskedToConnect)
{
    Watch w(handler);
    handler.start();
    const double t0 = MonotonicClock::now();
    ASSERT_TRUE(testsupport::waitUntil([&] { return MonotonicClock::now() - t0 > 2.0; }));
    EXPECT_EQ(handler.state(), ConnectionHandler::Start);
    EXPECT_EQ(w.count("error"), 0);
    EXPECT_LT(client.getClientID(), 0.0 + 129); // never connected: still 128
    EXPECT_EQ(client.getClientID(), 128);
}

TEST_F(Machine, DiscoversControllersAndShowsTheirPartNumbers)
{
    controllers = std::make_unique<Responder>();
    Responder& bus = *controllers;
    bus.answer(0x4E, softwareId(2, "58KA0451#02*S1234*"));
    bus.answer(0x9A, softwareId(1, "51111D9*"));
    Watch w(handler);
    handler.start();
    emit GlobalSignals().RP1210.StartConnect();
    // The E-Fan's part number and the ECP's reply (which may come a round
    // later), each waited for.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            return w.count("PNDetected") > 0 && w.count("ECPDetected") > 0
                && w.values("update").last().contains(QStringLiteral("   PN: "));
        },
        60000));
    EXPECT_EQ(w.values("PNDetected").first(), QStringLiteral("58KA0451"));
    const QStringList updates = w.values("update");
    ASSERT_GE(updates.size(), 2);
    EXPECT_TRUE(
        updates.first().startsWith(QStringLiteral("Connected: Tarvik Bench Fake RP1210 Adapter   CID: ")));
    EXPECT_TRUE(updates.first().endsWith(QStringLiteral("No Controller Part Number Read")));
    EXPECT_TRUE(updates.last().contains(QStringLiteral("   PN: 58KA0451"))) << updates.last().toStdString();
    EXPECT_GE(w.count("ECPDetected"), 1);
    EXPECT_GE(w.count("EnableCANDownload"), 1);
    EXPECT_EQ(GlobalVariables().system(0x4E), QStringLiteral("E-Fan"));
    EXPECT_EQ(GlobalVariables().identifiedSystem(0x9A), QStringLiteral("E-Fan"));
    EXPECT_EQ(GlobalVariables().partNumber(0x4E), QStringLiteral("58KA0451"));
    EXPECT_FALSE(GlobalVariables().is_old_efan.load());
    // The first part numbers after a reset end a running login.
    EXPECT_GE(w.count("StopDIDAuthentication"), 1);
    // The latest UDS replier is the one UDS target.
    const std::set<int> uds = GlobalVariables().udsAddresses();
    ASSERT_EQ(uds.size(), 1u);
    EXPECT_TRUE(uds.count(0x4E) || uds.count(0x9A));

    // The same part numbers again: no new status text, no new login end.
    const int pn = w.count("PNDetected");
    const int ends = w.count("StopDIDAuthentication");
    const double t0 = MonotonicClock::now();
    ASSERT_TRUE(testsupport::waitUntil([&] { return MonotonicClock::now() - t0 > 6.0; }, 60000));
    EXPECT_EQ(w.count("PNDetected"), pn);
    EXPECT_EQ(w.count("StopDIDAuthentication"), ends);

    // A new controller joins: its part number ends the login.
    bus.answer(0xBC, softwareId(2, "58RM0284#01*S9*"));
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return w.values("PNDetected").last() == QStringLiteral("58KA0451 | 58RM0284"); }, 60000));
    EXPECT_GT(w.count("StopDIDAuthentication"), ends);

    // One leaves: the text changes, no login ends.
    const int ends2 = w.count("StopDIDAuthentication");
    bus.silence(0x4E);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return w.values("PNDetected").last() == QStringLiteral("58RM0284"); }, 60000));
    EXPECT_EQ(w.count("StopDIDAuthentication"), ends2);
}

TEST_F(Machine, FailedConnectIsRetriedWithItsSignals)
{
    fakedrivers::fakeControl(drivers->rp1210Library, "fail_connect=142");
    Watch w(handler);
    handler.start();
    handler.startConnect();
    ASSERT_TRUE(testsupport::waitUntil([&] { return w.count("EnableUserConnect") >= 3; }));
    EXPECT_TRUE(w.values("update").first().startsWith(QStringLiteral("RP1210 Adapter Not Detected.")));
    EXPECT_TRUE(w.values("error").contains(QStringLiteral("142")));
    EXPECT_TRUE(w.values("ManualModeEnabled").contains(QStringLiteral("false")));
    EXPECT_EQ(w.count("EnableCANDownload"), 0);
    EXPECT_FALSE(client.isReceiving());
}

TEST_F(Machine, SilentBusResetsAndReconnects)
{
    Responder bus;
    bus.chatter = false; // nothing but replies to requests, and none configured
    Watch w(handler);
    handler.start();
    handler.startConnect();
    // The seven signals of a lost connection, in order: read once the last
    // of them has arrived (they come queued from the loop thread).
    QStringList order;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            order.clear();
            bool in = false;
            for (const auto& e : w.events) {
                if (e.first == QLatin1String("ClearFaultBox"))
                    in = true;
                if (in)
                    order << e.first;
                if (order.size() == 5)
                    break;
            }
            return order.size() == 5;
        },
        60000));
    EXPECT_EQ(order,
        QStringList({ "ClearFaultBox", "ClearAnalogInputs", "ManualModeEnabled", "DisableLogoutMenuAction",
            "StatusBarLogininfo" }));
    // It connects again by itself.
    const int connects = w.count("EnableCANDownload");
    ASSERT_TRUE(testsupport::waitUntil([&] { return w.count("EnableCANDownload") > connects; }, 60000));
}

TEST_F(Machine, StopThenStartKeepsOneLoop)
{
    handler.start();
    handler.stop();
    handler.start();
    EXPECT_TRUE(handler.isThreadAlive());
    handler.stop();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !handler.isThreadAlive(); }));
    handler.start();
    EXPECT_TRUE(handler.isThreadAlive());
}

TEST_F(Machine, UdsReplyMakesItsSourceTheOnlyTarget)
{
    client.connect(QStringLiteral("J1939:Baud=500,Channel=1"));
    AdapterFactory::rp1210Of(client).setAllFiltersToPass();
    client.start_rx();
    Peer peer;
    GlobalVariables().setUdsAddresses({ 0x35, 0x9E });
    peer.send(0x18DAFA4E, QByteArray::fromHex("037F2231AAAAAAAA")); // any tool's reply
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return GlobalVariables().udsAddresses() == std::set<int> { 0x4E }; }));
}

// On raw adapters the tool claims its address itself and gives it up to a
// node with a lower NAME.
TEST_F(Machine, KvaserClaimYieldsToALowerName)
{
    ASSERT_TRUE(AdapterFactory::kvaserOf(client));
    client.change_client_variable(QStringLiteral("Kvaser"));
    AdapterFactory::kvaserOf(client)->update_variables(0, canlib::kBitrate500K);
    Responder bus; // keeps the bus alive
    Peer rival;
    Watch w(handler);
    handler.start();
    handler.startConnect();
    // Wait for our claim on the bus, then contest it.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            while (auto f = rival.member->receive(1ms))
                if ((f->id & 0x1FFFFFFF) == 0x18EEFFF9)
                    return true;
            return false;
        },
        60000));
    // The rival defends the address as a node does: it answers every claim
    // of ours with its own (NAME 0 wins every contest). A claim that reaches
    // the tool while it reconnects finds no receive running to answer it;
    // the tool's next claim is contested again.
    rival.send(0x18EEFFF9, QByteArray(8, '\0'));
    bool cannotClaim = false;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            while (auto f = rival.member->receive(1ms)) {
                const quint32 id = f->id & 0x1FFFFFFF;
                cannotClaim = cannotClaim || id == 0x18EEFFFE;
                if (id == 0x18EEFFF9)
                    rival.send(0x18EEFFF9, QByteArray(8, '\0'));
            }
            return cannotClaim;
        },
        60000));
    EXPECT_TRUE(client.addressClaimLost());
    EXPECT_EQ(client.tx(0xEA4E, 6, DIAGNOSTIC_TOOL_SA, 0x4E, QByteArray::fromHex("DAFE00")),
        AdapterResult::refused());
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return w.values("error").contains(QStringLiteral("ERR_ADDRESS_CLAIM_FAILED")); }, 60000));
}

// Connect, claim and discovery with the simulated controllers on each
// adapter type: the request frames in order, the pauses between them, and
// the status text with the sorted part numbers and the revision.
class Discovery : public ::testing::TestWithParam<CANClient::Adapter> {
protected:
    void SetUp() override
    {
        uds_config().setLastDLL(QStringLiteral("TARVIKFAKE"));
        fakedrivers::fakeControl(drivers->rp1210Library, "claim_ms=10");
        ASSERT_TRUE(selectFake(client, GetParam()));
        client.addRouter(std::make_shared<MessageRouter>(
            [this](const J1939Message& m) {
                {
                    std::lock_guard<std::mutex> g(answersMutex);
                    ++answers[m.source()];
                }
                answered.notify_all();
            },
            std::vector<quint32> { 0xFEDA }));
        handler.setPause([this](double s) {
            {
                std::lock_guard<std::mutex> g(pausesMutex);
                pauses.push_back(s);
            }
            MonotonicClock::advance(s);
            if (s == ConnectionHandler::TIME_BETWEEN_FEDA_LOOPS.count())
                awaitRoundAnswers();
        });
    }
    void TearDown() override
    {
        handler.shutdown();
        controllers.stop();
        client.stop_rx();
        client.disconnect();
    }

    // Asked to connect before its loop runs, the loop begins with the
    // connect: it never idles in Start, where each pause moves the clock.
    void connectAndRun()
    {
        handler.startConnect();
        handler.start();
    }

    // The pause after a poll round is the time the controllers have to
    // answer: it lasts until every controller's software identification for
    // this round has reached the tool (the round's requests went out before
    // it), so the next round reads them and its silence check sees them.
    // Bounded, and ended by a stop of the loop.
    void awaitRoundAnswers()
    {
        std::unique_lock<std::mutex> g(answersMutex);
        ++rounds;
        const auto allAnswered = [this] {
            for (const auto& c : controllers.controllers())
                if (answers[c->address()] < rounds)
                    return false;
            return true;
        };
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // A stop does not wake this wait: it is looked at every 20 ms.
        while (!gaveUp && !allAnswered() && handler.isRunning()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "a controller did not answer poll round " << rounds;
                gaveUp = true; // the later rounds do not wait again
                break;
            }
            answered.wait_for(g, 20ms);
        }
    }

    MonotonicClock::ScopedManual clock { 2000.0 };
    CANClient client;
    ConnectionHandler handler { client };
    bench::ControllerBench controllers;
    std::mutex pausesMutex;
    std::vector<double> pauses;
    // Software identifications the tool has received, by source, and the
    // poll rounds ended.
    std::mutex answersMutex;
    std::condition_variable answered;
    std::map<quint8, int> answers;
    int rounds = 0;
    bool gaveUp = false;
};

TEST_P(Discovery, ConnectsClaimsAndShowsThePartNumbers)
{
    for (const char* kind : { "efan-old", "btms", "mcp" })
        ASSERT_TRUE(controllers.add(bench::makeController(kind)));
    std::string error;
    ASSERT_TRUE(controllers.start(vbus::busNameFromEnvironment(), &error)) << error;
    Peer observer;

    Watch w(handler);
    connectAndRun();
    // The old E-Fan's one-field form and the BTMS, sorted; the MCP joins no
    // text. A reply by transport may come a cycle later than the others.
    const QString all = QStringLiteral("58RM0305 | QK1729073412");
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            return w.count("PNDetected") > 0 && w.values("PNDetected").last() == all
                && w.values("update").last().contains(QStringLiteral("   PN: "));
        },
        60000));
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return GlobalVariables().system(0x98) == QStringLiteral("E-Fan"); }));
    EXPECT_TRUE(w.values("update").last().contains(QStringLiteral("   PN: 58RM0305 | QK1729073412")))
        << w.values("update").last().toStdString();

    // The tool's frames in their order: its claim (raw adapters), then the
    // UDS discovery request and the software-identification requests.
    handler.shutdown();
    controllers.stop();
    // All that was sent, up to a marker sent now (the bus keeps one order).
    Peer().send(MARKER_ID, QByteArray(8, '\x5A'));
    const auto onBus = observer.framesUntil(MARKER_ID);
    ASSERT_TRUE(onBus);
    std::vector<quint32> sent;
    for (const vbus::Frame& f : *onBus) {
        const quint32 id = f.id & 0x1FFFFFFF;
        const quint32 pf = (id >> 16) & 0xFF;
        if (((id & 0xFF) == 0xF9 || (id & 0xFF) == 0xFA) && (pf == 0xEA || pf == 0xDB || pf == 0xEE))
            sent.push_back(id);
    }
    const auto uds = std::find(sent.begin(), sent.end(), 0x18DBFFFAu);
    ASSERT_NE(uds, sent.end());
    std::vector<quint32> requests(uds + 1, std::min(uds + 10, sent.end()));
    std::vector<quint32> expected;
    for (quint8 a : CONTROLLER_ADDRESSES)
        expected.push_back(0x18EA00F9u | (quint32(a) << 8));
    EXPECT_EQ(requests, expected);
    if (GetParam() != CANClient::Adapter::RP1210) {
        EXPECT_EQ(sent.front(), 0x18EEFFF9u);
    }

    // A poll cycle's pauses: 0.01 s after the UDS request, 0.01 s after each
    // of the nine requests and 0.01 s more, then 1.5 s.
    std::vector<double> p;
    {
        std::lock_guard<std::mutex> g(pausesMutex);
        p = pauses;
    }
    const std::vector<double> cycle
        = { 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 1.5 };
    EXPECT_NE(std::search(p.begin(), p.end(), cycle.begin(), cycle.end()), p.end());
}

// The revision of the last E-Fan or BTMS reply stands in the status text.
TEST_P(Discovery, StatusTextCarriesTheRevision)
{
    ASSERT_TRUE(controllers.add(bench::makeController("efan-old")));
    std::string error;
    ASSERT_TRUE(controllers.start(vbus::busNameFromEnvironment(), &error)) << error;
    Watch w(handler);
    connectAndRun();
    // The status text follows PNDetected: wait for the text itself.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            return w.count("PNDetected") > 0 && w.values("update").last().contains(QStringLiteral("   PN: "));
        },
        60000));
    EXPECT_TRUE(
        w.values("update").last().endsWith(QStringLiteral("   PN: QK1729073412   Software Revision: B")))
        << w.values("update").last().toStdString();
    EXPECT_TRUE(GlobalVariables().is_old_efan.load());
}

INSTANTIATE_TEST_SUITE_P(AllAdapters, Discovery,
    ::testing::Values(CANClient::Adapter::RP1210, CANClient::Adapter::Kvaser, CANClient::Adapter::Vector),
    [](const ::testing::TestParamInfo<CANClient::Adapter>& i) {
        return i.param == CANClient::Adapter::RP1210 ? "RP1210"
            : i.param == CANClient::Adapter::Kvaser  ? "Kvaser"
                                                     : "Vector";
    });

// The fake RP1210 driver refuses an address another node holds (146).
TEST_F(Machine, Rp1210ClaimOfAHeldAddressIsReported)
{
    bench::ControllerConfig cfg = *bench::defaultConfig("efan");
    cfg.fault = bench::Fault::ContestAddress;
    auto rival = bench::makeController(cfg);
    std::string error;
    ASSERT_TRUE(rival->start(vbus::busNameFromEnvironment(), &error)) << error;
    // The claim lasts until the rival's answer, however late a loaded
    // machine lets it come (it ends at once when the rival answers).
    fakedrivers::fakeControl(drivers->rp1210Library, "claim_ms=60000");
    Watch w(handler);
    handler.start();
    handler.startConnect();
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return w.values("error").contains(QStringLiteral("146")); }, 60000));
    EXPECT_EQ(handler.state(), ConnectionHandler::ClaimAddress);
    // Stopped while the rival still answers, no claim waits out its time.
    handler.shutdown();
    rival->stop();
}

} // namespace

namespace {

// A handler in generator use only connects: the generator's saved type with
// the protocol that type's adapter answers for generator use; a type that is
// none of the three reads as disconnected and connects nothing; its loop ends
// at the first success.
TEST(GeneratorConnection, AttemptsTheSavedTypeWithItsGeneratorProtocolUntilOneSucceeds)
{
    fakedrivers::fakeControl(drivers->rp1210Library, "reset");
    QTemporaryDir dir;
    UDSConfigSettings settings(dir.filePath(QStringLiteral("uds_config.ini")));
    settings.setLastAdapterType_generator(QStringLiteral("Nonsense"));
    ASSERT_TRUE(settings.writeToFile());
    CANClient client;
    ConnectionHandler handler(client, AdapterUse::Generator, &settings);
    std::mutex mutex;
    std::vector<std::tuple<double, bool, QString>> ended;
    int started = 0;
    QObject::connect(
        &handler, &ConnectionHandler::attemptStarted, &handler,
        [&] {
            std::lock_guard<std::mutex> g(mutex);
            ++started;
        },
        Qt::DirectConnection);
    QObject::connect(
        &handler, &ConnectionHandler::attemptEnded, &handler,
        [&](double code, bool success, const QString& vendor) {
            std::lock_guard<std::mutex> g(mutex);
            ended.emplace_back(code, success, vendor);
        },
        Qt::DirectConnection);
    auto connects = [&] {
        return fakedrivers::fakeQuery(drivers->rp1210Library, "calls")
            .count(QStringLiteral("RP1210_ClientConnect"));
    };

    const AdapterResult unknown = handler.connectOnce();
    EXPECT_EQ(unknown, AdapterResult::disconnected());
    EXPECT_EQ(connects(), 0);

    settings.setLastAdapterType_generator(QStringLiteral("RP1210"));
    ASSERT_TRUE(settings.writeToFile());
    client.change_client_variable(QStringLiteral("RP1210"));
    handler.startConnect();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !handler.isRunning(); }));
    handler.shutdown();
    EXPECT_TRUE(
        fakedrivers::fakeQuery(drivers->rp1210Library, "calls").contains("J1939:Baud=Auto,Channel=1"));
    EXPECT_EQ(connects(), 1) << "the loop ended at its first success";
    {
        std::lock_guard<std::mutex> g(mutex);
        ASSERT_EQ(ended.size(), 2u);
        EXPECT_EQ(started, 2);
        EXPECT_EQ(std::get<0>(ended[0]), -1);
        EXPECT_FALSE(std::get<1>(ended[0]));
        EXPECT_TRUE(std::get<1>(ended[1]));
        EXPECT_EQ(std::get<2>(ended[1]), client.getVendorName());
        EXPECT_FALSE(std::get<2>(ended[1]).isEmpty());
    }
    client.disconnect();
}

} // namespace
