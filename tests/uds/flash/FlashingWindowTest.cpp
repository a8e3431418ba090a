// The flashing window end to end: the flashing login in the programming
// session, the file choice, the download against the simulated bootloader
// over the main client on the bench's fake Vector driver, and what the
// window shows. Failures injected at each step stop the sequence there;
// a controller switched off mid-transfer ends with the watchdog's text.

#include "Bootloader.h"
#include "BusPeer.h"
#include "ControllerBench.h"
#include "ControllerFactory.h"
#include "HexFixtures.h"
#include "Log.h"
#include "MonotonicClock.h"
#include "TarvikControllerFlashing.h"
#include "TarvikUserAuthentication.h"
#include "WithoutUdsAddressesRouter.h"
#include "adapters/AdapterFactory.h"
#include "adapters/TarvikRP1210Client.h"
#include "adapters/TarvikVectorClient.h"
#include "bus/CANClient.h"
#include "bus/MessageRouter.h"
#include "connection/ConnectionHandler.h"
#include "core/Backend.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "core/UDSConfigSettings.h"
#include "dtc/DTCFunctions.h"
#include "uds/FlashingSequence.h"
#include "uds/SecurityAccessLogin.h"
#include "uds/SessionRunner.h"
#include "uds/UdsLink.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <optional>
#include <thread>

using namespace buspeer;
using namespace hexfixtures;
using namespace std::chrono_literals;
using Step = bench::Bootloader::Step;

namespace {

FakeDrivers* drivers = static_cast<FakeDrivers*>(::testing::AddGlobalTestEnvironment(new FakeDrivers));

// A TransferData reply this long after its response pending: a transfer of
// a few hundred requests then lasts minutes, so a test that closes the
// window at its third request closes it while it runs.
constexpr std::chrono::milliseconds kSlowTransferReply { 300 };

class FlashingWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Log::openFile(dir.filePath(QStringLiteral("flash.log"))));
        LoginTimings& t = LoginTimings::current();
        t = LoginTimings {};
        t.TEST_PRESENT_SLEEP = 100ms;
        t.PAUSE_BETWEEN_SA = 5ms;
        t.TP_BEFORE_SA_PASS = 30ms;
        FlashingTimings& f = FlashingTimings::current();
        f = FlashingTimings {};
        f.TIME_BETWEEN_GUI_UPDATE = 1ms;
        f.pauseAfterTransfer = 1ms;
        f.CHECK_TIMEOUT_FREQ = 50;
        GlobalVariables().clearUdsAddresses();
        // The program's end run by a test before stops the runners.
        backend().flashingRunner().resume();
        // The node names the window names its target by.
        loadDTCMonitorTables(QStringLiteral(TARVIK_DATA_DIR));
        TarvikControllerFlashing::setFileDialogs(
            [this](QWidget*, const QString&, const QString&, const QString&) { return chosenFile; },
            [this](QWidget*, const QString&, const QString&, const QString&) { return exportFile; });
    }

    void startBench(std::initializer_list<const char*> kinds = { "efan" }, bench::Bootloader::Config cfg = {},
        CANClient::Adapter adapter = CANClient::Adapter::Vector)
    {
        for (const char* kind : kinds) {
            auto c = bench::defaultConfig(kind);
            ASSERT_TRUE(c);
            c->timing.dm1Period = 0ms;
            auto controller = bench::makeController(*c);
            boots.push_back(bench::Bootloader::install(*controller, cfg));
            ASSERT_TRUE(controllers.add(std::move(controller)));
        }
        std::string why;
        ASSERT_TRUE(controllers.start(vbus::busNameFromEnvironment(), &why)) << why;
        CANClient& client = TarvikClient();
        if (adapter == CANClient::Adapter::RP1210) {
            uds_config().setLastDLL(QStringLiteral("TARVIKFAKE"));
            uds_config().setLastDevice(1);
            AdapterFactory::rp1210Of(client).readConfig();
            ASSERT_TRUE(connectThroughFake(client, adapter).ok());
        } else {
            client.change_client_variable(QStringLiteral("Vector"));
            AdapterFactory::vectorOf(client).update_variables(QStringLiteral("VN1630A Channel 1"), 2, 500000);
            ASSERT_TRUE(client.connect().ok());
        }
        client.start_rx();
        connected = true;
    }

    // True once the controller has handled every frame sent to it so far:
    // its answer to a Tester Present from another tester address comes
    // after them.
    bool controllerCaughtUp()
    {
        Peer peer;
        peer.send(0x18DA4EF1, QByteArray::fromHex("023E005555555555"));
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto f = peer.member->receive(100ms);
            if (f && (f->id & 0x1FFFFFFF) == 0x18DAF14E)
                return true;
        }
        return false;
    }

    // Once the replies the controllers hold back (those after a response
    // pending) have all gone out and reached the tool: a late reply of a
    // cut flashing then cannot meet the next one.
    bool lateRepliesArrived()
    {
        const bool sent = testsupport::waitUntil([&] {
            for (const auto& c : controllers.controllers())
                if (c->udsDiagnostics() && c->udsDiagnostics()->nextDue())
                    return false;
            return true;
        });
        return sent && frameSentNowArrived(TarvikClient());
    }

    // Once the controller has seen `requests` TransferData requests and the
    // window has heard that the transfer runs (the sequence reports from
    // its runner's thread, queued).
    bool inTransfer(int requests)
    {
        return testsupport::waitUntil(
            [&] {
                return boots[0]->transferRequests() >= requests && panel()->sequence()
                    && panel()->sequence()->timer().process() == QLatin1String("TransferData");
            },
            30000);
    }

    // Whether the controller saw a request of a step after TransferData.
    bool sawStepAfterTransfer() const
    {
        for (Step s : boots[0]->steps())
            if (s == Step::TransferExit || s == Step::Check || s == Step::Reset)
                return true;
        return false;
    }

    QByteArray logFile() const { return testsupport::readFile(dir.filePath(QStringLiteral("flash.log"))); }

    void TearDown() override
    {
        if (window)
            window->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        emit GlobalSignals().GUI.StopDIDAuthentication();
        if (connected) {
            TarvikClient().stop_rx();
            TarvikClient().disconnect();
        }
        controllers.stop();
        TarvikControllerFlashing::setFileDialogs({}, {});
        MonotonicClock::useSystem();
        Log::closeFile();
    }

    // Opens the window as the tile does and logs in as the technician would.
    void openAndLogIn()
    {
        window = new TarvikControllerFlashing;
        ASSERT_TRUE(window->loginWindow());
        EXPECT_FALSE(window->isVisible());
        TarvikUserAuthentication* login = window->loginWindow();
        EXPECT_EQ(login->session(), 2);
        login->levelBox()->setCurrentText(QStringLiteral("1"));
        login->keyField()->setText(QStringLiteral("TarvikBenchKey16"));
        login->goButton()->click();
        ASSERT_TRUE(testsupport::waitUntil([&] { return window->panel() != nullptr; }, 20000))
            << login->statusLabel()->text().toStdString();
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->windowTitle(), "Controller Flashing (Beta)");
    }

    ControllerFlashingWidget* panel() { return window->panel(); }

    // Picks a file through "Select...".
    void choose(const QString& path)
    {
        chosenFile = path;
        panel()->selectButton()->click();
    }

    bool ended(int ms = 60000)
    {
        return testsupport::waitUntil(
            [&] { return panel()->sequence() && !panel()->sequence()->running(); }, ms);
    }

    // The log box, once the lines logged so far have reached it.
    QString logText()
    {
        QCoreApplication::processEvents();
        return window->logBox()->box()->toPlainText();
    }
    QString logHtml()
    {
        QCoreApplication::processEvents();
        return window->logBox()->box()->toHtml();
    }

    QTemporaryDir dir;
    bench::ControllerBench controllers;
    std::vector<std::shared_ptr<bench::Bootloader>> boots;
    bool connected = false;
    QPointer<TarvikControllerFlashing> window;
    QString chosenFile;
    QString exportFile;
};

