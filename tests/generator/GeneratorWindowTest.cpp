// The generator window over the bench's fake adapter drivers: its adapter
// connection of its own, lines sent once and periodically onto the virtual
// bus (seen by a bus member and by python-can through the socketcand
// bridge), refused sends, the close, the message files (read back by
// Python's configparser) and a screenshot.

#include "AdapterSelectionWindow.h"
#include "AdapterWindow.h"
#include "BusPeer.h"
#include "IniFile.h"
#include "Log.h"
#include "SocketcandBridge.h"
#include "TarvikJ1939Generator.h"
#include "adapters/AdapterFactory.h"
#include "adapters/TarvikVectorClient.h"
#include "bus/CANClient.h"
#include "bus/MessageRouter.h"
#include "core/GlobalSignals.h"
#include "core/UDSConfigSettings.h"
#include "tools/GeneratorMessage.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStyle>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <sys/resource.h>
#include <vector>

using namespace buspeer;
using namespace std::chrono_literals;

namespace {

FakeDrivers* drivers = static_cast<FakeDrivers*>(::testing::AddGlobalTestEnvironment(new FakeDrivers));

constexpr const char* kPython = "/usr/bin/python3";

class GeneratorWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakedrivers::fakeControl(drivers->rp1210Library, "reset");
        QString error;
        Log::openFile(dir.filePath(QStringLiteral("test.log")), Log::kMaxBytes, Log::kBackups, &error);
        settings = std::make_unique<UDSConfigSettings>(dir.filePath(QStringLiteral("uds_config.ini")));
        // The bench's RP1210 adapter, connected at once when the window opens.
        settings->setLastAdapterType_generator(QStringLiteral("RP1210"));
        settings->setLastDLL_generator(QStringLiteral("TARVIKFAKE"));
        settings->setLastDevice_generator(0);
        settings->setAutoConnect_generator(true);
        settings->setLastFolder_generator(dir.path());
        ASSERT_TRUE(settings->writeToFile());
        client = std::make_unique<CANClient>();
        listener = vbus::Member::join(vbus::busNameFromEnvironment());
        ASSERT_TRUE(listener);
    }
    void TearDown() override
    {
        if (window)
            window->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        client->disconnect();
        Log::closeFile();
    }

    TarvikJ1939Generator* open()
    {
        window = new TarvikJ1939Generator(client.get(), settings.get());
        return window;
    }
    bool connected()
    {
        return testsupport::waitUntil(
            [&] { return window->buttons->connectMark->text() == GeneratorMessage::CHECK_MARK; }, 10000);
    }
    static void type(QLineEdit* field, const QString& text)
    {
        field->setFocus();
        field->selectAll();
        field->insert(text); // as typed: textEdited follows
        emit field->editingFinished();
    }
    // The next frame of the bus from anyone but the listener.
    std::optional<vbus::Frame> nextFrame(std::chrono::milliseconds wait = 3000ms)
    {
        return listener->receive(wait);
    }

    QTemporaryDir dir;
    std::unique_ptr<UDSConfigSettings> settings;
    std::unique_ptr<CANClient> client;
    std::unique_ptr<vbus::Member> listener;
    QPointer<TarvikJ1939Generator> window;
};

TEST_F(GeneratorWindowTest, OpensConnectedWithOneLineAndItsTexts)
{
    open();
    EXPECT_EQ(window->windowTitle(), "Tarvik 9-Pin J1939 Message Generator (Beta)");
    ASSERT_EQ(window->lines().size(), 1u);
    ASSERT_TRUE(connected()) << window->statusBar->errorLabel->text().toStdString();
    EXPECT_EQ(window->statusBar->adapterLabel->text(), "Adapter: Tarvik Bench Fake RP1210 Adapter");
    EXPECT_EQ(window->statusBar->errorLabel->text(), "NO_ERRORS");
    EXPECT_FALSE(window->isConnectLoopRunning());
    // The RP1210 protocol string of the generator's settings.
    EXPECT_TRUE(fakedrivers::fakeQuery(drivers->rp1210Library, "calls").contains("J1939:Baud=Auto,Channel=1"))
        << fakedrivers::fakeQuery(drivers->rp1210Library, "calls").toStdString();

    GeneratorMessage* line = window->lines()[0];
    EXPECT_EQ(line->sendBtn->text(), "Send");
    EXPECT_FALSE(line->periodField->isEnabled());
    line->triggerBox->setCurrentIndex(1);
    line->triggerSelected(1);
    EXPECT_EQ(line->sendBtn->text(), "Start");
    EXPECT_TRUE(line->periodField->isEnabled());
    EXPECT_EQ(line->periodField->text(), "0.1");
}

