// The calibratable-parameters window against a simulated controller's
// parameters over the bench's fake Vector driver: the initial read shows
// the controller's values (its unsupported DID dropped), writes need the
// login and are read back, refused and unfit writes, Restore All, Write All
// from a file saved and opened again (checked by Python's configparser),
// refused files, the ECU reset round trip and its dialog closed while it
// waits, the master list without an adapter, the initial read measured, and
// a screenshot.

#include "BusPeer.h"
#include "CalibratableParamsWindow.h"
#include "ControllerBench.h"
#include "ControllerFactory.h"
#include "Log.h"
#include "ParameterBank.h"
#include "SimulatedController.h"
#include "UdsDiagnosticServices.h"
#include "adapters/AdapterFactory.h"
#include "adapters/TarvikVectorClient.h"
#include "bus/CANClient.h"
#include "connection/ConnectionHandler.h"
#include "core/Backend.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "dtc/DTCFunctions.h"
#include "shell/MessageButton.h"
#include "shell/MessageLineEdit.h"
#include "uds/ParameterSession.h"
#include "uds/SecurityAccessLogin.h"
#include "uds/SessionRunner.h"
#include "uds/UdsFrames.h"
#include "uds/UdsLink.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

using namespace buspeer;
using namespace std::chrono_literals;

namespace {

FakeDrivers* drivers = static_cast<FakeDrivers*>(::testing::AddGlobalTestEnvironment(new FakeDrivers));

const QString MASTER = QStringLiteral(TARVIK_DATA_DIR "/DID_master_list.toml");

bench::Bytes be(int64_t v, int n)
{
    bench::Bytes b(std::size_t(n), 0);
    for (int i = 0; i < n; ++i)
        b[std::size_t(n - 1 - i)] = uint8_t(uint64_t(v) >> (8 * i));
    return b;
}

class ParameterWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir.setAutoRemove(qEnvironmentVariableIsEmpty("KEEP_TEST_LOG"));
        if (!qEnvironmentVariableIsEmpty("KEEP_TEST_LOG"))
            std::printf("log in %s\n", qPrintable(dir.path()));
        ASSERT_TRUE(Log::openFile(dir.filePath(QStringLiteral("params.log"))));
        GlobalVariables().clearUdsAddresses();
        // The node names the windows name their targets by.
        loadDTCMonitorTables(QStringLiteral(TARVIK_DATA_DIR));
        // The login's signal object lives on the GUI thread, as the start-up builds it.
        AnthSignals();
        CalibratableParamsWindow::Timing& t = CalibratableParamsWindow::Timing::current();
        t = CalibratableParamsWindow::Timing {};
        t.progressStep = 1ms;
        for (const char* kind : kinds()) {
            auto cfg = bench::defaultConfig(kind);
            ASSERT_TRUE(cfg);
            cfg->timing.dm1Period = 0ms;
            auto c = bench::makeController(*cfg);
            all.push_back(c.get());
            banks.push_back(bench::ParameterBank::install(*c));
            banks.back()->setRestartPause(100ms);
            ASSERT_TRUE(controllers.add(std::move(c)));
        }
        controller = all.front();
        bank = banks.front();
        std::string why;
        ASSERT_TRUE(controllers.start(vbus::busNameFromEnvironment(), &why)) << why;

        client.change_client_variable(QStringLiteral("Vector"));
        AdapterFactory::vectorOf(client).update_variables(QStringLiteral("VN1630A Channel 1"), 2, 500000);
        ASSERT_TRUE(client.connect().ok());
        client.start_rx();
    }
    void TearDown() override
    {
        emit GlobalSignals().GUI.StopDIDAuthentication();
        if (window)
            window->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        client.stop_rx();
        client.disconnect();
        controllers.stop();
        Log::closeFile();
    }

    CalibratableParamsWindow* open(CANClient* c = nullptr)
    {
        window = new CalibratableParamsWindow(c ? c : &client, std::vector<quint8> { 0x4E }, MASTER);
        window->question = [this](const QString& title, const QString&, std::function<void(bool)> reply) {
            questions << title;
            reply(answer == QMessageBox::Yes);
        };
        window->warn = [this](const QString&, const QString& text) { warnings << text; };
        return window;
    }
    bool loaded()
    {
        return testsupport::waitUntil([&] { return !window->loading(); }, 20000);
    }
    bool idle()
    {
        return testsupport::waitUntil([&] { return window->idle(); }, 20000);
    }
    DIDParameter* line(int did) { return window->line(did); }
    double shown(int did) { return qobject_cast<DIDParameterNumber*>(line(did))->field()->value(); }
    void login()
    {
        LoginTimings& t = LoginTimings::current();
        t = LoginTimings {};
        t.TEST_PRESENT_SLEEP = 100ms;
        t.PAUSE_BETWEEN_SA = 5ms;
        t.TP_BEFORE_SA_PASS = 30ms;
        startSecurityAccessLogin(QStringLiteral("TarvikBenchKey16"), 1, 3, UdsLink(client));
        ASSERT_TRUE(
            testsupport::waitUntil([&] { return controller->udsDiagnostics()->unlockedLevel() == 1; }, 15000))
            << "tester presents " << controller->udsDiagnostics()->testerPresents() << " session "
            << int(controller->udsDiagnostics()->session()) << " seeds "
            << controller->udsDiagnostics()->seedsIssued();
    }

    // The controllers on the bench; the first is `controller`.
    virtual std::vector<const char*> kinds() const { return { "efan" }; }

    QTemporaryDir dir;
    bench::ControllerBench controllers;
    std::vector<bench::SimulatedController*> all;
    std::vector<std::shared_ptr<bench::ParameterBank>> banks;
    bench::SimulatedController* controller = nullptr;
    std::shared_ptr<bench::ParameterBank> bank;
    CANClient client;
    QPointer<CalibratableParamsWindow> window;
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    QStringList questions;
    QStringList warnings;
};