TEST_F(FlashingWindow, FlashesA256KiBImageByteForByte)
{
    startBench();
    const Layout l = layout(QStringLiteral("image_256k"));
    const QByteArray bin = pseudoRandom(l.size, 42);
    const QString hex = makeHex(dir, l, bin);
    ASSERT_NO_FATAL_FAILURE(openAndLogIn());
    EXPECT_EQ(panel()->nodeLabel()->text(), udsTargetName(0x4E));
    EXPECT_TRUE(panel()->nodeLabel()->text().startsWith("0x4E E-Fan Controller"));
    EXPECT_FALSE(panel()->startButton()->isEnabled());
    choose(hex);
    EXPECT_EQ(panel()->fileNameLabel()->text(), "image_256k.hex");
    EXPECT_EQ(panel()->crcLabel()->text(), "CRC-32: " + FlashImage::get_crc32_hash(hex).value());
    EXPECT_TRUE(panel()->modifiedLabel()->text().startsWith("Last Modified: "));
    EXPECT_EQ(panel()->stageState(1), ControllerFlashingWidget::State::Passed);
    ASSERT_TRUE(panel()->startButton()->isEnabled());

    testsupport::GuiSpy stepper(&AllSignal(), &FlashingSignalsClass::UpdateStepperStatus);
    testsupport::GuiSpy loop(&GlobalSignals(), &GlobalSignalsContainer::StartConnectionHandlerLoop);
    panel()->startButton()->click();
    EXPECT_FALSE(panel()->startButton()->isEnabled());
    EXPECT_FALSE(panel()->selectButton()->isEnabled());
    EXPECT_EQ(panel()->stageState(2), ControllerFlashingWidget::State::InProgress);

    // The screenshot while the data goes out.
    ASSERT_TRUE(testsupport::waitUntil([&] { return panel()->progressBar()->value() >= 40; }, 60000));
    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    EXPECT_TRUE(window->grab().save(folder + QStringLiteral("/flashing_window.png")));

    ASSERT_TRUE(ended(120000)) << logText().toStdString();
    EXPECT_EQ(panel()->sequence()->step(), FlashingSequence::Step::Succeeded) << logText().toStdString();

    // The controller holds the file's data, at its address.
    const auto image = boots[0]->programmed();
    ASSERT_EQ(image.size(), 1u);
    EXPECT_EQ(image[0].address, 0x08000000u);
    ASSERT_EQ(image[0].data.size(), std::size_t(bin.size()));
    EXPECT_TRUE(std::equal(image[0].data.begin(), image[0].data.end(), bin.begin(),
        [](uint8_t a, char b) { return a == uint8_t(b); }));
    EXPECT_TRUE(image[0].checked);
    EXPECT_EQ(image[0].crc, bench::Bootloader::crc32(image[0].data));
    EXPECT_EQ(
        boots[0]->programmingDate(), FlashingSequence::programmingDate(QDate::currentDate()).toStdString());

    // The steps in order: date, erase, announce, the requests, exit, check, reset.
    const auto steps = boots[0]->steps();
    ASSERT_GE(steps.size(), 6u);
    EXPECT_EQ(steps[0], Step::ProgrammingDate);
    EXPECT_EQ(steps[1], Step::Erase);
    EXPECT_EQ(steps[2], Step::RequestDownload);
    const int requests = (l.size + 4092) / 4093;
    EXPECT_EQ(boots[0]->transferRequests(), requests);
    EXPECT_EQ(steps[steps.size() - 3], Step::TransferExit);
    EXPECT_EQ(steps[steps.size() - 2], Step::Check);
    EXPECT_EQ(steps.back(), Step::Reset);

    // The stepper went through its stages in order, each step green.
    QList<int> stages;
    for (const QVariantList& c : stepper.calls)
        stages << c.at(0).toInt();
    EXPECT_EQ(stages, (QList<int> { 1, 2, 3, 4, 5, 6 }));
    for (const char* id : StepperSvg::STEP_IDS)
        EXPECT_EQ(panel()->stepper()->attribute(id, "fill"), "#80C342") << id;
    for (int s = 1; s <= 3; ++s)
        EXPECT_EQ(panel()->stageState(s), ControllerFlashingWidget::State::Passed) << s;
    EXPECT_EQ(panel()->blockCounter()->text(), "1 / 1");
    EXPECT_EQ(panel()->progressBar()->value(), 100);
    EXPECT_TRUE(
        panel()->resetLabel()->text().startsWith("Successfully reset ECU, you may close the window."));
    EXPECT_TRUE(panel()->closeButton()->isVisible());
    EXPECT_TRUE(logText().contains("Successfully reset ECU"));
    EXPECT_TRUE(logText().contains("Restart to connect to controller, you may close the window."));
    EXPECT_GE(loop.count(), 1);
    EXPECT_TRUE(window->grab().save(folder + QStringLiteral("/flashing_window_done.png")));

    // Close: the file picked is remembered, the window reports its close.
    testsupport::GuiSpy closes(&GlobalSignals().GUI, &GUISignalsContainer::CloseOneWindow);
    panel()->closeButton()->click();
    EXPECT_EQ(uds_config().getLastFlashingFile(), hex);
    ASSERT_GE(closes.count(), 1);
    EXPECT_EQ(closes.calls.last().at(0).toString(), "Controller Flashing");
}