// "Connect an Adapter" shows the window's own adapter selection, on the tab
// of the generator's adapter type; its OK connects the generator's client.
TEST_F(GeneratorWindowTest, ConnectButtonShowsItsOwnAdapterWindowAndOkConnects)
{
    settings->setAutoConnect_generator(false);
    settings->writeToFile();
    open();
    EXPECT_FALSE(window->isConnectLoopRunning());
    window->buttons->connectButton->click();
    ASSERT_TRUE(window->DeviceSelect->isVisible());
    EXPECT_EQ(window->DeviceSelect->use(), AdapterWindow::GENERATOR);
    EXPECT_EQ(window->DeviceSelect->currentIndex(), 0);
    QDialogButtonBox* box = window->DeviceSelect->rp1210Win->buttonBox;
    QPushButton* ok = nullptr;
    for (QAbstractButton* b : box->buttons()) {
        if (box->buttonRole(b) == QDialogButtonBox::AcceptRole)
            ok = qobject_cast<QPushButton*>(b);
    }
    ASSERT_NE(ok, nullptr);
    ok->click();
    ASSERT_TRUE(connected()) << window->statusBar->errorLabel->text().toStdString();
    EXPECT_FALSE(window->DeviceSelect->isVisible());
    EXPECT_EQ(window->statusBar->adapterLabel->text(), "Adapter: Tarvik Bench Fake RP1210 Adapter");
}

TEST_F(GeneratorWindowTest, TypedLineGoesOnTheBusWithItsIdentifierAndBytes)
{
    open();
    ASSERT_TRUE(connected());
    GeneratorMessage* line = window->lines()[0];
    type(line->pgnField, "0xFF12");
    type(line->priField, "3");
    type(line->saField, "0x27");
    line->sizeBox->setValue(3);
    type(line->dataField, "0x0A0B0C");
    EXPECT_EQ(line->pgnField->text(), "0x00FF12");
    EXPECT_EQ(line->daField->text(), "0x12");
    EXPECT_TRUE(window->wasChanged());

    line->sendBtn->click();
    const auto f = nextFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->id, 0x0CFF1227u);
    EXPECT_EQ(payloadOf(*f), QByteArray::fromHex("0a0b0c"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !line->resultMark->text().isEmpty(); }));
    EXPECT_EQ(line->resultMark->text(), GeneratorMessage::CHECK_MARK);
    EXPECT_EQ(window->statusBar->errorLabel->text(), "NO_ERRORS");

    // A destination-specific group: the destination in the identifier.
    type(line->pgnField, "0xEF00");
    type(line->daField, "0x4E");
    line->sendBtn->click();
    const auto g = nextFrame();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->id, 0x0CEF4E27u);
}

TEST_F(GeneratorWindowTest, AGroupBeyondEighteenBitsIsRefusedWithItsText)
{
    open();
    ASSERT_TRUE(connected());
    GeneratorMessage* line = window->lines()[0];
    type(line->pgnField, "0x7FFF00");
    line->sendBtn->click();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !line->resultMark->text().isEmpty(); }));
    EXPECT_EQ(line->resultMark->text(), GeneratorMessage::X_MARK);
    // A refused field, with its reason: nothing that reads as an adapter fault.
    const QString reason = "Refused: PGN 0x7FFF00 is beyond 18 bits (at most 0x03FFFF); nothing was sent";
    EXPECT_EQ(window->statusBar->errorLabel->text(), reason);
    EXPECT_EQ(line->resultMark->toolTip(), reason);
    EXPECT_FALSE(nextFrame(200ms));
    // The next good send shows the adapter's text again.
    type(line->pgnField, "0xFF00");
    line->sendBtn->click();
    ASSERT_TRUE(nextFrame());
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return line->resultMark->text() == GeneratorMessage::CHECK_MARK; }));
    EXPECT_EQ(window->statusBar->errorLabel->text(), "NO_ERRORS");
    EXPECT_TRUE(line->resultMark->toolTip().isEmpty());
}

