// The report window against a simulated controller's histograms, over the
// bench's fake Vector driver: the first pass fills the charts from the
// controller's bins, a reset clears them on the controller, a reply that
// breaks off or is refused shows its error, the unit switch relabels the
// temperature tabs, the images it saves are read by an independent tool,
// and a screenshot is written.

#include "BusPeer.h"
#include "ControllerBench.h"
#include "ControllerFactory.h"
#include "HistogramBank.h"
#include "Log.h"
#include "TarvikDIDHistogram.h"
#include "adapters/AdapterFactory.h"
#include "adapters/TarvikVectorClient.h"
#include "bus/CANClient.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "dtc/DTCFunctions.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace buspeer;

namespace {

FakeDrivers* drivers = static_cast<FakeDrivers*>(::testing::AddGlobalTestEnvironment(new FakeDrivers));

constexpr quint16 kCoolantY = 0xFD11;
constexpr quint16 kCoolantX = 0xFD10;
constexpr quint16 kFanY = 0xFD21;

class HistogramWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QString error;
        Log::openFile(dir.filePath(QStringLiteral("test.log")), Log::kMaxBytes, Log::kBackups, &error);
        // The node names the windows name their targets by.
        loadDTCMonitorTables(QStringLiteral(TARVIK_DATA_DIR));
        auto efan = bench::makeController("efan");
        bank = bench::HistogramBank::install(*efan);
        bank->setGrowing(false);
        ASSERT_TRUE(controllers.add(std::move(efan)));
        std::string why;
        ASSERT_TRUE(controllers.start(vbus::busNameFromEnvironment(), &why)) << why;

        client.change_client_variable(QStringLiteral("Vector"));
        AdapterFactory::vectorOf(client).update_variables(QStringLiteral("VN1630A Channel 1"), 2, 500000);
        ASSERT_TRUE(client.connect().ok());
        client.start_rx();
    }
    void TearDown() override
    {
        if (window)
            window->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        client.stop_rx();
        client.disconnect();
        controllers.stop();
        Log::closeFile();
    }

    TarvikDIDHistogram* open(std::vector<quint8> targets = { 0x4E })
    {
        window = new TarvikDIDHistogram(
            &client, targets, QStringLiteral(TARVIK_DATA_DIR "/DID_master_list_histogram.toml"));
        return window;
    }
    bool idle(int ms = 20000)
    {
        return testsupport::waitUntil([&] { return !window->busy(); }, ms);
    }
    const BarGraph* bars(const QString& group) { return window->pages().at(group).plot->bars(); }

    QTemporaryDir dir;
    bench::ControllerBench controllers;
    std::shared_ptr<bench::HistogramBank> bank;
    CANClient client;
    QPointer<TarvikDIDHistogram> window;
};

TEST_F(HistogramWindowTest, FirstPassShowsTheControllersBins)
{
    open();
    EXPECT_EQ(window->windowTitle(), "Tarvik Run Time and Duty Cycle Reports (Beta)");
    EXPECT_TRUE(window->loading());
    ASSERT_TRUE(testsupport::waitUntil([&] { return !window->loading(); }, 20000));
    ASSERT_TRUE(idle());
    EXPECT_TRUE(window->tabWidget->isVisible());
    EXPECT_EQ(window->tabWidget->count(), 4);

    // Coolant temperature: bins in seconds, the largest above an hour.
    const auto raw = bank->bins(kCoolantY);
    const BarGraph* coolant = bars("Coolant Temperature");
    EXPECT_EQ(coolant->unitWord(), "Hour(s)");
    ASSERT_EQ(coolant->shownValues().size(), 10u);
    for (size_t i = 0; i < 10; ++i)
        EXPECT_NEAR(coolant->shownValues()[i], raw[i] / 3600.0, 0.005) << i;
    EXPECT_EQ(coolant->dataSize(), 10u);
    EXPECT_EQ(coolant->labels().front(), "\u2264 -40.0");
    EXPECT_EQ(coolant->labels().back(), "> 140.0");
    const auto& page = window->pages().at("Coolant Temperature");
    EXPECT_TRUE(page.totalLabel->text().startsWith("Total Time: "));
    EXPECT_TRUE(page.lifeBar->isVisibleTo(page.page));
    EXPECT_TRUE(page.lifeBar->format().endsWith("(HH:MM:SS)    0%")) << page.lifeBar->format().toStdString();
    // Ambient temperature has neither total nor life.
    EXPECT_FALSE(window->pages()
                     .at("Ambient Temperature")
                     .lifeBar->isVisibleTo(window->pages().at("Ambient Temperature").page));
    EXPECT_TRUE(window->readErrorLabel->text().isEmpty()) << window->readErrorLabel->text().toStdString();

    // The tooltip over the fourth bar.
    EXPECT_EQ(coolant->toolTipAt(3.1), Histogram::numberText(coolant->shownValues()[3]) + " Hour(s)");
}