// Each step refused by the controller stops the flashing there, with the
// step's text, and nothing of a later step is sent.
TEST_F(FlashingWindow, ARefusedStepStopsTheFlashingThere)
{
    struct Case {
        Step step;
        uint8_t nrc;
        int nth;
        const char* text;
    };
    const std::vector<Case> cases = {
        { Step::ProgrammingDate, 0x22, 1,
            "Error: negative response for programmingDateDataIdentifier: Conditions Not Correct" },
        { Step::Erase, 0x22, 2, "Error when trying to start routine: Conditions Not Correct" },
        { Step::RequestDownload, 0x70, 1,
            "Error - Request Download negative response: Upload/Download Not Accepted" },
        { Step::TransferData, 0x73, 2,
            "Error - Transfer Data negative response: Wrong Block Sequence Counter" },
        { Step::TransferExit, 0x72, 1, "Error in Request Transfer Exit: General Programming Failure" },
        { Step::Check, 0x72, 1, "Error when trying to start routine: General Programming Failure" },
        { Step::Reset, 0x22, 1, "Error: ECU Reset negative response: Conditions Not Correct" },
    };
    startBench();
    const Layout l = layout(QStringLiteral("two_regions"));
    const QString hex = makeHex(dir, l, pseudoRandom(l.size, 7));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        boots[0]->clearFaults();
        boots[0]->failAt(c.step, c.nrc, c.nth);
        ASSERT_NO_FATAL_FAILURE(openAndLogIn());
        choose(hex);
        panel()->startButton()->click();
        ASSERT_TRUE(ended()) << logText().toStdString();
        EXPECT_TRUE(logText().contains(QString::fromUtf8(c.text))) << logText().toStdString();
        EXPECT_TRUE(logHtml().contains("color:#ff0000")) << "the error line is red";
        EXPECT_TRUE(panel()->closeButton()->isVisible());
        EXPECT_NE(panel()->sequence()->step(), FlashingSequence::Step::Succeeded);
        // The refused request was the last one the controller saw.
        QCoreApplication::processEvents();
        const auto steps = boots[0]->steps();
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(steps.back(), c.step);
        const int failedStage = c.step == Step::Reset ? 3 : 2;
        EXPECT_EQ(panel()->stageState(failedStage), ControllerFlashingWidget::State::Failed);
        window->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Response pending (0x78) is waited out at every step; the request is not
// sent again and the flashing ends well.
TEST_F(FlashingWindow, ResponsePendingIsWaitedOutEverywhere)
{
    bench::Bootloader::Config cfg;
    cfg.pendingDelay = 30ms;
    cfg.maxBlockLength = 0x200;
    startBench({ "efan" }, cfg);
    for (Step s : { Step::ProgrammingDate, Step::Erase, Step::RequestDownload, Step::TransferData,
             Step::TransferExit, Step::Check, Step::Reset })
        boots[0]->pendingAt(s);
    const Layout l = layout(QStringLiteral("two_regions"));
    const QByteArray bin = pseudoRandom(l.size, 8);
    const QString hex = makeHex(dir, l, bin);
    ASSERT_NO_FATAL_FAILURE(openAndLogIn());
    choose(hex);
    panel()->startButton()->click();
    ASSERT_TRUE(ended()) << logText().toStdString();
    EXPECT_EQ(panel()->sequence()->step(), FlashingSequence::Step::Succeeded) << logText().toStdString();
    EXPECT_TRUE(logText().contains("Waiting for controller (Max. 4): 1"));
    const auto image = boots[0]->programmed();
    ASSERT_EQ(image.size(), 2u);
    EXPECT_EQ(image[1].address, 0x08020000u);
    EXPECT_TRUE(std::equal(image[1].data.begin(), image[1].data.end(), bin.begin() + 1024,
        [](uint8_t a, char b) { return a == uint8_t(b); }));
    // Each request once: two blocks of 1024 bytes in requests of 510 bytes at most.
    std::map<Step, int> count;
    for (Step s : boots[0]->steps())
        ++count[s];
    EXPECT_EQ(count[Step::ProgrammingDate], 1);
    EXPECT_EQ(count[Step::Erase], 2);
    EXPECT_EQ(count[Step::RequestDownload], 2);
    EXPECT_EQ(count[Step::TransferData], 6);
    EXPECT_EQ(count[Step::TransferExit], 2);
    EXPECT_EQ(count[Step::Check], 2);
    EXPECT_EQ(count[Step::Reset], 1);
    EXPECT_EQ(panel()->blockCounter()->text(), "2 / 2");
}

// A controller that falls silent mid-transfer, or loses a reply: the
// watchdog ends the flashing with its text; the window stays usable.
TEST_F(FlashingWindow, AControllerSwitchedOffMidTransferEndsWithTheWatchdogsText)
{
    bench::Bootloader::Config cfg;
    cfg.maxBlockLength = 0x102;
    startBench({ "efan" }, cfg);
    boots[0]->switchOffAt(5);
    const Layout l = layout(QStringLiteral("unaligned_start"));
    const QString hex = makeHex(dir, l, pseudoRandom(l.size, 9));
    ASSERT_NO_FATAL_FAILURE(openAndLogIn());
    choose(hex);
    panel()->startButton()->click();
    ASSERT_TRUE(testsupport::waitUntil([&] { return boots[0]->transferRequests() >= 5; }, 30000));
    EXPECT_EQ(boots[0]->received().at(0).address, 0x08004010u) << "the block's true address";
    ASSERT_TRUE(testsupport::waitUntil([&] { return panel()->progressBar()->value() > 0; }));
    // A minute passes without a frame taken.
    MonotonicClock::setManual(MonotonicClock::now() + 61);
    ASSERT_TRUE(ended(10000)) << logText().toStdString();
    EXPECT_EQ(panel()->sequence()->step(), FlashingSequence::Step::Stopped);
    EXPECT_TRUE(logText().contains(
        "Error - Timeout after 60 seconds: Flashing -> TransferData -> Transfer Data: 25%"))
        << logText().toStdString();
    EXPECT_EQ(panel()->stageState(2), ControllerFlashingWidget::State::Failed);
    EXPECT_EQ(panel()->resetLabel()->text(),
        "Flashing stopped. The Status Log says why.\nThe controller may now hold no complete program and "
        "must be flashed again before it is used.");
    EXPECT_TRUE(panel()->closeButton()->isVisible());
    EXPECT_TRUE(panel()->closeButton()->isEnabled());
    MonotonicClock::useSystem();

    // Nothing more is sent, and the log export works.
    const int sent = boots[0]->transferRequests();
    exportFile = dir.filePath(QStringLiteral("flash-log.txt"));
    window->logBox()->exportButton()->click();
    const QByteArray exported = testsupport::readFile(exportFile);
    EXPECT_TRUE(exported.contains("Error - Timeout after 60 seconds")) << exported.toStdString();
    EXPECT_TRUE(logText().contains("Successfully exported logs to file " + exportFile));
    EXPECT_EQ(boots[0]->transferRequests(), sent);

    testsupport::GuiSpy loop(&GlobalSignals(), &GlobalSignalsContainer::StartConnectionHandlerLoop);
    panel()->closeButton()->click();
    EXPECT_GE(loop.count(), 1);
    EXPECT_TRUE(GlobalVariables().userSecurityLevel().isEmpty());
}

// A full transmit queue delays the frame; it and the frames after it go out
// in order once the adapter takes them again.
TEST_F(FlashingWindow, AFullTransmitQueueDelaysTheFramesInOrder)
{
    FlashingTimings::current().txQueueLimit = 10s;
    bench::Bootloader::Config cfg;
    cfg.maxBlockLength = 0x102;
    startBench({ "efan" }, cfg);
    const Layout l = layout(QStringLiteral("unaligned_start"));
    const QByteArray bin = pseudoRandom(l.size, 12);
    const QString hex = makeHex(dir, l, bin);
    ASSERT_NO_FATAL_FAILURE(openAndLogIn());
    choose(hex);
    panel()->startButton()->click();
    ASSERT_TRUE(testsupport::waitUntil([&] { return boots[0]->transferRequests() >= 2; }, 30000));
    const QString vxl = QStringLiteral(TARVIK_FAKE_VXLAPI_LIB);
    const QByteArray warning = "WARNING (FlashingSequence.cpp:";
    ASSERT_EQ(fakedrivers::fakeControl(vxl, "fail_send=11"), 0); // XL_ERR_QUEUE_IS_FULL
    // Each refusal is logged at WARNING; wait for a few of them.
    const bool warned = testsupport::waitUntil([&] { return logFile().count(warning) >= 3; }, 10000);
    ASSERT_EQ(fakedrivers::fakeControl(vxl, "fail_send=0"), 0);
    ASSERT_TRUE(warned) << logFile().toStdString();
    EXPECT_TRUE(logFile().contains(") Warning: XL_ERR_QUEUE_IS_FULL, wait for 0.01"));
    // The log box folds the repeats into one line with their count.
    const QStringList boxLines = logText().split(QLatin1Char('\n'));
    const QStringList warnings
        = boxLines.filter(QStringLiteral("Warning: XL_ERR_QUEUE_IS_FULL, wait for 0.01"));
    ASSERT_EQ(warnings.size(), 1) << logText().toStdString();
    EXPECT_TRUE(warnings.first().contains(QRegularExpression(QStringLiteral(" \\(\\d+ times\\)$"))))
        << warnings.first().toStdString();
    ASSERT_TRUE(ended()) << logText().toStdString();
    EXPECT_EQ(panel()->sequence()->step(), FlashingSequence::Step::Succeeded) << logText().toStdString();
    const auto image = boots[0]->programmed();
    ASSERT_EQ(image.size(), 1u);
    EXPECT_TRUE(image[0].data.size() == std::size_t(bin.size())
        && std::equal(image[0].data.begin(), image[0].data.end(), bin.begin(),
            [](uint8_t a, char b) { return a == uint8_t(b); }));
}

TEST_F(FlashingWindow, ClosingDuringATransferSendsNothingMore)
{
    bench::Bootloader::Config cfg;
    cfg.maxBlockLength = 0x102;
    cfg.pendingDelay = kSlowTransferReply;
    startBench({ "efan" }, cfg);
    // Each request answered late: the close comes while the transfer runs,
    // however late this thread gets to it, and the reply still on its way
    // must release nothing more.
    boots[0]->pendingAt(Step::TransferData);
    const Layout l = layout(QStringLiteral("crosses_64k"));
    const QString hex = makeHex(dir, l, pseudoRandom(l.size, 11));
    ASSERT_NO_FATAL_FAILURE(openAndLogIn());
    choose(hex);
    panel()->startButton()->click();
    ASSERT_TRUE(inTransfer(3));
    testsupport::GuiSpy loop(&GlobalSignals(), &GlobalSignalsContainer::StartConnectionHandlerLoop);
    testsupport::GuiSpy closes(&GlobalSignals().GUI, &GUISignalsContainer::CloseOneWindow);
    window->close();
    const int atClose = boots[0]->transferRequests();
    EXPECT_GE(loop.count(), 1);
    ASSERT_GE(closes.count(), 1);
    EXPECT_EQ(closes.calls.last().at(0).toString(), "Controller Flashing");
    EXPECT_TRUE(GlobalVariables().userSecurityLevel().isEmpty());
    // Whatever was on its way is answered; nothing new follows: once the
    // flashing job has returned, no frame of it can go, and the controller
    // has handled those it sent.
    ASSERT_TRUE(testsupport::waitUntil([] { return backend().flashingRunner().idle(); }));
    ASSERT_TRUE(lateRepliesArrived());
    ASSERT_TRUE(controllerCaughtUp());
    EXPECT_LE(boots[0]->transferRequests(), atClose + 1);
    EXPECT_TRUE(boots[0]->programmed().empty());
}

// Escape, the title bar's close and the Close button: each closes the window
// through its close, which stops a running flashing there (nothing more
// reaches the controller), ends the login, starts the connection loop and
// reports the window closed.
TEST_F(FlashingWindow, ClosingByAnyMeansStopsTheFlashing)
{
    enum class How { Escape, TitleBar, CloseButton };
    bench::Bootloader::Config cfg;
    cfg.maxBlockLength = 0x102;
    cfg.pendingDelay = kSlowTransferReply;
    startBench({ "efan" }, cfg);
    const Layout l = layout(QStringLiteral("crosses_64k"));
    const QString hex = makeHex(dir, l, pseudoRandom(l.size, 11));
    for (How how : { How::Escape, How::TitleBar, How::CloseButton }) {
        SCOPED_TRACE(int(how));
        boots[0]->clearFaults();
        if (how == How::CloseButton)
            boots[0]->failAt(Step::TransferData, 0x72, 3); // the Close button shows at the stop
        else
            boots[0]->pendingAt(Step::TransferData); // the close comes while the transfer runs
        ASSERT_NO_FATAL_FAILURE(openAndLogIn());
        choose(hex);
        panel()->startButton()->click();
        ASSERT_TRUE(inTransfer(3));
        if (how == How::CloseButton) {
            ASSERT_TRUE(ended());
        }
        testsupport::GuiSpy loop(&GlobalSignals(), &GlobalSignalsContainer::StartConnectionHandlerLoop);
        testsupport::GuiSpy closes(&GlobalSignals().GUI, &GUISignalsContainer::CloseOneWindow);
        switch (how) {
        case How::Escape: {
            QWidget* focus = QApplication::focusWidget();
            QTest::keyClick(focus && window->isAncestorOf(focus) ? focus : window.data(), Qt::Key_Escape);
            break;
        }
        case How::TitleBar: {
            QCloseEvent close; // as the window system sends it
            QApplication::sendEvent(window->windowHandle(), &close);
            break;
        }
        case How::CloseButton:
            ASSERT_TRUE(panel()->closeButton()->isVisible());
            panel()->closeButton()->click();
            break;
        }
        const int atClose = boots[0]->transferRequests();
        ASSERT_TRUE(testsupport::waitUntil([&] { return window.isNull(); }, 10000)) << "the window is gone";
        EXPECT_GE(loop.count(), 1);
        ASSERT_GE(closes.count(), 1);
        EXPECT_EQ(closes.calls.last().at(0).toString(), "Controller Flashing");
        EXPECT_TRUE(GlobalVariables().userSecurityLevel().isEmpty());
        ASSERT_TRUE(lateRepliesArrived());
        ASSERT_TRUE(controllerCaughtUp());
        EXPECT_LE(boots[0]->transferRequests(), atClose + 1) << "at most the request on its way";
        EXPECT_FALSE(sawStepAfterTransfer());
        if (how != How::CloseButton) {
            EXPECT_TRUE(logFile().contains("cut off (the window was closed) at block 1 / 1 (TransferData, "))
                << logFile().toStdString();
        }
    }
}

// After a flash and the window's Close the connection loop, started again,
// lists the controllers again in the status text.
TEST_F(FlashingWindow, AfterAFlashAndItsCloseTheControllersAreListedAgain)
{
    startBench();
    ConnectionHandler& connection = ConnectionManager();
    connection.setPause(
        [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(std::min(s, 0.05))); });
    testsupport::GuiSpy texts(&GlobalSignals(), &GlobalSignalsContainer::StatusBarUpdate);
    auto listedSince = [&](int from) {
        for (int i = from; i < texts.count(); ++i)
            if (texts.at(i).at(0).toString().contains(QStringLiteral("   PN: ")))
                return true;
        return false;
    };
    auto lastText = [&] { return texts.count() ? texts.calls.last().at(0).toString().toStdString() : ""; };
    connection.start();
    connection.startConnect();
    ASSERT_TRUE(testsupport::waitUntil([&] { return listedSince(0); }, 30000)) << lastText();

    const Layout l = layout(QStringLiteral("small_no_extended_address"));
    const QString hex = makeHex(dir, l, pseudoRandom(l.size, 13));
    ASSERT_NO_FATAL_FAILURE(openAndLogIn());
    choose(hex);
    panel()->startButton()->click();
    ASSERT_TRUE(ended()) << logText().toStdString();
    ASSERT_EQ(panel()->sequence()->step(), FlashingSequence::Step::Succeeded) << logText().toStdString();
    const int atClose = texts.count();
    panel()->closeButton()->click();
    EXPECT_TRUE(testsupport::waitUntil([&] { return listedSince(atClose); }, 30000)) << lastText();
    connection.shutdown();
    connection.setPause({});
}