// Each number field shows its longest legal text whole, in the font's
// widest digits; the Period column says its unit (seconds, as stored).
TEST_F(GeneratorWindowTest, FieldsShowTheirLongestTextsAndThePeriodItsUnit)
{
    open();
    GeneratorMessage* line = window->lines()[0];
    const struct {
        QLineEdit* field;
        int length;
    } fields[] = { { line->pgnField, GeneratorMessage::PGN_LENGTH },
        { line->priField, GeneratorMessage::PRI_LENGTH }, { line->saField, GeneratorMessage::ADDRESS_LENGTH },
        { line->daField, GeneratorMessage::ADDRESS_LENGTH },
        { line->dataField, GeneratorMessage::DATA_LENGTH },
        { line->periodField, GeneratorMessage::PERIOD_LENGTH } };
    for (const auto& f : fields) {
        // The text area: the field less its frame, the edit's margins and the cursor.
        const int frame = f.field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, f.field);
        const int room = f.field->width() - 2 * frame - 2 * 2 - 1;
        for (const QChar c : QStringLiteral("0123456789ABCDEF")) {
            QStringList texts;
            if (c.isDigit())
                texts << QString(f.length, c);
            if (f.length > 2)
                texts << QStringLiteral("0x") + QString(f.length - 2, c);
            for (const QString& t : texts)
                EXPECT_LE(f.field->fontMetrics().horizontalAdvance(t), room)
                    << t.toStdString() << " width " << f.field->width() << " frame " << frame;
        }
    }
    EXPECT_LE(line->dataField->fontMetrics().horizontalAdvance("0x1122334455667788"),
        line->dataField->width() - 2 * line->dataField->style()->pixelMetric(QStyle::PM_DefaultFrameWidth)
            - 5);

    QLabel* periodHeader = nullptr;
    for (QLabel* l : window->topLabels->findChildren<QLabel*>())
        if (l->text() == "Period (s)")
            periodHeader = l;
    ASSERT_NE(periodHeader, nullptr);
    EXPECT_TRUE(periodHeader->toolTip().contains("seconds"));
    EXPECT_TRUE(line->periodField->toolTip().contains("seconds"));
    EXPECT_EQ(periodHeader->width(), line->periodField->width());
    // The value stays in seconds, as files hold it.
    line->triggerSelected(1);
    type(line->periodField, "100");
    EXPECT_EQ(line->record().period(), 100.0);
}

// A clock the periodic sender's thread moves itself: each wait ends at once
// at its deadline, later by the stall the test scripts for it; after
// `budget` waits the next one lasts until the line stops. Every reading of
// the time (one per send) is kept.
class FakeSendClock : public PeriodicSender::Clock {
public:
    using TimePoint = PeriodicSchedule::TimePoint;
    using Duration = PeriodicSchedule::Duration;

    FakeSendClock(int budget, std::map<int, Duration> stalls = {})
        : m_budget(budget)
        , m_stalls(std::move(stalls))
    {
    }
    TimePoint now() override
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_readings.push_back(m_now);
        return m_now;
    }
    void waitUntil(TimePoint deadline, std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
        const std::function<bool()>& stopped) override
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (m_waits < m_budget) {
                const auto stall = m_stalls.find(m_waits++);
                m_now = deadline + (stall == m_stalls.end() ? Duration::zero() : stall->second);
                return;
            }
        }
        wake.wait(lock, stopped);
    }
    std::vector<TimePoint> readings() const
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_readings;
    }

private:
    mutable std::mutex m_lock;
    const int m_budget;
    const std::map<int, Duration> m_stalls;
    int m_waits = 0;
    TimePoint m_now = TimePoint {} + 1h;
    std::vector<TimePoint> m_readings;
};