TEST_F(HistogramWindowTest, ResetClearsTheControllerAndTheNextReadShowsZeros)
{
    open();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !window->loading(); }, 20000));
    ASSERT_TRUE(idle());
    window->resetOneBtnClicked("Fan 1 Speed");
    QMessageBox* box = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* m = qobject_cast<QMessageBox*>(w); m && m->isVisible())
            box = m;
    }
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "Do you want to Reset?");
    box->button(QMessageBox::Yes)->click();
    ASSERT_TRUE(testsupport::waitUntil([&] { return bank->resets() == 1 && !window->busy(); }, 20000));
    for (uint32_t v : bank->bins(kFanY))
        EXPECT_EQ(v, 0u);
    for (double v : bars("Fan 1 Speed")->shownValues())
        EXPECT_EQ(v, 0.0);
    EXPECT_TRUE(window->writeErrorLabel->text().isEmpty());
    // The other tabs were not touched.
    EXPECT_GT(bank->bins(kCoolantY)[4], 0u);

    // A refused reset shows the controller's reason.
    bank->setWriteNrc(0x33);
    window->resetOneBtnEvent("Fan 1 Speed");
    ASSERT_TRUE(idle());
    EXPECT_EQ(window->writeErrorLabel->text(), "Writing error: Security Access Denied");
}

TEST_F(HistogramWindowTest, ABrokenOffReplyShowsItsErrorAndKeepsTheLastGoodChart)
{
    open();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !window->loading(); }, 20000));
    ASSERT_TRUE(idle());
    const std::vector<double> before = bars("Coolant Temperature")->shownValues();
    bank->setBins(kCoolantY, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 });
    bank->setReadFault(kCoolantY, bench::HistogramBank::ReadFault::Partial, 3);
    window->readOneBtnClicked("Coolant Temperature");
    ASSERT_TRUE(idle());
    EXPECT_TRUE(window->readErrorLabel->text().startsWith("Reading error: incomplete reply from 0x4E"))
        << window->readErrorLabel->text().toStdString();
    EXPECT_EQ(bars("Coolant Temperature")->shownValues(), before);

    // A refused histogram loses its tab.
    bank->setReadFault(kCoolantY, bench::HistogramBank::ReadFault::None);
    bank->setReadFault(kCoolantX, bench::HistogramBank::ReadFault::Negative, 0x31);
    window->readOneBtnClicked("Coolant Temperature");
    ASSERT_TRUE(idle());
    EXPECT_EQ(window->pages().count("Coolant Temperature"), 0u);
    EXPECT_EQ(window->tabWidget->count(), 3);
    EXPECT_EQ(window->readErrorLabel->text(), "Reading error: Request Out Of Range");
}

TEST_F(HistogramWindowTest, NoKnownControllerSendsNothingAndSaysSo)
{
    open({});
    EXPECT_FALSE(window->busy());
    EXPECT_TRUE(window->readErrorLabel->text().startsWith("Reading error: No controller has answered yet"));
    EXPECT_TRUE(window->loading());
}

