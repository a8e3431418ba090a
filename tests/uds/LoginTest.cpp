// The Security Access login end to end: the login window from the menus,
// the four stages over the main CAN client, the bench's fake RP1210 driver
// and simulated controllers with their own secrets; a logout that ends a
// stage's job while it waits. Each test reads the log file afterwards and
// finds no key, seed or derived-key bytes in it.

#include "BusPeer.h"
#include "ControllerBench.h"
#include "ControllerFactory.h"
#include "Log.h"
#include "TarvikUserAuthentication.h"
#include "UdsDiagnosticServices.h"
#include "WithoutUdsAddressesRouter.h"
#include "adapters/AdapterFactory.h"
#include "adapters/RP1210Support.h"
#include "adapters/TarvikRP1210Client.h"
#include "bus/CANClient.h"
#include "connection/ConnectionHandler.h"
#include "core/Backend.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "dtc/DTCFunctions.h"
#include "shell/MainStatusBar.h"
#include "uds/SecurityAccessLogin.h"
#include "uds/SessionRunner.h"
#include "uds/UdsFrames.h"
#include "uds/UdsLink.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

using namespace buspeer;
using namespace std::chrono_literals;

namespace {

FakeDrivers* drivers = static_cast<FakeDrivers*>(::testing::AddGlobalTestEnvironment(new FakeDrivers));

const QString BENCH_SECRET = QStringLiteral("TarvikBenchKey16");
const QString FAILED = QStringLiteral("Failed. Please check your security level and key.\n");

QByteArray toQ(const bench::Bytes& b)
{
    return QByteArray(reinterpret_cast<const char*>(b.data()), int(b.size()));
}

// Another node on the bus that answers frames of the tool as a script
// says: each rule sends its frames once, right after the first frame that
// matches it (on the peer's own thread).
class Interjector {
public:
    struct Rule {
        std::function<bool(quint32 id, const QByteArray& data)> match;
        std::vector<std::pair<quint32, QByteArray>> send;
        std::string name;
    };
    explicit Interjector(std::vector<Rule> rules)
        : rules(std::move(rules))
        , fired(this->rules.size())
    {
        thread = std::thread([this] {
            while (!stop.load()) {
                auto f = peer.member->receive(50ms);
                if (!f)
                    continue;
                const QByteArray data = payloadOf(*f);
                for (std::size_t i = 0; i < this->rules.size(); ++i) {
                    if (fired[i].load() || !this->rules[i].match(f->id, data))
                        continue;
                    for (const auto& [id, frame] : this->rules[i].send)
                        peer.send(id, frame);
                    fired[i].store(true);
                }
            }
        });
    }
    ~Interjector()
    {
        stop.store(true);
        thread.join();
    }
    bool firedAll() const
    {
        return std::all_of(fired.begin(), fired.end(), [](const std::atomic<bool>& f) { return f.load(); });
    }
    std::string notFired() const
    {
        std::string names;
        for (std::size_t i = 0; i < rules.size(); ++i)
            if (!fired[i].load())
                names += rules[i].name + " ";
        return names;
    }

private:
    Peer peer;
    std::vector<Rule> rules;
    std::vector<std::atomic<bool>> fired;
    std::atomic<bool> stop { false };
    std::thread thread;
};

// A request of the tool to 0x4E whose data begin with `head`.
std::function<bool(quint32, const QByteArray&)> toolSends(const char* head)
{
    const QByteArray h = QByteArray::fromHex(head);
    return [h](quint32 id, const QByteArray& data) {
        return (id & 0x1FFFFFFF) == 0x18DA4EFA && data.startsWith(h);
    };
}

class Login : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Log::openFile(dir.filePath(QStringLiteral("login.log"))));
        LoginTimings& t = LoginTimings::current();
        t = LoginTimings {};
        t.TEST_PRESENT_SLEEP = 100ms;
        t.PAUSE_BETWEEN_SA = 5ms;
        t.TP_BEFORE_SA_PASS = 30ms;
        GlobalVariables().clearUdsAddresses();
        // Nothing discovered or heard yet: each test forgets what it found.
        EXPECT_TRUE(GlobalVariables().allAddresses().empty());
        EXPECT_TRUE(GlobalVariables().addrPnDict().empty());
        EXPECT_TRUE(GlobalVariables().addrSysDict().empty());
        adapterAtStart = TarvikClient().adapter();
        // The node names the windows name their targets by.
        loadDTCMonitorTables(QStringLiteral(TARVIK_DATA_DIR));
    }

    // Runs controllers of these kinds and connects the main client (no
    // connection loop: the known targets are what the login finds).
    void startBench(std::initializer_list<const char*> kinds,
        const std::function<void(bench::ControllerConfig&)>& configure = {})
    {
        for (const char* kind : kinds) {
            auto cfg = bench::defaultConfig(kind);
            ASSERT_TRUE(cfg);
            cfg->timing.dm1Period = 0ms;
            if (configure)
                configure(*cfg);
            ASSERT_TRUE(controllers.add(bench::makeController(*cfg)));
        }
        std::string error;
        ASSERT_TRUE(controllers.start(vbus::busNameFromEnvironment(), &error)) << error;
        connectClient();
    }

    void connectClient()
    {
        CANClient& client = TarvikClient();
        client.change_client_variable(QStringLiteral("RP1210"));
        fakedrivers::fakeControl(drivers->rp1210Library, "claim_ms=10");
        const AdapterResult id
            = client.connect(RP1210::getJ1939ProtocolString(QStringLiteral("Auto"), QStringLiteral("1")));
        ASSERT_TRUE(id.ok()) << client.resultText(id).toStdString();
        ASSERT_EQ(AdapterFactory::rp1210Of(client).setAllFiltersToPass(), 0);
        ASSERT_EQ(AdapterFactory::rp1210Of(client).protectJ1939Address(
                      DIAGNOSTIC_TOOL_SA, getNetworkManagementName(), true),
            0);
        client.start_rx();
        connected = true;
    }

    // The state each test leaves is the one it found: no login, window,
    // connection or loop, nothing discovered, the default timings and the
    // main client's adapter as it was.
    void TearDown() override
    {
        emit GlobalSignals().GUI.StopDIDAuthentication();
        delete TarvikUserAuthentication::menuWindow();
        if (loopStarted)
            ConnectionManager().shutdown();
        if (connected) {
            TarvikClient().stop_rx();
            TarvikClient().disconnect();
        }
        GlobalVariables().forgetControllers();
        LoginTimings::current() = LoginTimings {};
        TarvikClient().change_client_variable(AdapterFactory::nameOf(adapterAtStart));
        std::vector<QByteArray> secrets;
        for (const auto& c : controllers.controllers()) {
            for (const bench::Bytes& seed : c->udsDiagnostics()->issuedSeeds()) {
                secrets.push_back(toQ(seed));
                for (const std::string& key : { BENCH_SECRET.toStdString(), secretOf(*c) })
                    if (auto derived = bench::aes128EcbBlock(key, seed))
                        secrets.push_back(toQ(*derived));
            }
        }
        controllers.stop();
        for (const QString& k : typedKeys)
            secrets.push_back(k.toUtf8());
        Log::closeFile();
        const QByteArray log = testsupport::readFile(dir.filePath(QStringLiteral("login.log")));
        EXPECT_FALSE(log.isEmpty());
        for (const QByteArray& s : secrets) {
            ASSERT_FALSE(s.isEmpty());
            for (const QByteArray& form : { s, s.toHex(), s.toHex().toUpper(), s.toHex(' '),
                     s.toHex(' ').toUpper(), s.left(4).toHex(), s.mid(4, 7).toHex(), s.mid(4, 7) })
                EXPECT_FALSE(log.contains(form)) << "secret bytes in the log: " << form.toStdString();
        }
    }

    std::string secretOf(bench::SimulatedController& c)
    {
        return secrets.count(c.address()) ? secrets[c.address()] : "";
    }

    // Opens the login window as the menus do, chooses the level, types the
    // key and presses Go.
    TarvikUserAuthentication* login(const QString& key, int level = 1)
    {
        emit GlobalSignals().GUI.StopDIDAuthentication();
        auto* window = new TarvikUserAuthentication();
        window->levelBox()->setCurrentText(QString::number(level));
        window->keyField()->setText(key);
        typedKeys.push_back(key);
        EXPECT_TRUE(window->goButton()->isEnabled());
        window->goButton()->click();
        EXPECT_EQ(window->statusLabel()->text(), QStringLiteral("Loading...\n"));
        return window;
    }

    bool waitForOutcome(TarvikUserAuthentication* w, int ms = 15000)
    {
        return testsupport::waitUntil(
            [w] { return w->statusLabel()->text() != QStringLiteral("Loading...\n"); }, ms);
    }

    bench::UdsDiagnosticServices& services(const char* target)
    {
        return *controllers.find(target)->udsDiagnostics();
    }

    QTemporaryDir dir;
    bench::ControllerBench controllers;
    bool connected = false;
    bool loopStarted = false; // the connection loop of the program
    CANClient::Adapter adapterAtStart = CANClient::Adapter::RP1210;
    std::vector<QString> typedKeys;
    std::map<int, std::string> secrets;
};