TEST_F(ParameterWindowTest, OpensWithTheControllersValuesAndWithoutItsUnsupportedDid)
{
    open();
    EXPECT_EQ(window->windowTitle(), "Tarvik Calibratable Parameters");
    EXPECT_TRUE(window->loading());
    ASSERT_TRUE(loaded());
    const DIDTable master = parseDIDParameterData(MASTER);
    EXPECT_EQ(window->lines().size(), master.size() - 1);
    EXPECT_EQ(line(0x2103), nullptr); // refused as out of range: dropped
    EXPECT_TRUE(window->statusRow->messageField->text().isEmpty());

    EXPECT_EQ(qobject_cast<DIDParameterDM19*>(line(0x2000))->field()->text(), "TVK-EF-2024-B07");
    EXPECT_DOUBLE_EQ(shown(0x2200), 97.5); // 1375 x 0.1 - 40
    EXPECT_DOUBLE_EQ(shown(0x2202), 65.0); // one byte, offset -40
    EXPECT_DOUBLE_EQ(shown(0x2203), 2850.0); // no scaling
    EXPECT_DOUBLE_EQ(shown(0x2204), 300.0); // factor 0.5, offset 0
    EXPECT_DOUBLE_EQ(shown(0x2206), 5400.0); // four bytes
    EXPECT_DOUBLE_EQ(shown(0x2207), 45.0); // three bytes, factor 0.1
    EXPECT_DOUBLE_EQ(shown(0x2302), 5.0); // factor 0.5, offset -100
    EXPECT_EQ(qobject_cast<DIDParameterBoolean*>(line(0x2100))->field()->toggle->isChecked(), true);
    EXPECT_EQ(qobject_cast<DIDParameterBoolean*>(line(0x2101))->field()->toggle->isChecked(), false);
    EXPECT_EQ(line(0x2200)->getUnit(), "\u00B0C");
    for (DIDParameter* l : window->lines()) {
        EXPECT_TRUE(l->mark().isEmpty()) << l->getId(); // every value came from the controller
        EXPECT_FALSE(l->writeButton()->isEnabled());
    }
    EXPECT_FALSE(line(0x2000)->restoreButton()->isEnabled());
    // ECU Reset becomes usable once the lines are built.
    EXPECT_TRUE(window->menuBar->ecuResetAction->isEnabled());
}

TEST_F(ParameterWindowTest, WritesNeedTheLoginAndASecondReadReadsThemBack)
{
    open();
    ASSERT_TRUE(loaded());
    auto* fanOn = qobject_cast<DIDParameterNumber*>(line(0x2200));
    fanOn->field()->setValue(90.0);
    ASSERT_TRUE(fanOn->writeButton()->isEnabled());

    // Without the login the controller refuses and keeps its value.
    fanOn->writeButton()->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(fanOn->mark(), SECURITY_ACCESS_DENIED);
    EXPECT_EQ(fanOn->errorMsg(), "Security Access Denied");
    EXPECT_EQ(*bank->value(0x2200), be(1375, 2));
    EXPECT_TRUE(fanOn->writeButton()->isEnabled()); // still differs from the controller

    login();
    fanOn->writeButton()->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(fanOn->mark(), CHECK_MARK);
    EXPECT_EQ(fanOn->errorMsg(), "NO ERRORS");
    EXPECT_EQ(*bank->value(0x2200), be(1300, 2));
    EXPECT_FALSE(fanOn->writeButton()->isEnabled());

    // The text DID: three frames paced by the controller's flow control.
    auto* text = qobject_cast<DIDParameterDM19*>(line(0x2000));
    text->field()->setText(QStringLiteral("CAL-\u00C9T\u00C9-7"));
    emit text->field()->textEdited(text->field()->text());
    text->writeButton()->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(text->mark(), CHECK_MARK) << text->errorMsg().toStdString();
    const QByteArray utf8 = QStringLiteral("CAL-\u00C9T\u00C9-7").toUtf8();
    bench::Bytes expected(utf8.begin(), utf8.end());
    expected.resize(16, 0);
    EXPECT_EQ(*bank->value(0x2000), expected);

    // A second read, by a fresh window, shows what was written.
    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    open();
    ASSERT_TRUE(loaded());
    EXPECT_DOUBLE_EQ(shown(0x2200), 90.0);
    EXPECT_EQ(qobject_cast<DIDParameterDM19*>(line(0x2000))->field()->text(),
        QStringLiteral("CAL-\u00C9T\u00C9-7"));
    // And the line's own Read.
    bank->setValue(0x2200, be(1400, 2));
    line(0x2200)->readButton()->click();
    ASSERT_TRUE(idle());
    EXPECT_DOUBLE_EQ(shown(0x2200), 100.0);
    EXPECT_EQ(line(0x2200)->mark(), CHECK_MARK);
}