// The reports read one controller, fixed when the window opens: the login
// session's while one runs, else the one known then; the window names it.
TEST_F(HistogramWindowTest, TheWindowFixesAndNamesOneTarget)
{
    const struct {
        std::set<int> known;
        std::optional<int> session;
    } cases[] = {
        { { 0x4E, 0x9E }, std::nullopt }, // the lowest known
        { { 0x9E }, 0x4E }, // the session's, whatever discovery found since
    };
    for (const auto& c : cases) {
        GlobalVariables().setUdsAddresses(c.known);
        GlobalVariables().setSessionUdsTarget(c.session);
        window = new TarvikDIDHistogram(
            &client, std::nullopt, QStringLiteral(TARVIK_DATA_DIR "/DID_master_list_histogram.toml"));
        GlobalVariables().setUdsAddresses({ 0x9A }); // later discovery
        EXPECT_EQ(window->targets(), std::vector<quint8> { 0x4E });
        EXPECT_EQ(window->targetLabel->text(), QStringLiteral("Target: 0x4E E-Fan Controller"));
        ASSERT_TRUE(testsupport::waitUntil([&] { return !window->loading(); }, 20000));
        ASSERT_TRUE(idle());
        EXPECT_TRUE(window->readErrorLabel->text().isEmpty()) << window->readErrorLabel->text().toStdString();
        window->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    GlobalVariables().setSessionUdsTarget(std::nullopt);
    GlobalVariables().clearUdsAddresses();
}

TEST_F(HistogramWindowTest, UnitSwitchRelabelsOnlyTemperatureTabs)
{
    open();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !window->loading(); }, 20000));
    ASSERT_TRUE(idle());
    const QStringList fan = bars("Fan 1 Speed")->labels();
    window->units->us->setChecked(true);
    EXPECT_EQ(window->currentUnit(), "F");
    EXPECT_EQ(bars("Coolant Temperature")->labels().front(), "\u2264 -40.0"); // -40 degC is -40 degF
    EXPECT_EQ(bars("Coolant Temperature")->labels().back(), "> 284.0");
    EXPECT_EQ(bars("Fan 1 Speed")->labels(), fan);
    window->units->si->setChecked(true);
    EXPECT_EQ(bars("Coolant Temperature")->labels().back(), "> 140.0");
}

TEST_F(HistogramWindowTest, SavedImagesAreReadByAnIndependentTool)
{
    open();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !window->loading(); }, 20000));
    ASSERT_TRUE(idle());
    HistogramPlot* plot = window->pages().at("Coolant Temperature").plot;
    const QString identify = QStandardPaths::findExecutable("identify");
    for (const char* suffix : { "png", "svg", "pdf" }) {
        const QString path = dir.filePath(QStringLiteral("coolant.") + suffix);
        QString why;
        ASSERT_TRUE(exportPlot(*plot, path, &why)) << why.toStdString();
        if (identify.isEmpty() || QString(suffix) != "png")
            continue;
        QProcess p;
        p.start(identify, { "-format", "%w %h", path });
        ASSERT_TRUE(p.waitForFinished(20000));
        EXPECT_EQ(p.readAllStandardOutput().trimmed(), QByteArray("1000 600"))
            << p.readAllStandardError().toStdString();
    }
    if (const QString rsvg = QStandardPaths::findExecutable("rsvg-convert"); !rsvg.isEmpty()) {
        QProcess p;
        p.start(rsvg, { "-o", dir.filePath("coolant-svg.png"), dir.filePath("coolant.svg") });
        ASSERT_TRUE(p.waitForFinished(20000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    }
    EXPECT_TRUE(testsupport::readFile(dir.filePath("coolant.pdf")).startsWith("%PDF"));
    QString why;
    EXPECT_FALSE(exportPlot(*plot, dir.filePath("coolant.bmpx"), &why));
    EXPECT_FALSE(why.isEmpty());
}

TEST_F(HistogramWindowTest, ClosingStopsAndReportsItsName)
{
    open();
    QSignalSpy closed(&GlobalSignals().GUI, &GUISignalsContainer::CloseOneWindow);
    QSignalSpy menus(&GlobalSignals().GUI, &GUISignalsContainer::DisableDIDMenuAction);
    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull());
    ASSERT_EQ(closed.size(), 1);
    EXPECT_EQ(closed[0][0].toString(), "Histogram");
    ASSERT_EQ(menus.size(), 1);
    EXPECT_EQ(menus[0][0].toString(), "all");
}

TEST_F(HistogramWindowTest, Screenshot)
{
    bank->setGrowing(true);
    open();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !window->loading(); }, 20000));
    ASSERT_TRUE(idle());
    window->resize(1300, 800);
    QCoreApplication::processEvents();
    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    EXPECT_TRUE(window->grab().save(folder + QStringLiteral("/histogram_report.png")));
}

} // namespace