// A periodic line on the fake clock: 100 frames on its period's grid, each
// on the bus, and none after Stop.
class PeriodicLine : public GeneratorWindowTest {
protected:
    // Starts the first line periodically on a sender of its own on `clock`.
    GeneratorMessage* start(double period, const std::shared_ptr<FakeSendClock>& clock)
    {
        GeneratorMessage* line = window->lines()[0];
        type(line->pgnField, "0xFF00");
        line->triggerSelected(1);
        type(line->periodField, QString::number(period));
        sender = std::make_unique<PeriodicSender>(clock);
        line->setSender(sender.get());
        line->sendBtn->click();
        return line;
    }
    void TearDown() override
    {
        GeneratorWindowTest::TearDown();
        sender.reset();
    }
    // Stops `line` and shows, with a marker frame sent after the stop, that
    // `sent` frames of the line reached the bus and none came after.
    void stopAndCount(GeneratorMessage* line, size_t sent)
    {
        line->sendBtn->click();
        EXPECT_FALSE(line->isOn());
        EXPECT_EQ(line->sendBtn->text(), "Start");
        ASSERT_TRUE(client->tx(0xFF01, 6, 0xF9, 0xFF, QByteArray(1, '\0')).ok());
        size_t frames = 0;
        for (;;) {
            const auto f = nextFrame(30000ms);
            ASSERT_TRUE(f) << "after " << frames << " frames";
            if (f->id == 0x18FF01F9u)
                break;
            ASSERT_EQ(f->id, 0x18FF00F9u);
            ++frames;
        }
        EXPECT_EQ(frames, sent);
    }

    std::unique_ptr<PeriodicSender> sender;
};

class PeriodicSending : public PeriodicLine, public ::testing::WithParamInterface<double> { };

TEST_P(PeriodicSending, KeepsItsPeriodAndStopsAtOnce)
{
    const double period = GetParam();
    open();
    ASSERT_TRUE(connected());
    auto clock = std::make_shared<FakeSendClock>(99);
    GeneratorMessage* line = start(period, clock);
    EXPECT_TRUE(line->isOn());
    EXPECT_EQ(line->sendBtn->text(), "Stop");
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock->readings().size() == 100; }, 60000));

    const std::vector<FakeSendClock::TimePoint> sends = clock->readings();
    const auto p = PeriodicSchedule::fromSeconds(period);
    for (size_t i = 0; i < sends.size(); ++i)
        ASSERT_EQ(sends[i], sends.front() + p * int(i)) << i;
    stopAndCount(line, 100);
    EXPECT_EQ(clock->readings().size(), 100u);
}

INSTANTIATE_TEST_SUITE_P(Periods, PeriodicSending, ::testing::Values(0.01, 0.1));

// A line that stalls (the machine busy) skips the slots it missed: its next
// frame waits for the grid, at least half a period on, and the grid holds.
TEST_F(PeriodicLine, AStalledLineSkipsItsMissedSlots)
{
    open();
    ASSERT_TRUE(connected());
    // The third send 23 us before the fourth slot; the sixth 3.5 periods late.
    auto clock = std::make_shared<FakeSendClock>(
        9, std::map<int, FakeSendClock::Duration> { { 1, 9977us }, { 4, 35ms } });
    GeneratorMessage* line = start(0.01, clock);
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock->readings().size() == 10; }, 60000));
    const std::vector<FakeSendClock::TimePoint> sends = clock->readings();
    std::vector<long long> offsets; // in microseconds
    for (const auto& t : sends)
        offsets.push_back(std::chrono::duration_cast<std::chrono::microseconds>(t - sends.front()).count());
    EXPECT_EQ(offsets,
        (std::vector<long long> { 0, 10000, 29977, 40000, 50000, 95000, 100000, 110000, 120000, 130000 }));
    stopAndCount(line, 10);
}