// The text write's consecutive frames keep the block size and separation
// time of the controller's flow control (checked by the controller on the
// frames' send stamps), for every kind of STmin.
TEST_F(ParameterWindowTest, TheTextWriteKeepsTheControllersFlowControl)
{
    login();
    ParameterSession session(client);
    for (quint8 stMin : { 0x01, 0x05, 0x7F, 0xF1, 0xF9 }) {
        for (quint8 blockSize : { 0, 1 }) {
            const std::string label = "STmin 0x" + QByteArray::number(stMin, 16).toStdString() + " BS "
                + std::to_string(blockSize);
            bench::IsoTpTiming timing;
            timing.stMin = stMin;
            timing.blockSize = blockSize;
            controller->setIsoTpTiming(timing);
            const QByteArray text = QByteArray("STmin-") + QByteArray::number(stMin, 16) + "-BS"
                + QByteArray::number(blockSize) + QByteArray(16, '\0');
            const auto out = session.write({ DM19, 0x2000, 16 }, text.left(16), { 0x4E }, 10s);
            EXPECT_EQ(out.kind, ParameterSession::Outcome::Kind::Positive)
                << label << ": " << out.text().toStdString();
            EXPECT_EQ(*bank->value(0x2000), bench::Bytes(text.begin(), text.begin() + 16)) << label;
            EXPECT_EQ(controller->udsSeparationShortfalls(), 0) << label;
        }
    }
}

TEST_F(ParameterWindowTest, RefusedAndUnfitWritesLeaveTheControllersValue)
{
    bank->setRequiredLevel(0);
    open();
    ASSERT_TRUE(loaded());
    const int before = bank->writes();

    // The controller's own range: 160 degC is refused, the line stays.
    auto* fanOn = qobject_cast<DIDParameterNumber*>(line(0x2200));
    fanOn->field()->setValue(160.0);
    fanOn->writeButton()->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(fanOn->mark(), X_MARK);
    EXPECT_EQ(fanOn->errorMsg(), "Request Out Of Range");
    EXPECT_EQ(line(0x2200), fanOn);
    EXPECT_EQ(*bank->value(0x2200), be(1375, 2));

    // Values the DID's bytes cannot hold are refused here: nothing is sent.
    auto* chargeAir = qobject_cast<DIDParameterNumber*>(line(0x2202));
    chargeAir->field()->setValue(100.0); // raw 140 in one byte
    chargeAir->writeButton()->click();
    EXPECT_EQ(chargeAir->mark(), X_MARK);
    EXPECT_EQ(chargeAir->errorMsg(), "Value out of range");
    auto* text = qobject_cast<DIDParameterDM19*>(line(0x2000));
    text->field()->setText(QStringLiteral("A-TEXT-OF-17-BYTE"));
    emit text->field()->textEdited(text->field()->text());
    text->writeButton()->click();
    EXPECT_EQ(text->errorMsg(), "Text longer than 16 bytes");
    ASSERT_TRUE(idle());
    EXPECT_EQ(bank->writes(), before);
    EXPECT_EQ(*bank->value(0x2202), be(105, 1));

    // A lost reply ends in TIME OUT.
    bank->setReadFault(0x2203, bench::ParameterBank::Fault::Lost);
    line(0x2203)->readButton()->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(line(0x2203)->errorMsg(), "TIME OUT");
    // A read refused as out of range removes the line and says so.
    bank->setReadFault(0x2204, bench::ParameterBank::Fault::Negative, 0x31);
    line(0x2204)->readButton()->click();
    ASSERT_TRUE(testsupport::waitUntil([&] { return line(0x2204) == nullptr; }));
    EXPECT_EQ(window->statusRow->messageField->text(), "Fan Ramp Rate: Request Out Of Range");
}

TEST_F(ParameterWindowTest, RestoreAllRestoresEveryLineButTheFirst)
{
    bank->setRequiredLevel(0);
    bank->setValue(0x2000, bench::Bytes(16, 'Z'));
    bank->setValue(0x2200, be(1000, 2));
    bank->setValue(0x2303, be(7, 4));
    open();
    ASSERT_TRUE(loaded());
    EXPECT_DOUBLE_EQ(shown(0x2200), 60.0);
    answer = QMessageBox::No;
    window->bottomRow->restoreAllButton->click();
    EXPECT_EQ(questions, QStringList { "Do you want to Restore All?" });
    EXPECT_TRUE(window->bottomRow->restoreAllButton->isEnabled());
    answer = QMessageBox::Yes;
    window->bottomRow->restoreAllButton->click();
    EXPECT_EQ(window->bottomRow->restoreAllButton->text(), "Restoring...");
    EXPECT_FALSE(window->bottomRow->readAllBox->isEnabled());
    ASSERT_TRUE(idle());
    EXPECT_EQ(window->bottomRow->restoreAllButton->text(), "Restore All");
    EXPECT_TRUE(window->bottomRow->readAllBox->isEnabled());
    // The controller's defaults, read back.
    EXPECT_EQ(*bank->value(0x2200), be(1375, 2));
    EXPECT_DOUBLE_EQ(shown(0x2200), 97.5);
    EXPECT_DOUBLE_EQ(shown(0x2303), 20240517.0);
    EXPECT_EQ(line(0x2200)->mark(), CHECK_MARK);
    // The first line is left alone.
    EXPECT_EQ(*bank->value(0x2000), bench::Bytes(16, 'Z'));
    EXPECT_TRUE(line(0x2000)->mark().isEmpty());
}