// The adapter pulled while the flashing waits for a reply: the receive
// failure ends the flashing at once with the adapter's text (the
// watchdog's clock stands still, so it cannot), and the window says
// plainly what that leaves in the controller.
TEST_F(FlashingWindow, APulledAdapterEndsTheFlashingAtOnceWithItsText)
{
    bench::Bootloader::Config cfg;
    cfg.maxBlockLength = 0x102;
    startBench({ "efan" }, cfg, CANClient::Adapter::RP1210);
    boots[0]->dropReplyAt(Step::TransferData, 3);
    const Layout l = layout(QStringLiteral("unaligned_start"));
    const QString hex = makeHex(dir, l, pseudoRandom(l.size, 14));
    ASSERT_NO_FATAL_FAILURE(openAndLogIn());
    choose(hex);
    panel()->startButton()->click();
    ASSERT_TRUE(inTransfer(3));
    ASSERT_TRUE(controllerCaughtUp());
    MonotonicClock::setManual(MonotonicClock::now());
    ASSERT_EQ(fakedrivers::fakeControl(drivers->rp1210Library, "pull"), 0);
    ASSERT_TRUE(ended(30000)) << logText().toStdString();
    fakedrivers::fakeControl(drivers->rp1210Library, "reset");
    EXPECT_EQ(panel()->sequence()->step(), FlashingSequence::Step::Stopped);
    EXPECT_TRUE(logText().contains(
        "Error when receiving replies: When calling RP1210.rx(): ERR_HARDWARE_NOT_RESPONDING"))
        << logText().toStdString();
    EXPECT_FALSE(logText().contains("Timeout after"));
    EXPECT_EQ(panel()->stageState(2), ControllerFlashingWidget::State::Failed);
    EXPECT_EQ(panel()->resetLabel()->text(),
        "Flashing stopped. The Status Log says why.\nThe controller may now hold no complete program and "
        "must be flashed again before it is used.");
    EXPECT_TRUE(panel()->closeButton()->isVisible());
    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    EXPECT_TRUE(window->grab().save(folder + QStringLiteral("/flashing_window_stopped.png")));
    MonotonicClock::useSystem();
}