TEST_F(GeneratorWindowTest, APeriodOfZeroSendsNoFasterThanOnceAMillisecond)
{
    open();
    ASSERT_TRUE(connected());
    GeneratorMessage* line = window->lines()[0];
    line->triggerSelected(1);
    type(line->periodField, "0");
    line->sendBtn->click();
    // Back to back, 200 frames would take a few milliseconds; the driver may
    // pass a few on together, so allow it some slack.
    std::vector<quint64> stamps;
    while (stamps.size() < 200) {
        const auto f = nextFrame();
        ASSERT_TRUE(f);
        stamps.push_back(f->timestampUs);
    }
    line->turnOff();
    EXPECT_GE(stamps.back() - stamps.front(), 150u * 1000u);
}

TEST_F(GeneratorWindowTest, ClosingStopsSendingAndTheClientRefusesUntilTheNextWindow)
{
    open();
    ASSERT_TRUE(connected());
    window->addLine();
    for (GeneratorMessage* line : window->lines()) {
        line->triggerSelected(1);
        type(line->periodField, "0.01");
        line->sendBtn->click();
    }
    ASSERT_TRUE(nextFrame());
    QSignalSpy closed(&GlobalSignals().GUI, &GUISignalsContainer::CloseOneWindow);
    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull());
    ASSERT_EQ(closed.size(), 1);
    EXPECT_EQ(closed[0][0].toString(), "J1939 Generator");
    while (nextFrame(50ms)) { }
    EXPECT_FALSE(nextFrame(100ms));
    // The connection stays; sends are refused until a window opens again.
    EXPECT_EQ(client->tx(0xFF00, 6, 0xF9, 0xFF, QByteArray(1, '\0')), AdapterResult::refused());
    open();
    EXPECT_TRUE(client->tx(0xFF00, 6, 0xF9, 0xFF, QByteArray(1, '\0')).ok());
}

TEST_F(GeneratorWindowTest, KillThreadsStopsEveryLineAndTheConnectLoop)
{
    // Every connect fails, so the loop keeps trying until it is stopped (a
    // vendor the settings name but the machine lacks does not do that: the
    // client falls back to the first vendor, and a connect that succeeds
    // ends the loop).
    fakedrivers::fakeControl(drivers->rp1210Library, "fail_connect=142"); // hardware not responding
    open();
    EXPECT_TRUE(window->isConnectLoopRunning());
    GeneratorMessage* line = window->lines()[0];
    line->triggerSelected(1);
    line->sendBtn->click();
    ASSERT_TRUE(line->isOn());
    emit GlobalSignals().KillThreads();
    EXPECT_FALSE(window->isConnectLoopRunning());
    EXPECT_FALSE(line->isOn());
}

// The generator's connection and the main window's run side by side: the
// main client, on the fake Vector adapter, receives what the generator
// sends through the fake RP1210 adapter, and sends its own frames.
TEST_F(GeneratorWindowTest, RunsBesideTheMainConnectionOnAnotherAdapter)
{
    CANClient main;
    main.change_client_variable(QStringLiteral("Vector"));
    AdapterFactory::vectorOf(main).update_variables(QStringLiteral("VN1630A Channel 1"), 2, 500000);
    ASSERT_TRUE(main.connect().ok());
    std::mutex lock;
    std::vector<J1939Message> seen;
    main.addRouter(std::make_shared<MessageRouter>(
        [&](const J1939Message& m) {
            std::lock_guard<std::mutex> g(lock);
            seen.push_back(m);
        },
        std::vector<quint32> { 0xFF42 }));
    main.start_rx();

    open();
    ASSERT_TRUE(connected());
    GeneratorMessage* line = window->lines()[0];
    type(line->pgnField, "0xFF42");
    line->sizeBox->setValue(2);
    type(line->dataField, "0xBEEF");
    for (int i = 0; i < 20; ++i) {
        line->sendMessage();
        EXPECT_TRUE(main.tx(0xFF43, 6, 0xF9, 0xFF, QByteArray::fromHex("01")).ok());
    }
    ASSERT_TRUE(testsupport::waitUntil([&] {
        std::lock_guard<std::mutex> g(lock);
        return seen.size() >= 20;
    }));
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(seen.size(), 20u);
        EXPECT_EQ(seen[0].data(), QByteArray::fromHex("beef"));
    }
    // Both adapters' frames reached the bus, each in its own order.
    int fromMain = 0, fromGenerator = 0;
    while (auto f = nextFrame(200ms)) {
        if (f->id == 0x18FF43F9u)
            ++fromMain;
        else if (f->id == 0x18FF42F9u)
            ++fromGenerator;
    }
    EXPECT_EQ(fromMain, 20);
    EXPECT_EQ(fromGenerator, 20);
    main.stop_rx();
    main.disconnect();
    // The generator's adapter is still connected and sending.
    EXPECT_TRUE(client->tx(0xFF42, 6, 0xF9, 0xFF, QByteArray(1, '\0')).ok());
}