TEST_F(ParameterWindowTest, ReadAllRepeatsUntilUnchecked)
{
    open();
    ASSERT_TRUE(loaded());
    window->bottomRow->periodField->setValue(0.01);
    window->bottomRow->readAllBox->setChecked(true);
    EXPECT_FALSE(window->bottomRow->restoreAllButton->isEnabled());
    ASSERT_TRUE(testsupport::waitUntil([&] { return window->readAllPasses() >= 1; }, 20000));
    bank->setValue(0x2201, be(1300, 2));
    const int passes = window->readAllPasses();
    ASSERT_TRUE(testsupport::waitUntil([&] { return window->readAllPasses() >= passes + 2; }, 20000));
    EXPECT_DOUBLE_EQ(shown(0x2201), 90.0);
    // An edit leaves a checked Read All running; unchecking ends it.
    emit DIDSignals().StopSendingMsg();
    EXPECT_TRUE(window->readAllRunning());
    // A period longer than the timer's milliseconds hold: once the next
    // pass ends, the one after waits for it.
    window->bottomRow->periodField->setValue(1e12);
    const int before = window->readAllPasses();
    ASSERT_TRUE(testsupport::waitUntil([&] { return window->readAllPasses() > before; }, 20000));
    ASSERT_TRUE(window->readAllPassPending());
    // Unchecked while the next pass waits: nothing stays scheduled.
    window->bottomRow->readAllBox->setChecked(false);
    EXPECT_FALSE(window->readAllRunning());
    EXPECT_FALSE(window->readAllPassPending());
    // Checked again, a pass starts at once; unchecked while it runs, it
    // ends and none follows.
    const int last = window->readAllPasses();
    window->bottomRow->readAllBox->setChecked(true);
    ASSERT_TRUE(window->readAllPassPending());
    window->bottomRow->readAllBox->setChecked(false);
    ASSERT_TRUE(idle());
    EXPECT_EQ(window->readAllPasses(), last + 1);
    EXPECT_FALSE(window->readAllPassPending());
}

TEST_F(ParameterWindowTest, SavedFileReadsBackAndWriteAllWritesIt)
{
    bank->setRequiredLevel(0);
    open();
    ASSERT_TRUE(loaded());
    const QString path = dir.filePath(QStringLiteral("set.ini"));
    window->chooseFile = [&](const QString& caption, const QString&, bool open,
                             std::function<void(const QString&)> chosen) {
        EXPECT_EQ(caption, open ? "Open Message Configuration File" : "Save Message Configuration File");
        chosen(path);
    };
    qobject_cast<DIDParameterNumber*>(line(0x2200))->field()->setValue(91.3);
    qobject_cast<DIDParameterDM19*>(line(0x2000))->field()->setText(QStringLiteral("12345"));
    emit qobject_cast<DIDParameterDM19*>(line(0x2000))->field()->textEdited(QStringLiteral("12345"));
    window->menuBar->saveAction->trigger(); // no file yet: Save as
    EXPECT_EQ(window->filePath(), path);
    EXPECT_FALSE(window->wasChanged());

    // An independent reader.
    const char* script = R"(
import configparser, sys
c = configparser.ConfigParser(interpolation=None)
c.read(sys.argv[1], encoding='utf-8')
print(len(c.sections()), ",".join(c.sections()[:3]))
print(",".join(c['0'].keys()))
for s in c.sections():
    if c[s]['did_id'] in ('8192', '8704', '8448', '8962'):
        print(c[s]['did_id'], c[s]['value'], c[s]['unit'], c[s]['did_size'], c[s]['factor'], c[s]['offset'], c[s]['did_type'])
)";
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"), { QStringLiteral("-c"), QString::fromUtf8(script), path });
    ASSERT_TRUE(py.waitForFinished(20000));
    const QStringList out = QString::fromUtf8(py.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(out.size(), 6) << py.readAllStandardError().toStdString();
    EXPECT_EQ(out[0], QString::number(window->lines().size()) + " 0,1,2");
    EXPECT_EQ(out[1], "label,value,unit,did_id,did_size,factor,offset,did_type");
    EXPECT_EQ(out[2], "8192 12345 None 16 None None 3");
    EXPECT_EQ(out[3], "8448 2 None 1 None None 2");
    EXPECT_EQ(out[4], QStringLiteral("8704 91.3 \u00B0C 2 0.1 -40.0 1"));
    EXPECT_EQ(out[5], "8962 5.0 % 2 0.5 -100.0 1");

    // Another run: other values in the controller, then the file and Write All.
    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    bank->setValue(0x2200, be(1000, 2));
    open();
    ASSERT_TRUE(loaded());
    window->chooseFile = [&](const QString&, const QString&, bool,
                             std::function<void(const QString&)> chosen) { chosen(path); };
    window->menuBar->openAction->trigger();
    EXPECT_EQ(questions.last(), "Use Config File's data?");
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join("; ").toStdString();
    ASSERT_TRUE(idle());
    EXPECT_EQ(*bank->value(0x2200), be(1313, 2)); // 91.3 degC
    bench::Bytes text { '1', '2', '3', '4', '5' };
    text.resize(16, 0);
    EXPECT_EQ(*bank->value(0x2000), text); // the text stayed text
    EXPECT_EQ(qobject_cast<DIDParameterDM19*>(line(0x2000))->field()->text(), "12345");
    for (DIDParameter* l : window->lines())
        EXPECT_EQ(l->mark(), CHECK_MARK) << l->getId() << " " << l->errorMsg().toStdString();
    EXPECT_FALSE(window->notice());
}