// A stop before the first erase leaves the controller's program as it was:
// the window says only that the flashing stopped.
TEST_F(FlashingWindow, AStopBeforeTheEraseSaysOnlyThatItStopped)
{
    startBench();
    boots[0]->failAt(Step::ProgrammingDate, 0x22);
    const Layout l = layout(QStringLiteral("small_no_extended_address"));
    const QString hex = makeHex(dir, l, pseudoRandom(l.size, 15));
    ASSERT_NO_FATAL_FAILURE(openAndLogIn());
    choose(hex);
    panel()->startButton()->click();
    ASSERT_TRUE(ended()) << logText().toStdString();
    EXPECT_EQ(panel()->resetLabel()->text(), "Flashing stopped. The Status Log says why.");
}

// The program ends during a flashing (File > Exit, SIGTERM, SIGINT, a newer
// instance: each runs the shutdown that stops the threads): the log says
// that the download was cut off, the file chosen is stored as the last
// file, and nothing more reaches the controller.
TEST_F(FlashingWindow, TheProgramsEndDuringAFlashLogsTheCutAndKeepsTheFile)
{
    bench::Bootloader::Config cfg;
    cfg.maxBlockLength = 0x102;
    startBench({ "efan" }, cfg);
    uds_config().setLastFlashingFile(QString());
    const Layout l = layout(QStringLiteral("crosses_64k"));
    const QString hex = makeHex(dir, l, pseudoRandom(l.size, 16));
    ASSERT_NO_FATAL_FAILURE(openAndLogIn());
    choose(hex);
    panel()->startButton()->click();
    ASSERT_TRUE(inTransfer(3));
    // The threads come back afterwards, for the tests after this one.
    struct Restart {
        ~Restart() { backend().start(); }
    } restart;
    backend().stopThreads();
    EXPECT_FALSE(panel()->sequence()->running());
    const QByteArray log = logFile();
    EXPECT_TRUE(log.contains(" WARNING ")) << log.toStdString();
    EXPECT_TRUE(log.contains("Flashing of 0x4E cut off (the program ends) at block 1 / 1 (TransferData, "))
        << log.toStdString();
    EXPECT_TRUE(log.contains("the controller may now hold no complete program and must be flashed again."));
    uds_config().readFromFile();
    EXPECT_EQ(uds_config().getLastFlashingFile(), hex);
    ASSERT_TRUE(controllerCaughtUp());
    EXPECT_FALSE(sawStepAfterTransfer());
}