TEST_F(Login, ACorrectKeyLogsIn)
{
    startBench({ "efan" });
    MainStatusBar bar;
    testsupport::GuiSpy sessions(&GlobalSignals().GUI, &GUISignalsContainer::StartUserSession);
    testsupport::GuiSpy logout(&GlobalSignals().GUI, &GUISignalsContainer::DisableLogoutMenuAction);
    auto* window = login(BENCH_SECRET, 7); // requestSeed 0x0D, sendKey 0x0E
    ASSERT_TRUE(waitForOutcome(window)) << window->statusLabel()->text().toStdString();
    EXPECT_EQ(window->statusLabel()->text(), QStringLiteral("Success!"));
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(window->keyField()->text().isEmpty());
    EXPECT_EQ(GlobalVariables().userSecurityLevel(), QStringLiteral("7"));
    EXPECT_EQ(bar.login_info, QStringLiteral("Access Level: 7 | "));
    EXPECT_TRUE(bar.error_label->text().startsWith(QStringLiteral("Access Level: 7 | ")));
    EXPECT_EQ(sessions.count(), 1);
    ASSERT_GE(logout.count(), 1);
    EXPECT_EQ(logout.calls.last().at(0).toBool(), false);
    EXPECT_EQ(services("efan").unlockedLevel(), 7);
    EXPECT_EQ(services("efan").session(), bench::UdsSession::Extended);
    EXPECT_EQ(GlobalVariables().udsAddresses(), std::set<int> { 0x4E });
    // The keep-alive goes on after the window closed; the logout ends it.
    const int before = services("efan").testerPresents();
    ASSERT_TRUE(testsupport::waitUntil([&] { return services("efan").testerPresents() > before + 1; }));
    emit GlobalSignals().GUI.StopDIDAuthentication();
    EXPECT_TRUE(GlobalVariables().userSecurityLevel().isEmpty());
    EXPECT_TRUE(bar.login_info.isEmpty());
    EXPECT_FALSE(currentSecurityAccessLogin()->keepAliveRunning());
    window->deleteLater();
}