TEST_F(ParameterWindowTest, FilesWithUnknownDidsWrongSizesOrBadValuesAreRefused)
{
    bank->setRequiredLevel(0);
    open();
    ASSERT_TRUE(loaded());
    const std::size_t lines = window->lines().size();
    const int writes = bank->writes();
    const struct {
        const char* file;
        const char* reason;
    } cases[] = {
        { "[0]\nlabel = Programming Date\nvalue = 5\nunit = None\ndid_id = 61849\ndid_size = 4\nfactor = "
          "None\n"
          "offset = None\ndid_type = 1\n",
            "DID 61849 (0xF199) is not in the master list" },
        { "[0]\nlabel = Fan\nvalue = 25\nunit = C\ndid_id = 8704\ndid_size = 8\nfactor = 0.1\noffset = -40\n"
          "did_type = 1\n",
            "did_size \"8\" is not the size of DID 8704 (2 bytes)" },
        { "[0]\nlabel = Fan\nvalue = warm\nunit = C\ndid_id = 8704\ndid_size = 2\nfactor = 0.1\noffset = "
          "-40\n"
          "did_type = 1\n",
            "value \"warm\" is not a number" },
    };
    int n = 0;
    for (const auto& c : cases) {
        const QString path = dir.filePath(QStringLiteral("bad%1.ini").arg(n++));
        testsupport::writeFile(path, c.file);
        warnings.clear();
        window->openFile(path);
        ASSERT_EQ(warnings.size(), 1);
        EXPECT_TRUE(warnings[0].endsWith(QString(c.reason))) << warnings[0].toStdString();
        EXPECT_TRUE(window->statusRow->messageField->text().contains(QString(c.reason)));
        EXPECT_EQ(window->lines().size(), lines);
        EXPECT_TRUE(window->filePath().isEmpty());
    }
    EXPECT_TRUE(questions.isEmpty()); // no Write All question
    ASSERT_TRUE(idle());
    EXPECT_EQ(bank->writes(), writes);
}

TEST_F(ParameterWindowTest, EcuResetRoundTrip)
{
    open();
    ASSERT_TRUE(loaded());
    // Not logged in: the controller refuses; the window stays.
    window->menuBar->ecuResetAction->trigger();
    ASSERT_TRUE(window->resetDialog());
    ASSERT_TRUE(testsupport::waitUntil([&] { return !window->resetDialog()->status().isEmpty(); }));
    EXPECT_EQ(window->resetDialog()->status(), "Negative response.\nSecurity Access Denied");
    window->resetDialog()->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window);

    login();
    bank->setValue(0x2201, be(1250, 2)); // a value of this run, kept over the reset
    testsupport::GuiSpy closed(&GlobalSignals().GUI, &GUISignalsContainer::CloseOneWindow);
    testsupport::GuiSpy logout(&GlobalSignals().GUI, &GUISignalsContainer::DisableLogoutMenuAction);
    testsupport::GuiSpy menus(&GlobalSignals().GUI, &GUISignalsContainer::DisableDIDMenuAction);
    window->menuBar->ecuResetAction->trigger();
    QPointer<ResetECUDialog> dialog = window->resetDialog();
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !window; }, 10000));
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->status(), "Successfully reset ECU. Please re-login.");
    EXPECT_EQ(bank->resets(), 1);
    ASSERT_EQ(closed.count(), 1);
    EXPECT_EQ(closed.at(0).at(0).toString(), "Calibratable Parameters");
    ASSERT_GE(logout.count(), 1);
    EXPECT_TRUE(logout.calls.last().at(0).toBool());
    ASSERT_GE(menus.count(), 1);
    EXPECT_EQ(menus.calls.last().at(0).toString(), "all");
    // The controller is back after its pause, logged out, with its values.
    // Its restart is posted behind the reply, so the window may close before
    // the controller falls silent: wait for the restart's result, not the
    // silence's end.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return controller->fault() != bench::Fault::Silent
            && controller->udsDiagnostics()->unlockedLevel() == 0;
    }));
    delete dialog.data();
    open();
    ASSERT_TRUE(loaded());
    EXPECT_DOUBLE_EQ(shown(0x2201), 85.0);
    EXPECT_DOUBLE_EQ(shown(0x2200), 97.5);
}