TEST_F(FlashingWindow, ABrokenFileIsRefusedBeforeAnythingIsSent)
{
    startBench();
    ASSERT_NO_FATAL_FAILURE(openAndLogIn());
    const QString bad = dir.filePath(QStringLiteral("bad.hex"));
    ASSERT_TRUE(writeFile(bad, ":020000040800F2\n:0400000001020304F0\n:00000001FF\n"));
    choose(bad);
    EXPECT_EQ(panel()->fileNameLabel()->text(), "bad.hex");
    EXPECT_TRUE(panel()->crcLabel()->text().startsWith("CRC-32: "));
    EXPECT_EQ(panel()->stageState(1), ControllerFlashingWidget::State::Failed);
    EXPECT_FALSE(panel()->startButton()->isEnabled());
    EXPECT_TRUE(panel()->closeButton()->isVisible());
    EXPECT_TRUE(logText().contains("Error: Line checksum failure on line 2. Expected: 0xf2, got: 0xf0"))
        << logText().toStdString();

    const QString gap = dir.filePath(QStringLiteral("gap.hex"));
    ASSERT_TRUE(writeFile(gap, ":020000040800F2\n:0400000001020304F2\n:0400080001020304EA\n:00000001FF\n"));
    choose(gap);
    EXPECT_TRUE(logText().contains("Error when parsing hex file: line 3: gap: the record at 0x08000008"))
        << logText().toStdString();

    // A good file afterwards hides Close and enables Start.
    const QString good = dir.filePath(QStringLiteral("good.hex"));
    ASSERT_TRUE(writeFile(good, ":020000040800F2\n:0400000001020304F2\n:00000001FF\n"));
    choose(good);
    EXPECT_FALSE(panel()->closeButton()->isVisible());
    EXPECT_EQ(panel()->stageState(1), ControllerFlashingWidget::State::Passed);
    EXPECT_TRUE(panel()->startButton()->isEnabled());
    EXPECT_TRUE(boots[0]->steps().empty());
}