TEST_F(Login, AWrongKeyShowsTheControllersText)
{
    startBench({ "efan" }, [this](bench::ControllerConfig& c) {
        c.security.secret = "An0ther-Secret16";
        secrets[c.address] = c.security.secret;
    });
    MainStatusBar bar;
    auto* window = login(BENCH_SECRET, 2);
    ASSERT_TRUE(waitForOutcome(window));
    EXPECT_EQ(window->statusLabel()->text(), FAILED + QStringLiteral("Security Access: 0x35- Invalid Key"));
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->keyField()->text().isEmpty());
    EXPECT_TRUE(GlobalVariables().userSecurityLevel().isEmpty());
    EXPECT_TRUE(bar.login_info.isEmpty());
    EXPECT_EQ(services("efan").unlockedLevel(), 0);

    // The window with the controller's answer, and a key being typed again.
    window->keyField()->setText(QStringLiteral("An0ther-Secret16"));
    window->resize(window->minimumSizeHint());
    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    EXPECT_TRUE(window->grab().save(folder + QStringLiteral("/login_window.png")));
    // The right key on a second try.
    window->goButton()->click();
    typedKeys.push_back(window->keyField()->text());
    ASSERT_TRUE(waitForOutcome(window));
    EXPECT_EQ(window->statusLabel()->text(), QStringLiteral("Success!"));
    EXPECT_EQ(services("efan").unlockedLevel(), 2);
    window->deleteLater();
}