// Closed while its reset waits for the controller's reply, the dialog's job
// ends at once (the parameters' runner has nothing of it when the close
// returns); the reply that comes then reaches no one: the window stays.
TEST_F(ParameterWindowTest, AResetDialogClosedWhileItWaitsEndsItsJobAtOnce)
{
    open();
    ASSERT_TRUE(loaded());
    controller->udsDiagnostics()->setReplyLost(bench::kSidEcuReset, true);
    Peer peer;
    window->menuBar->ecuResetAction->trigger();
    QPointer<ResetECUDialog> dialog = window->resetDialog();
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(peer.framesUntil(0x18DA4EFA, ResetECUDialog::getECUResetMsg()));
    SessionRunner& runner = backend().ecuResetRunner();
    const void* job = dialog.data();
    EXPECT_FALSE(runner.idle(job));
    dialog->close();
    EXPECT_TRUE(runner.idle(job));
    EXPECT_TRUE(dialog->status().isEmpty());

    peer.send(0x18DAFA4E, QByteArray::fromHex("025102AAAAAAAAAA"));
    ASSERT_TRUE(frameSentNowArrived(client));
    EXPECT_TRUE(window);
    EXPECT_EQ(bank->resets(), 0);
}

TEST_F(ParameterWindowTest, WithoutAnAdapterTheMasterListsValuesShow)
{
    CANClient idleClient; // never connected
    open(&idleClient);
    EXPECT_FALSE(window->loading());
    const DIDTable master = parseDIDParameterData(MASTER);
    ASSERT_EQ(window->lines().size(), master.size());
    EXPECT_DOUBLE_EQ(shown(0x2200), 95.0);
    EXPECT_EQ(qobject_cast<DIDParameterDM19*>(line(0x2000))->field()->text(), "TVK-CAL-0000");
    EXPECT_FALSE(window->menuBar->ecuResetAction->isEnabled());
    EXPECT_EQ(bank->reads(), 0);
    window->close();
}

// Read at once, and from a slow controller whose every reply comes after
// the try it answers, while the tool asks again: the tool takes the late
// reply to its DID in a later try, and every DID is read.
TEST_F(ParameterWindowTest, InitialReadOfTheWholeMasterListMeasured)
{
    const DIDTable master = parseDIDParameterData(MASTER);
    for (const bool late : { false, true }) {
        controller->udsDiagnostics()->setReplyHeldForRetry(0x22, late);
        InitialMessageProcessor reader(client, master, { 0x4E });
        const auto start = std::chrono::steady_clock::now();
        const InitialMessageProcessor::Result r = reader.processReceivedData();
        const double seconds
            = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const char* replies = late ? "replies one try late" : "replies at once";
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.table.size(), master.size() - 1) << replies;
        for (const DIDRecord& rec : r.table)
            EXPECT_TRUE(rec.read) << rec.did << " " << rec.readStatus.toStdString() << ", " << replies;
        if (late) {
            EXPECT_GE(r.requests, 2 * int(r.table.size())) << "every DID asked again";
        }
        std::printf("[ measure  ] initial read of %zu DIDs, %s: %.3f s, %d tries\n", master.size(), replies,
            seconds, r.requests);
        RecordProperty(late ? "initial_read_one_try_late_s" : "initial_read_s", std::to_string(seconds));
    }
    controller->udsDiagnostics()->setReplyHeldForRetry(0x22, false);
}

TEST_F(ParameterWindowTest, Screenshot)
{
    open();
    ASSERT_TRUE(loaded());
    // One line read again by its button, one write refused without the login.
    line(0x2200)->readButton()->click();
    qobject_cast<DIDParameterNumber*>(line(0x2201))->field()->setValue(87.5);
    line(0x2201)->writeButton()->click();
    ASSERT_TRUE(idle());
    // The refusal reaches the status line as a queued call: the window is
    // sized once it is there and its layouts have taken the new text.
    const QLabel* message = window->statusRow->messageField;
    const QString refused
        = QStringLiteral("Coolant Fan-Off Temperature: write refused - Security Access Denied (0x33)");
    EXPECT_TRUE(testsupport::waitUntil([&] { return message->text() == refused; }))
        << message->text().toStdString();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    window->resize(window->sizeHint().width(), 900);
    QCoreApplication::processEvents();
    EXPECT_GE(message->width(), message->sizeHint().width()) << message->width();
    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    EXPECT_TRUE(window->grab().save(folder + QStringLiteral("/calibratable_parameters.png")));
}

// The window's own boxes open without a nested event loop: each call
// returns at once with its box showing, and the answer comes with the click.
TEST_F(ParameterWindowTest, BoxesOpenWithoutANestedEventLoop)
{
    window = new CalibratableParamsWindow(&client, std::vector<quint8> { 0x4E }, MASTER);
    window->show();
    auto visibleBox = [&](const QString& title) -> QMessageBox* {
        for (QMessageBox* b : window->findChildren<QMessageBox*>())
            if (b->isVisible() && b->windowTitle() == title)
                return b;
        return nullptr;
    };

    std::vector<bool> answers;
    window->question(QStringLiteral("Do you want to save?"), QStringLiteral("There are unsaved changes."),
        [&](bool yes) { answers.push_back(yes); });
    QMessageBox* box = visibleBox(QStringLiteral("Do you want to save?"));
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    box->button(QMessageBox::No)->click();
    EXPECT_EQ(answers, std::vector<bool> { false });

    window->question(QStringLiteral("Use Config File's data?"), QStringLiteral("Write all?"),
        [&](bool yes) { answers.push_back(yes); });
    box = visibleBox(QStringLiteral("Use Config File's data?"));
    ASSERT_NE(box, nullptr);
    box->button(QMessageBox::Yes)->click();
    EXPECT_EQ(answers, (std::vector<bool> { false, true }));

    window->warn(QStringLiteral("Cannot open the file"), QStringLiteral("x.toml\n<b>not</b> found"));
    box = visibleBox(QStringLiteral("Cannot open the file"));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    box->button(QMessageBox::Ok)->click();

    std::vector<QString> paths;
    window->chooseFile(QStringLiteral("Open Message Configuration File"), dir.path(), true,
        [&](const QString& path) { paths.push_back(path); });
    QFileDialog* dialog = window->findChild<QFileDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(paths.empty());
    dialog->reject();
    EXPECT_TRUE(paths.empty()); // cancelled: no path

    window->menuBar->aboutAction->trigger();
    AboutDialog* about = window->findChild<AboutDialog*>();
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(about->isVisible());
    about->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(window->findChildren<QMessageBox*>().size(), 0);
    EXPECT_EQ(window->findChild<AboutDialog*>(), nullptr);
    EXPECT_EQ(window->findChild<QFileDialog*>(), nullptr);
}