// python-can, joined through the socketcand bridge, sees the frames a line
// sends.
TEST_F(GeneratorWindowTest, PythonCanSeesTheLinesFrames)
{
    if (!testsupport::pythonCanPresent())
        GTEST_SKIP() << kPython << " with python-can is not installed";
    SocketcandBridge::Options options;
    options.bus = vbus::busNameFromEnvironment();
    options.vbusRoot = qEnvironmentVariable("TARVIK_VBUS_DIR").toStdString();
    std::string error;
    auto bridge = SocketcandBridge::start(options, &error);
    ASSERT_TRUE(bridge) << error;

    QProcess python;
    python.start(kPython,
        { TARVIK_TEST_FIXTURES "/scripts/socketcand_receive.py", "127.0.0.1", QString::number(bridge->port()),
            QString::fromStdString(options.bus), "5" });
    ASSERT_TRUE(python.waitForStarted(10000));
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return python.canReadLine() || python.state() != QProcess::Running; }, 30000));
    ASSERT_EQ(python.readLine().trimmed(), QByteArray("ready"))
        << python.readAllStandardError().toStdString();

    open();
    ASSERT_TRUE(connected());
    GeneratorMessage* line = window->lines()[0];
    type(line->pgnField, "0xFECA");
    type(line->saField, "0x33");
    line->sizeBox->setValue(8);
    type(line->dataField, "0x0102030405060708");
    for (int i = 0; i < 5; ++i)
        line->sendMessage();
    ASSERT_TRUE(testsupport::waitUntil([&] { return python.state() != QProcess::Running; }, 30000));
    const QStringList out
        = QString::fromLatin1(python.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(out.size(), 5) << python.readAllStandardError().toStdString();
    for (const QString& l : out)
        EXPECT_EQ(l.trimmed(), "18FECA33 0102030405060708");
}

// --- message files -----------------------------------------------------------