TEST_F(Login, AKeyThatCannotBeComputedSendsNothing)
{
    startBench({ "efan" });
    testsupport::GuiSpy failures(&AnthSignals(), &AuthenticationSignals::SA_Failure);
    emit GlobalSignals().GUI.StopDIDAuthentication();
    startSecurityAccessLogin(QStringLiteral("äbcdefghijklmnop"), 1, 3); // 16 characters, 17 bytes
    typedKeys.push_back(QStringLiteral("äbcdefghijklmnop"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return failures.count() > 0; }, 15000));
    EXPECT_EQ(failures.at(0).at(0).toString(),
        QStringLiteral("Security Access: the key cannot be computed (it must be 16 bytes)"));
    EXPECT_EQ(services("efan").seedsIssued(), 1);
    EXPECT_EQ(services("efan").failedAttempts(), 0); // no key reached the controller
    EXPECT_EQ(services("efan").unlockedLevel(), 0);
}

TEST_F(Login, ThreeWrongKeysMeetTheLockOutDelay)
{
    startBench({ "efan" }, [](bench::ControllerConfig& c) {
        c.security.maxAttempts = 3;
        c.security.lockoutDelay = 60000ms;
    });
    const QString wrong = QStringLiteral("wrong-key-000016");
    const QString expected[] = { QStringLiteral("Security Access: 0x35- Invalid Key"),
        QStringLiteral("Security Access: 0x35- Invalid Key"),
        QStringLiteral("Security Access: 0x36- Exceed Number Of Attempts"),
        QStringLiteral("Security Access: 0x37- Required Time Delay Not Expired") };
    for (const QString& text : expected) {
        auto* window = login(wrong);
        ASSERT_TRUE(waitForOutcome(window));
        EXPECT_EQ(window->statusLabel()->text(), FAILED + text);
    }
    // Even the right key waits for the delay.
    auto* window = login(BENCH_SECRET);
    ASSERT_TRUE(waitForOutcome(window));
    EXPECT_EQ(window->statusLabel()->text(), FAILED + expected[3]);
    EXPECT_EQ(services("efan").unlockedLevel(), 0);
}