TEST_F(FlashingWindow, NoKnownControllerLocksTheFileChoice)
{
    window = new TarvikControllerFlashing;
    window->setupUI();
    EXPECT_EQ(panel()->nodeLabel()->text(), "Cannot find node ID. Please try again.");
    EXPECT_EQ(panel()->stageState(1), ControllerFlashingWidget::State::Failed);
    EXPECT_TRUE(panel()->closeButton()->isVisible());
    EXPECT_FALSE(panel()->selectButton()->isEnabled());
    EXPECT_FALSE(panel()->startButton()->isEnabled());
    QCoreApplication::processEvents();
    EXPECT_TRUE(logText().contains("Error - Cannot find node ID. Please try again."))
        << logText().toStdString();
}

// With two controllers known the login fixes the one it started with, and
// the window flashes that one, named, whatever discovery finds later.
TEST_F(FlashingWindow, TwoKnownControllersTheSessionsTargetIsFlashed)
{
    startBench({ "efan", "ecp" });
    // Both known as targets. The connection loop is not running here: its
    // standing router, which makes any replier the only target, goes for
    // the test, so the targets stay as set.
    const WithoutUdsAddressesRouter setTargetsStay;
    ASSERT_EQ(setTargetsStay.taken(), 1);
    for (const auto& c : controllers.controllers())
        GlobalVariables().addUdsAddress(c->address());
    ASSERT_NO_FATAL_FAILURE(openAndLogIn());
    EXPECT_FALSE(panel()->nodeChoice()->isVisible());
    EXPECT_EQ(panel()->nodeLabel()->text(), udsTargetName(0x4E));
    EXPECT_EQ(AllSignal().SelectedAddr.load(), 0x4E);
    // Discovery now finds only the other controller.
    GlobalVariables().setUdsAddresses({ 0x9A });
    const Layout l = layout(QStringLiteral("small_no_extended_address"));
    const QString hex = makeHex(dir, l, pseudoRandom(l.size, 10));
    choose(hex);
    panel()->startButton()->click();
    ASSERT_TRUE(ended()) << logText().toStdString();
    EXPECT_EQ(panel()->sequence()->step(), FlashingSequence::Step::Succeeded) << logText().toStdString();
    for (std::size_t i = 0; i < boots.size(); ++i) {
        const bool isTarget = controllers.controllers()[i]->address() == 0x4E;
        EXPECT_EQ(boots[i]->programmed().size(), isTarget ? 1u : 0u) << i;
        EXPECT_EQ(boots[i]->steps().empty(), !isTarget) << i;
    }
}

} // namespace