// A write answered "response pending" first: the line waits for the final
// reply without sending the write again.
TEST_F(ParameterWindowTest, AWriteAnsweredResponsePendingWaitsForTheFinalReply)
{
    bank->setRequiredLevel(0);
    open();
    ASSERT_TRUE(loaded());
    const int before = bank->writes();
    controller->udsDiagnostics()->setPending(0x2E, 100ms);
    auto* fanOn = qobject_cast<DIDParameterNumber*>(line(0x2200));
    fanOn->field()->setValue(90.0);
    fanOn->writeButton()->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(fanOn->mark(), CHECK_MARK) << fanOn->errorMsg().toStdString();
    EXPECT_EQ(fanOn->errorMsg(), "NO ERRORS");
    EXPECT_EQ(*bank->value(0x2200), be(1300, 2));
    EXPECT_EQ(bank->writes(), before + 1); // sent once
}

// A refused write says so on the window's status line, with the reason.
TEST_F(ParameterWindowTest, ARefusedWriteIsNamedOnTheStatusLine)
{
    open();
    ASSERT_TRUE(loaded());
    auto* fanOn = qobject_cast<DIDParameterNumber*>(line(0x2200));
    fanOn->field()->setValue(90.0);
    fanOn->writeButton()->click(); // no login: 0x33
    ASSERT_TRUE(idle());
    const QString refused
        = QStringLiteral("Coolant Fan-On Temperature: write refused - Security Access Denied (0x33)");
    EXPECT_TRUE(testsupport::waitUntil([&] { return window->statusRow->messageField->text() == refused; }))
        << window->statusRow->messageField->text().toStdString();
    EXPECT_EQ(fanOn->mark(), SECURITY_ACCESS_DENIED);
}

// Number lines show the range their size and scaling can hold.
TEST_F(ParameterWindowTest, NumberLinesShowTheirUsableRange)
{
    open();
    ASSERT_TRUE(loaded());
    const struct {
        int did;
        const char* range;
    } cases[] = {
        { 0x2200, "Range: -3316.8 to 3236.7 \u00B0C" }, // two bytes, factor 0.1, offset -40
        { 0x2202, "Range: -168 to 87 \u00B0C" }, // one byte, offset -40
        { 0x2206, "Range: -2147483648 to 2147483647 s" }, // four bytes, no scaling
    };
    for (const auto& c : cases) {
        auto* l = qobject_cast<DIDParameterNumber*>(line(c.did));
        ASSERT_NE(l, nullptr) << c.did;
        EXPECT_EQ(l->rangeText(), QString::fromUtf8(c.range)) << c.did;
        EXPECT_EQ(l->field()->toolTip(), QString::fromUtf8(c.range).toHtmlEscaped()) << c.did;
    }
}

// A file with bad sections opens its good ones and lists the others.
TEST_F(ParameterWindowTest, AFileWithBadSectionsOpensTheRestAndListsThem)
{
    bank->setRequiredLevel(0);
    open();
    ASSERT_TRUE(loaded());
    answer = QMessageBox::No;
    QString asked;
    window->question = [&](const QString& title, const QString& text, std::function<void(bool)> reply) {
        questions << title;
        asked = text;
        reply(false);
    };
    const QString path = dir.filePath(QStringLiteral("mixed.ini"));
    testsupport::writeFile(path,
        "[0]\nlabel = Fan\nvalue = 25\nunit = C\ndid_id = 8704\ndid_size = 2\nfactor = 0.1\noffset = -40\n"
        "did_type = 1\n\n"
        "[1]\nlabel = Date\nvalue = 5\nunit = None\ndid_id = 61849\ndid_size = 4\nfactor = None\n"
        "offset = None\ndid_type = 1\n\n"
        "[2]\nlabel = Override\nvalue = 2\nunit = None\ndid_id = 8448\ndid_size = 0\nfactor = None\n"
        "offset = None\ndid_type = 2\n");
    window->openFile(path);
    ASSERT_EQ(window->lines().size(), 1u);
    EXPECT_EQ(window->lines()[0]->getId(), 0x2200);
    EXPECT_EQ(window->filePath(), path);
    EXPECT_TRUE(warnings.isEmpty());
    const QString skipped1 = QStringLiteral("Section [1]: DID 61849 (0xF199) is not in the master list");
    const QString skipped2
        = QStringLiteral("Section [2]: did_size \"0\" is not the size of DID 8448 (1 bytes)");
    EXPECT_EQ(
        window->statusRow->messageField->text(), QStringLiteral("Skipped: ") + skipped1 + "; " + skipped2);
    ASSERT_EQ(questions.size(), 1);
    EXPECT_TRUE(asked.contains(skipped1)) << asked.toStdString();
    EXPECT_TRUE(asked.contains(skipped2)) << asked.toStdString();
}