TEST_F(Login, ASilentControllerTimesEachStageOut)
{
    LoginTimings& t = LoginTimings::current();
    t.testerPresentPeriod = 100;
    t.sessionControlPeriod = 300;
    t.tpBeforeSaPeriod = 150;
    t.securityAccessPeriod = 150;
    startBench({ "efan" }, [](bench::ControllerConfig& c) {
        c.security.pending[0x10] = 300ms; // stage 2 waits long enough for the test to act
    });
    bench::UdsDiagnosticServices& ecu = services("efan");
    struct Case {
        const char* stage;
        std::function<void()> silence;
        QString text;
    };
    const std::vector<Case> cases = {
        { "tester present", [&] { ecu.setReplyLost(0x3E, true); },
            QStringLiteral("Tester Present error: timeout reached. Please try again.") },
        { "session control", [&] { ecu.setReplyLost(0x10, true); },
            QStringLiteral("Diagnostic Session Control: timeout reached. Please try again.") },
        { "session confirmation", [&] { ecu.setReplyLost(0x22, true); },
            QStringLiteral("Diagnostic Session Control: timeout reached. Please try again.") },
        { "tester present before Security Access", {},
            QStringLiteral("TP before SA: timeout reached. Please try again.") },
        { "Security Access", [&] { ecu.setReplyLost(0x27, true); },
            QStringLiteral("Security Access: timeout reached. Please try again.") },
    };
    for (const Case& c : cases) {
        for (uint8_t sid : { 0x10, 0x22, 0x27, 0x3E })
            ecu.setReplyLost(sid, false);
        if (c.silence)
            c.silence();
        auto* window = login(BENCH_SECRET);
        if (!c.silence) {
            // Tester present falls silent while the session request waits.
            ASSERT_TRUE(testsupport::waitUntil([] {
                auto* l = currentSecurityAccessLogin();
                return l && dynamic_cast<GenerateDiagnosticSessionControl*>(l->currentStage());
            }));
            ecu.setReplyLost(0x3E, true);
        }
        ASSERT_TRUE(waitForOutcome(window)) << c.stage;
        EXPECT_EQ(window->statusLabel()->text(), FAILED + c.text) << c.stage;
        EXPECT_TRUE(GlobalVariables().userSecurityLevel().isEmpty()) << c.stage;
    }
}

TEST_F(Login, AResponsePendingIsWaitedOutWithoutARepeat)
{
    startBench({ "efan" }, [](bench::ControllerConfig& c) {
        c.security.pending[0x10] = 300ms;
        c.security.pending[0x27] = 100ms;
    });
    auto* window = login(BENCH_SECRET, 9);
    ASSERT_TRUE(waitForOutcome(window));
    EXPECT_EQ(window->statusLabel()->text().toStdString(), "Success!");
    EXPECT_EQ(services("efan").unlockedLevel(), 9);
    EXPECT_EQ(services("efan").seedsIssued(), 1);
}

// A logout while a stage's job waits for its reply (the session request,
// answered "response pending" and then not for minutes) ends the job at
// once: the login's runner is idle when the signal returns, not after the
// stage's watchdog; the final reply that comes then finds no one waiting,
// and the tool sends nothing more.
TEST_F(Login, ALogoutWhileAStageWaitsEndsItsJobAtOnce)
{
    startBench({ "efan" }, [](bench::ControllerConfig& c) { c.security.pending[0x10] = 600s; });
    LoginTimings::current().sessionControlPeriod = 600000; // no time-out while the test acts
    Peer peer;
    auto* window = login(BENCH_SECRET);
    ASSERT_TRUE(peer.framesUntil(0x18DAFA4E, QByteArray::fromHex("037F1078")));
    SessionRunner& runner = backend().loginRunner();
    EXPECT_FALSE(runner.idle());
    emit GlobalSignals().GUI.StopDIDAuthentication();
    EXPECT_TRUE(runner.idle());
    EXPECT_TRUE(currentSecurityAccessLogin()->loginEnded());
    EXPECT_FALSE(currentSecurityAccessLogin()->currentStage());

    peer.send(0x18DAFA4E, QByteArray::fromHex("065003003201F4AA"));
    ASSERT_TRUE(frameSentNowArrived(TarvikClient()));
    const auto after = peer.framesUntil(MARKER_ID);
    ASSERT_TRUE(after);
    for (const vbus::Frame& f : *after)
        EXPECT_NE(f.id & 0xFF, UDS_SA) << payloadOf(f).toHex().toStdString();
    EXPECT_EQ(window->statusLabel()->text(), QStringLiteral("Loading...\n"));
    window->deleteLater();
}