TEST_F(GeneratorWindowTest, SavesLinesInOrderAndOpensThemAgain)
{
    open();
    GeneratorMessage* first = window->lines()[0];
    type(first->nameField, "Fan 100% request");
    type(first->pgnField, "0xFFA1");
    GeneratorMessage* removed = window->addLine();
    GeneratorMessage* third = window->addLine();
    third->triggerSelected(1);
    type(third->periodField, "1");
    third->sizeBox->setValue(2);
    type(third->dataField, "0xABCD");
    window->removeLine(removed);

    const QString path = dir.filePath(QStringLiteral("messages.ini"));
    ASSERT_TRUE(window->saveAs(path));
    EXPECT_TRUE(window->wasSaved());
    EXPECT_FALSE(window->wasChanged());
    const QByteArray bytes = testsupport::readFile(path);
    EXPECT_TRUE(bytes.startsWith("[0]\r\nname = Fan 100% request\r\npgn = 0x00ffa1\r\n"))
        << bytes.toStdString();
    EXPECT_TRUE(bytes.contains("[1]\r\nname = \r\n"));
    EXPECT_FALSE(bytes.contains("[2]"));

    // Python's configparser, strict and without interpolation, reads the same.
    QProcess py;
    py.start(kPython,
        { "-c",
            "import configparser,sys\n"
            "c=configparser.ConfigParser(interpolation=None,strict=True)\n"
            "c.read(sys.argv[1],encoding='utf-8')\n"
            "for s in c.sections():\n"
            "  print(s,'|'.join(k+'='+c[s][k] for k in c[s]))\n",
            path });
    ASSERT_TRUE(py.waitForFinished(20000));
    EXPECT_EQ(py.exitCode(), 0) << py.readAllStandardError().toStdString();
    const QStringList sections
        = QString::fromUtf8(py.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(sections.size(), 2);
    EXPECT_EQ(sections[0],
        "0 name=Fan 100% request|pgn=0x00ffa1|pri=0x6|sa=0xf9|da=0xa1|size=1|data=0x00|"
        "trigger=Single|period=0.1");
    EXPECT_EQ(sections[1],
        "1 name=|pgn=0x000000|pri=0x6|sa=0xf9|da=0xff|size=2|data=0xabcd|"
        "trigger=Periodic|period=1.0");

    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    open();
    ASSERT_TRUE(window->openFile(path));
    ASSERT_EQ(window->lines().size(), 2u);
    EXPECT_EQ(window->lines()[0]->nameField->text(), "Fan 100% request");
    EXPECT_EQ(window->lines()[1]->dataField->text(), "0xABCD");
    EXPECT_EQ(window->lines()[1]->periodField->text(), "1.0");
    EXPECT_TRUE(window->wasLoaded());
    EXPECT_EQ(window->filePath(), path);
    // The folder is remembered in the settings file.
    settings->readFromFile();
    EXPECT_EQ(settings->getLastFolder_generator(), dir.path());
}

TEST_F(GeneratorWindowTest, OpeningTakesOnlySectionsWithAGroupAndRefusesDamagedFiles)
{
    open();
    const QString partial = dir.filePath(QStringLiteral("partial.ini"));
    ASSERT_TRUE(testsupport::writeFile(partial, "[0]\nname = no group\n\n[1]\nPgn = 0xFEF1\nDA = 0x21\n"));
    ASSERT_TRUE(window->openFile(partial));
    ASSERT_EQ(window->lines().size(), 1u);
    EXPECT_EQ(window->lines()[0]->pgnField->text(), "0x00FE21");
    EXPECT_EQ(window->lines()[0]->sizeBox->value(), 8);

    const QString damaged = dir.filePath(QStringLiteral("damaged.ini"));
    for (const QByteArray& bytes : { QByteArray("pgn = 0x1\n[0]\n"), QByteArray("[0]\npgn = 1\npgn = 2\n"),
             QByteArray("[0]\nthis is no entry\n") }) {
        ASSERT_TRUE(testsupport::writeFile(damaged, bytes));
        QString why;
        EXPECT_FALSE(window->openFile(damaged, &why));
        EXPECT_TRUE(why.contains(": line ")) << why.toStdString();
        EXPECT_EQ(window->lines().size(), 1u);
        EXPECT_EQ(window->filePath(), partial);
    }
}

TEST_F(GeneratorWindowTest, NewAsksOnlyWhenAFileHasUnsavedChanges)
{
    open();
    GeneratorMessage* before = window->lines()[0];
    window->newFileAction();
    ASSERT_EQ(window->lines().size(), 1u);
    EXPECT_NE(window->lines()[0], before);
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(qobject_cast<QMessageBox*>(w) && w->isVisible());

    const QString path = dir.filePath(QStringLiteral("new.ini"));
    ASSERT_TRUE(window->saveAs(path));
    type(window->lines()[0]->pgnField, "0xFF99");
    window->newFileAction();
    QMessageBox* box = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* m = qobject_cast<QMessageBox*>(w); m && m->isVisible())
            box = m;
    }
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "There are unsaved changes. Do you want to save them?");
    box->button(QMessageBox::Yes)->click();
    EXPECT_TRUE(window->filePath().isEmpty());
    EXPECT_TRUE(testsupport::readFile(path).contains("pgn = 0x00ff99"));
}