namespace {

// Without a replacement the file dialogs open window-modal and return at
// once; the choice arrives when the dialog is answered.
TEST(FlashingFileDialogs, OpenWithoutWaitingAndAnswerOnAccept)
{
    TarvikControllerFlashing::setFileDialogs({}, {});
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString hex = dir.filePath(QStringLiteral("image.hex"));
    {
        QFile f(hex);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_GT(f.write(":00000001FF\n"), 0);
    }
    for (const bool save : { false, true }) {
        SCOPED_TRACE(save ? "save" : "open");
        QWidget parent;
        parent.show();
        std::optional<QString> chosen;
        const auto answer = [&](const QString& path) { chosen = path; };
        if (save)
            TarvikControllerFlashing::saveFileDialog(&parent, QStringLiteral("Save File"), dir.path(),
                QStringLiteral("Text Files (*.txt)"), answer);
        else
            TarvikControllerFlashing::openFileDialog(&parent, QStringLiteral("Select a hex file"), dir.path(),
                QStringLiteral("HEX Files (*.hex)"), answer);
        EXPECT_FALSE(chosen.has_value()); // returned before any answer
        auto* dialog = parent.findChild<QFileDialog*>();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
        const QString path = save ? dir.filePath(QStringLiteral("log.txt")) : hex;
        dialog->selectFile(path);
        static_cast<QDialog*>(dialog)->accept(); // public there, protected in QFileDialog
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(QFileInfo(*chosen).fileName(), QFileInfo(path).fileName());
    }
}

} // namespace