// With two controllers known, the login talks to the one it started with:
// the other gets no session, seed or key.
TEST_F(Login, TwoKnownControllersTheLoginTalksToTheOneItStartedWith)
{
    startBench({ "efan", "ecp" }, [this](bench::ControllerConfig& c) {
        if (c.kind == "ecp") {
            c.security.secret = BENCH_SECRET.toStdString(); // the same key, its own seeds
        }
        secrets[c.address] = c.security.secret;
    });
    // Both known as targets. The connection loop is not running here: its
    // standing router, which makes any replier the only target, goes for
    // the test, so the targets stay as set.
    const WithoutUdsAddressesRouter setTargetsStay;
    ASSERT_EQ(setTargetsStay.taken(), 1);
    GlobalVariables().setUdsAddresses({ 0x4E, 0x9A });
    auto* window = login(BENCH_SECRET, 3);
    EXPECT_EQ(window->targetLabel()->text(), QStringLiteral("Target: 0x4E E-Fan Controller"));
    ASSERT_TRUE(waitForOutcome(window));
    EXPECT_EQ(window->statusLabel()->text(), QStringLiteral("Success!"));
    EXPECT_EQ(GlobalVariables().sessionUdsTarget(), std::optional<int>(0x4E));
    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    window->adjustSize();
    EXPECT_TRUE(window->grab().save(folder + QStringLiteral("/login_window_target.png")));
    EXPECT_EQ(services("efan").unlockedLevel(), 3);
    EXPECT_EQ(services("efan").seedsIssued(), 1);
    EXPECT_EQ(services("ecp").unlockedLevel(), 0);
    EXPECT_EQ(services("ecp").seedsIssued(), 0);
    EXPECT_EQ(services("ecp").session(), bench::UdsSession::Default);
    emit GlobalSignals().GUI.StopDIDAuthentication();
    EXPECT_EQ(GlobalVariables().sessionUdsTarget(), std::nullopt);
    window->deleteLater();
}

// Discovery rounds after the login started change only what the next login
// or tool starts with: the session's keep-alive stays with its controller,
// and a tool opened during the session takes the session's target.
TEST_F(Login, TheSessionKeepsItsTargetWhileDiscoveryMovesOn)
{
    startBench({ "efan", "ecp" });
    CANClient& client = TarvikClient();
    const auto discoveryRound = [&] {
        client.tx(UDS_MULT_PGN | DEFAULT_CONTOLLER_ADDRESS, UDS_PRI, UDS_SA, DEFAULT_CONTOLLER_ADDRESS,
            fill_bytes(QByteArray::fromHex("0322F18A")));
    };
    GlobalVariables().setUdsAddresses({ 0x4E });
    // The keep-alive's replies make their source the known target too: a
    // slower keep-alive leaves each round's outcome in place for a while.
    LoginTimings::current().TEST_PRESENT_SLEEP = 1000ms;
    auto* window = login(BENCH_SECRET, 1);
    ASSERT_TRUE(waitForOutcome(window));
    ASSERT_EQ(window->statusLabel()->text(), QStringLiteral("Success!"));
    EXPECT_EQ(window->targetLabel()->text(), QStringLiteral("Target: 0x4E E-Fan Controller"));

    // The ECP answers every discovery round last from now on.
    services("ecp").setReplyDelay(0x22, 60ms);
    for (int round = 0; round < 3; ++round) {
        discoveryRound();
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return GlobalVariables().udsAddresses() == std::set<int> { 0x9A }; }, 20000));
        EXPECT_EQ(currentUdsTarget(), std::optional<quint8>(0x4E)) << round;
    }
    const int efan = services("efan").testerPresents();
    const int ecp = services("ecp").testerPresents();
    ASSERT_TRUE(testsupport::waitUntil([&] { return services("efan").testerPresents() >= efan + 3; }, 20000));
    EXPECT_EQ(services("ecp").testerPresents(), ecp);
    EXPECT_EQ(udsTargetText(currentUdsTarget()), QStringLiteral("Target: 0x4E E-Fan Controller"));

    // Once the session ends the next tool starts with what discovery found.
    emit GlobalSignals().GUI.StopDIDAuthentication();
    EXPECT_EQ(GlobalVariables().sessionUdsTarget(), std::nullopt);
    discoveryRound();
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return currentUdsTarget() == std::optional<quint8>(0x9A); }, 20000));
    window->deleteLater();
}