// A file system that takes no more bytes (a file-size limit stands in for
// a full disk): the save is reported and the old file stays whole.
TEST_F(GeneratorWindowTest, AFailedSaveIsShownAndTheOldFileStays)
{
    open();
    const QString path = dir.filePath(QStringLiteral("messages.ini"));
    ASSERT_TRUE(window->saveAs(path));
    const QByteArray old = testsupport::readFile(path);
    for (int i = 0; i < 5; ++i)
        type(window->addLine()->nameField, "a longer file than the old one");

    struct rlimit saved { };
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = rlim_t(old.size() + 16);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    window->saveFileAction();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    QMessageBox* box = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* m = qobject_cast<QMessageBox*>(w); m && m->isVisible())
            box = m;
    }
    ASSERT_NE(box, nullptr) << "the failed save was not shown";
    EXPECT_TRUE(box->text().contains(path));
    box->done(QMessageBox::Ok);
    EXPECT_EQ(testsupport::readFile(path), old);
    EXPECT_TRUE(window->wasChanged());
}

// A saved folder that is gone: the dialogs open in the nearest folder that
// exists, with an empty file name (not the missing folder's name).
TEST_F(GeneratorWindowTest, FileDialogsOpenInTheNearestFolderThatExists)
{
    settings->setLastFolder_generator(dir.filePath(QStringLiteral("gone/Documents")));
    ASSERT_TRUE(settings->writeToFile());
    open();
    for (const bool save : { true, false }) {
        SCOPED_TRACE(save ? "Save as" : "Open");
        if (save)
            window->saveAsAction();
        else
            window->openFileAction();
        QFileDialog* dialog = nullptr;
        ASSERT_TRUE(testsupport::waitUntil([&] {
            for (QFileDialog* d : window->findChildren<QFileDialog*>())
                if (d->isVisible())
                    dialog = d;
            return dialog != nullptr;
        }));
        EXPECT_EQ(QFileInfo(dialog->directory().absolutePath()).canonicalFilePath(),
            QFileInfo(dir.path()).canonicalFilePath());
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name->text(), QString());
        dialog->reject();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(GeneratorWindowTest, ScreenshotWithSeveralLines)
{
    open();
    ASSERT_TRUE(connected());
    const struct {
        const char* name;
        const char* pgn;
        const char* sa;
        int size;
        const char* data;
        bool periodic;
        const char* period;
    } rows[] = {
        { "Engine speed 1500 rpm", "0xF004", "0x00", 8, "0xFFFFFF002EFFFFFF", true, "0.1" },
        { "Request software ID", "0xEA4E", "0xF9", 3, "0xDAFE00", false, "" },
        { "Fan speed request 60%", "0xFFA1", "0x27", 2, "0x0096", true, "1" },
        { "DM11 clear all", "0xEAFF", "0xF9", 3, "0xD3FE00", false, "" },
        { "Eight bytes, refused group", "0x7FFF00", "0xF9", 8, "0x1122334455667788", false, "" },
    };
    window->removeAllLines();
    for (const auto& r : rows) {
        GeneratorMessage* line = window->addLine();
        type(line->nameField, r.name);
        type(line->pgnField, r.pgn);
        type(line->saField, r.sa);
        line->sizeBox->setValue(r.size);
        type(line->dataField, r.data);
        if (r.periodic) {
            line->triggerSelected(1);
            type(line->periodField, r.period);
        }
    }
    window->lines()[1]->sendMessage();
    window->lines()[3]->sendMessage();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !window->lines()[3]->resultMark->text().isEmpty(); }));
    // The last send refused for its group: the status row says so.
    window->lines()[4]->sendMessage();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !window->lines()[4]->resultMark->text().isEmpty(); }));
    EXPECT_TRUE(window->statusBar->errorLabel->text().startsWith("Refused: PGN 0x7FFF00"));
    window->adjustSize();
    QCoreApplication::processEvents();
    // Every field shows its whole text.
    for (GeneratorMessage* line : window->lines()) {
        for (QLineEdit* f : { line->nameField, line->pgnField, line->priField, line->saField, line->daField,
                 line->dataField, line->periodField })
            EXPECT_LE(f->fontMetrics().horizontalAdvance(f->text()), f->contentsRect().width() - 4)
                << f->text().toStdString();
    }
    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    EXPECT_TRUE(window->grab().save(folder + QStringLiteral("/generator_window.png")));
}

} // namespace