// Several controllers answer discovery, and the last to answer changes with
// every round. A window opened without a login fixes the target known when
// it opened: every read and write goes there, and the window names it.
class SeveralControllers : public ParameterWindowTest {
protected:
    std::vector<const char*> kinds() const override { return { "efan", "ecp", "mcp" }; }
};

TEST_F(SeveralControllers, ReadsAndWritesOfOneWindowReachOneControllerAcrossDiscoveryRounds)
{
    for (auto& b : banks)
        b->setRequiredLevel(0);
    // The connection loop's discovery router: the last UDS replier becomes
    // the only known target.
    ConnectionHandler discovery(client);
    // A round is over when every controller has answered it.
    std::atomic<int> answers { 0 };
    UdsReplyRoute counter
        = UdsReplyRoute::constant(client, POSSIBLE_CONTROLLER_ADDRESSES(), [&answers](const J1939Message& m) {
              if (m.data().mid(1, 3) == QByteArray::fromHex("62F18A"))
                  ++answers;
          });
    int rounds = 0;
    const auto discoveryRound = [&] {
        ++rounds;
        client.tx(UDS_MULT_PGN | DEFAULT_CONTOLLER_ADDRESS, UDS_PRI, UDS_SA, DEFAULT_CONTOLLER_ADDRESS,
            fill_bytes(QByteArray::fromHex("0322F18A")));
        return testsupport::waitUntil([&] { return answers.load() >= rounds * int(all.size()); }, 20000);
    };
    ASSERT_TRUE(discoveryRound());
    ASSERT_EQ(GlobalVariables().udsAddresses().size(), 1u);
    const int target = *GlobalVariables().udsAddresses().begin();
    std::size_t t = 0;
    while (t < all.size() && all[t]->address() != target)
        ++t;
    ASSERT_LT(t, all.size());
    const std::size_t o = (t + 1) % all.size();
    bench::SimulatedController* other = all[o];

    window = new CalibratableParamsWindow(&client, std::nullopt, MASTER);
    window->question = [](const QString&, const QString&, std::function<void(bool)> reply) { reply(false); };
    ASSERT_TRUE(loaded());
    EXPECT_EQ(window->targetLabel()->text(), QStringLiteral("Target: ") + udsTargetName(quint8(target)));
    EXPECT_TRUE(window->targetLabel()->text().startsWith(
        QStringLiteral("Target: 0x") + QString::number(target, 16).toUpper()));
    EXPECT_TRUE(window->targetLabel()->isVisible());
    std::vector<int> reads;
    for (auto& b : banks)
        reads.push_back(b->reads());

    // From now on another controller answers every discovery round last.
    other->udsDiagnostics()->setReplyDelay(0x22, 60ms);
    auto* fanOn = qobject_cast<DIDParameterNumber*>(line(0x2200));
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(discoveryRound());
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return GlobalVariables().udsAddresses() == std::set<int> { other->address() }; }));
        fanOn->readButton()->click();
        ASSERT_TRUE(idle());
        EXPECT_EQ(fanOn->errorMsg(), "NO ERRORS") << round;
    }
    ASSERT_TRUE(discoveryRound());
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return GlobalVariables().udsAddresses() == std::set<int> { other->address() }; }));
    fanOn->field()->setValue(90.0);
    fanOn->writeButton()->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(fanOn->mark(), CHECK_MARK) << fanOn->errorMsg().toStdString();

    for (std::size_t i = 0; i < all.size(); ++i) {
        const bool isTarget = i == t;
        EXPECT_EQ(banks[i]->reads() - reads[i], isTarget ? 3 : 0) << int(all[i]->address());
        EXPECT_EQ(banks[i]->writes(), isTarget ? 1 : 0) << int(all[i]->address());
        EXPECT_EQ(*banks[i]->value(0x2200), isTarget ? be(1300, 2) : be(1375, 2)) << int(all[i]->address());
    }
    window->resize(window->sizeHint().width(), 900);
    QCoreApplication::processEvents();
    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    EXPECT_TRUE(window->grab().save(folder + QStringLiteral("/calibratable_parameters_target.png")));

    // The ECU reset goes to the same controller and names it.
    window->menuBar->ecuResetAction->trigger();
    QPointer<ResetECUDialog> dialog = window->resetDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->targetLabel()->text(), window->targetLabel()->text());
    ASSERT_TRUE(testsupport::waitUntil([&] { return !dialog->status().isEmpty(); }, 20000));
    EXPECT_EQ(dialog->status(), "Successfully reset ECU. Please re-login.");
    EXPECT_TRUE(dialog->grab().save(folder + QStringLiteral("/ecu_reset_dialog.png")));
    for (std::size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(banks[i]->resets(), i == t ? 1 : 0) << int(all[i]->address());
    delete dialog.data();
}

} // namespace