TEST_F(Login, TheKeepAliveHoldsTheSessionPastTheControllersTimeOut)
{
    startBench({ "efan" }, [](bench::ControllerConfig& c) { c.security.sessionTimeout = 400ms; });
    auto* window = login(BENCH_SECRET);
    ASSERT_TRUE(waitForOutcome(window));
    ASSERT_EQ(window->statusLabel()->text(), QStringLiteral("Success!"));
    bench::UdsDiagnosticServices& ecu = services("efan");
    // Fifteen keep-alive passes 100 ms apart: almost four time-outs long.
    const int before = ecu.testerPresents();
    ASSERT_TRUE(testsupport::waitUntil([&] { return ecu.testerPresents() >= before + 15; }, 20000));
    EXPECT_EQ(ecu.sessionTimeouts(), 0);
    EXPECT_EQ(ecu.session(), bench::UdsSession::Extended);
    EXPECT_EQ(ecu.unlockedLevel(), 1);
    // Paused, the controller falls back; the login itself stays.
    emit GlobalSignals().GUI.StopTesterPresent();
    ASSERT_TRUE(testsupport::waitUntil([&] { return ecu.sessionTimeouts() == 1; }, 10000));
    EXPECT_EQ(ecu.unlockedLevel(), 0);
    EXPECT_EQ(GlobalVariables().userSecurityLevel(), QStringLiteral("1"));
    // Resumed: one loop sends again.
    const int paused = ecu.testerPresents();
    emit GlobalSignals().GUI.StartTesterPresent();
    ASSERT_TRUE(testsupport::waitUntil([&] { return ecu.testerPresents() >= paused + 3; }));
}

TEST_F(Login, ANewPartNumberOnTheBusEndsTheLogin)
{
    auto cfg = bench::defaultConfig("efan");
    ASSERT_TRUE(cfg);
    ASSERT_TRUE(controllers.add(bench::makeController(*cfg)));
    std::string error;
    ASSERT_TRUE(controllers.start(vbus::busNameFromEnvironment(), &error)) << error;
    MainStatusBar bar;
    fakedrivers::fakeControl(drivers->rp1210Library, "claim_ms=10");
    loopStarted = true;
    connected = true;
    ConnectionManager().start();
    emit GlobalSignals().RP1210.StartConnect();
    ASSERT_TRUE(testsupport::waitUntil([] { return !GlobalVariables().partNumber(0x4E).isEmpty(); }, 20000));
    auto* window = login(BENCH_SECRET, 5);
    ASSERT_TRUE(waitForOutcome(window));
    ASSERT_EQ(window->statusLabel()->text(), QStringLiteral("Success!"));
    ASSERT_EQ(bar.login_info, QStringLiteral("Access Level: 5 | "));

    controllers.find("efan")->setSoftwareId(
        bench::softwareIdText({ "58KA0999#03", "S123456" }), bench::TransportMode::Auto);
    ASSERT_TRUE(testsupport::waitUntil([] { return GlobalVariables().userSecurityLevel().isEmpty(); }, 20000))
        << GlobalVariables().partNumber(0x4E).toStdString();
    EXPECT_TRUE(bar.login_info.isEmpty());
    EXPECT_FALSE(currentSecurityAccessLogin()->keepAliveRunning());
}

// Against a controller whose supplier identifier is not the one of the
// address-finding reply that regular routes drop, its discovery replies
// reach the login's waiting stages; so do other services' replies. Each
// stage takes only the reply to its own request and lets the rest pass.
// The functional discovery read lands between the key's first and
// consecutive frames: the controller answers it and still takes the key.
TEST_F(Login, EachStageTakesOnlyItsOwnRepliesWhileTheDiscoveryReadRuns)
{
    startBench({ "efan" }, [](bench::ControllerConfig& c) {
        c.supplierId = 0x1234;
        c.timing.isoTp.blockSize = 1; // a flow control for every consecutive frame
        c.timing.isoTp.stMin = 2;
    });
    const quint32 fromEfan = 0x18DAFA4E;
    const QByteArray discoveryReply = QByteArray::fromHex("0562F18A1234AAAA");
    const QByteArray discoveryRead = QByteArray::fromHex("0322F18A55555555");
    Interjector peer({
        { toolSends("021003"), { { fromEfan, discoveryReply } }, "session" },
        { toolSends("0322F186"),
            { { fromEfan, discoveryReply }, { fromEfan, QByteArray::fromHex("037F3122AAAAAAAA") } },
            "confirmation" },
        { toolSends("022701"),
            { { fromEfan, QByteArray::fromHex("037F3E12AAAAAAAA") }, { fromEfan, discoveryReply } }, "seed" },
        // The discovery poll's functional read between the key's frames.
        { toolSends("10122702"), { { 0x18DBFFFA, discoveryRead } }, "key" },
    });
    auto* window = login(BENCH_SECRET);
    ASSERT_TRUE(waitForOutcome(window));
    EXPECT_EQ(window->statusLabel()->text(), QStringLiteral("Success!"));
    // The peer marks a rule fired after its frames are sent, on its own
    // thread: the login can end first.
    EXPECT_TRUE(testsupport::waitUntil([&] { return peer.firedAll(); }, 10000)) << peer.notFired();
    EXPECT_EQ(services("efan").unlockedLevel(), 1);
    EXPECT_EQ(services("efan").seedsIssued(), 1);
    window->deleteLater();
}

// The key's consecutive frames keep the block size and separation time of
// the controller's flow control (checked by the controller on the frames'
// send stamps), for every kind of STmin. Over the fake Vector driver, which
// puts a frame on the bus before its send returns, so the stamps are the
// tool's own send times.
TEST_F(Login, TheKeyKeepsTheControllersFlowControl)
{
    auto cfg = bench::defaultConfig("efan");
    ASSERT_TRUE(cfg);
    cfg->timing.dm1Period = 0ms;
    ASSERT_TRUE(controllers.add(bench::makeController(*cfg)));
    std::string error;
    ASSERT_TRUE(controllers.start(vbus::busNameFromEnvironment(), &error)) << error;
    ASSERT_TRUE(connectThroughFake(TarvikClient(), CANClient::Adapter::Vector).ok());
    TarvikClient().start_rx();
    connected = true;
    bench::SimulatedController& efan = *controllers.find("efan");
    for (quint8 stMin : { 0x01, 0x05, 0x7F, 0xF1, 0xF5, 0xF9 }) {
        for (quint8 blockSize : { 0, 1 }) {
            const std::string label = "STmin 0x" + QByteArray::number(stMin, 16).toStdString() + " BS "
                + std::to_string(blockSize);
            bench::IsoTpTiming timing;
            timing.stMin = stMin;
            timing.blockSize = blockSize;
            efan.setIsoTpTiming(timing);
            const int seedsBefore = services("efan").seedsIssued();
            auto* window = login(BENCH_SECRET, 2);
            ASSERT_TRUE(waitForOutcome(window)) << label;
            EXPECT_EQ(window->statusLabel()->text(), QStringLiteral("Success!")) << label;
            EXPECT_EQ(services("efan").seedsIssued(), seedsBefore + 1) << label;
            EXPECT_EQ(services("efan").unlockedLevel(), 2) << label;
            EXPECT_EQ(efan.udsSeparationShortfalls(), 0) << label;
            window->deleteLater();
        }
    }
}

} // namespace
