// The adapter selection window over the bench's fake RP1210, CANlib and XL
// drivers: what each tab lists, the saved selections, auto-connect at
// start, OK in main and generator use, odd vendor INI files, and the
// connection loop reaching the fake adapter after OK.

#include "AdapterWindow.h"
#include "AdapterSelectionWindow.h"
#include "AdapterWindowTestSupport.h"
#include "CanlibApi.h"
#include "RP1210Messages.h"
#include "VectorConnectionWindow.h"
#include "adapters/AdapterFactory.h"
#include "adapters/TarvikKvaserClient.h"
#include "adapters/TarvikRP1210Client.h"
#include "adapters/TarvikVectorClient.h"
#include "bus/CANClient.h"
#include "connection/ConnectionHandler.h"
#include "core/GlobalVariables.h"
#include "kvaser/KvaserConnectionWindow.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTest>

#include <gtest/gtest.h>

using namespace adaptertest;
using A = CANClient::Adapter;

namespace {

InstalledDrivers* drivers = nullptr;

class Drivers : public ::testing::Environment {
public:
    void SetUp() override { drivers = new InstalledDrivers(DriverChoice {}); }
    void TearDown() override
    {
        delete drivers;
        drivers = nullptr;
    }
};
const auto* const kDrivers = ::testing::AddGlobalTestEnvironment(new Drivers);

QPushButton* buttonOf(QDialogButtonBox* box, QDialogButtonBox::ButtonRole role)
{
    for (QAbstractButton* b : box->buttons()) {
        if (box->buttonRole(b) == role)
            return qobject_cast<QPushButton*>(b);
    }
    return nullptr;
}

void clickOk(QDialogButtonBox* box)
{
    QPushButton* ok = buttonOf(box, QDialogButtonBox::AcceptRole);
    ASSERT_NE(ok, nullptr);
    ok->click();
}

void clickCancel(QDialogButtonBox* box)
{
    QPushButton* cancel = buttonOf(box, QDialogButtonBox::RejectRole);
    ASSERT_NE(cancel, nullptr);
    cancel->click();
}

QString nameOf(A a)
{
    return a == A::RP1210 ? QStringLiteral("RP1210")
        : a == A::Kvaser  ? QStringLiteral("Kvaser")
                          : QStringLiteral("Vector");
}

A otherThan(A a)
{
    return a == A::RP1210 ? A::Vector : A::RP1210;
}

QString useName(bool generator)
{
    return generator ? AdapterWindow::GENERATOR : AdapterWindow::MAIN;
}

// The settings of the fake drivers' visible rows.
const QString kLeaf = QStringLiteral("Fake Leaf Light v2 (channel 0)");
const QString kMemorator = QStringLiteral("Fake Memorator Pro 2xHS (channel 1)");
const QString kVirtual2 = QStringLiteral("Fake Virtual CAN Driver (channel 2)");
const QString kVirtual3 = QStringLiteral("Fake Virtual CAN Driver (channel 3)");
const QString kVN1630 = QStringLiteral("VN1630A Channel 1");
constexpr int kVN1630Index = 2; // its place in the fake XL driver's configuration list
constexpr int kVN1630HwChannel = 0; // its hardware channel number, what the tab saves

class AdapterWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        GlobalSignals().rp121032_missing = false;
        for (const QString& lib : { drivers->rp1210Library, drivers->canlibLibrary, drivers->vxlLibrary })
            fakedrivers::fakeControl(lib, "reset");
        client = std::make_unique<CANClient>();
        ASSERT_NE(AdapterFactory::kvaserOf(*client), nullptr) << "the fake Kvaser driver is not installed";
    }

    UDSConfigSettings& settings() { return *files.settings; }
    // No tab auto-connects: neither use names an adapter type.
    void noAutoConnect()
    {
        settings().setLastAdapterType(QString());
        settings().setLastAdapterType_generator(QString());
    }
    // A CAN client whose RP1210 client reads the INI files of `folder`.
    static std::unique_ptr<CANClient> clientOn(const QString& folder)
    {
        fakedrivers::ScopedEnv env("TARVIK_RP1210_DIR", folder.toLocal8Bit());
        return std::make_unique<CANClient>();
    }

    PrivateSettings files;
    std::unique_ptr<CANClient> client;
    ConnectRequests requests;
};

// --- the window and what each tab lists ---------------------------------------

TEST_F(AdapterWindowTest, WindowHasItsTitleTabsStyleAndStartsHidden)
{
    noAutoConnect();
    AdapterWindow w(*client, AdapterWindow::MAIN, nullptr, &settings());
    EXPECT_EQ(w.windowTitle(), "Please select an adapter");
    EXPECT_TRUE(w.isWindow());
    EXPECT_FALSE(w.isVisible());
    ASSERT_EQ(w.count(), 3);
    EXPECT_EQ(w.tabText(0), "RP1210 Adapter");
    EXPECT_EQ(w.tabText(1), "Kvaser Adapter");
    EXPECT_EQ(w.tabText(2), "Vector Adapter");
    EXPECT_EQ(w.widget(0), w.rp1210Win);
    EXPECT_EQ(w.widget(1), w.kvaserWin);
    EXPECT_EQ(w.widget(2), w.vectorWin);
    ASSERT_NE(w.kvaserConnectionWindow(), nullptr);
    EXPECT_EQ(w.rp1210Win->windowTitle(), "Select RP1210 Data Link");
    EXPECT_EQ(w.kvaserConnectionWindow()->windowTitle(), "Select Kvaser channel and baud rate");
    EXPECT_EQ(w.vectorWin->windowTitle(), "Select Vector channel and baud rate");
    EXPECT_FALSE(w.rp1210Win->isWindow()); // a page of the tab widget, not a dialog of its own

    w.tabBar()->ensurePolished();
    EXPECT_EQ(w.tabBar()->font().pixelSize(), 16);
    EXPECT_TRUE(w.tabBar()->styleSheet().contains("width: 150px"));
    EXPECT_TRUE(w.tabBar()->styleSheet().contains("height: 30px"));

    for (QCheckBox* box : { w.rp1210Win->autoConnectCheckbox, w.kvaserConnectionWindow()->autoConnectCheckbox,
             w.vectorWin->autoConnectCheckbox }) {
        EXPECT_EQ(box->text(), "Automatically connect to this device");
        EXPECT_EQ(box->font().pointSize(), 12);
    }
    for (QDialogButtonBox* box :
        { w.rp1210Win->buttonBox, w.kvaserConnectionWindow()->buttonBox, w.vectorWin->buttonBox }) {
        EXPECT_EQ(buttonOf(box, QDialogButtonBox::AcceptRole)->text(), "OK");
        EXPECT_EQ(buttonOf(box, QDialogButtonBox::RejectRole)->text(), "Cancel");
        EXPECT_EQ(box->orientation(), Qt::Horizontal);
    }
    EXPECT_EQ(w.rp1210Win->cmbVendor->minimumWidth(), 240);
    EXPECT_EQ(w.rp1210Win->cmbBaud->maximumWidth(), 160);
    EXPECT_EQ(w.rp1210Win->cmbChannel->font().pointSize(), 12);
    EXPECT_EQ(w.vectorWin->channelDropdown->minimumWidth(), 240);
    EXPECT_TRUE(requests.names.isEmpty());
}

TEST_F(AdapterWindowTest, Rp1210TabListsTheFakeVendorWithItsDevicesSpeedsAndChannels)
{
    noAutoConnect();
    AdapterWindow w(*client, AdapterWindow::MAIN, nullptr, &settings());
    AdapterSelectionWindow* t = w.rp1210Win;
    EXPECT_EQ(itemsOf(t->cmbVendor), QStringList { "TARVIKFAKE - Tarvik Bench Fake RP1210 Adapter" });
    EXPECT_EQ(itemsOf(t->cmbDevice),
        (QStringList { "1 - Fake adapter on the virtual bus, one channel",
            "2 - Fake adapter on the virtual bus, two channels" }));
    EXPECT_EQ(itemsOf(t->cmbBaud), (QStringList { "250", "500", "1000", "Auto" }));
    EXPECT_EQ(t->cmbBaud->currentText(), "Auto"); // the saved default
    EXPECT_EQ(itemsOf(t->cmbChannel), QStringList { "1" });
    t->cmbDevice->setCurrentIndex(1);
    EXPECT_EQ(itemsOf(t->cmbChannel), (QStringList { "1", "2" }));
    EXPECT_FALSE(GlobalSignals().rp121032_missing);
}

TEST_F(AdapterWindowTest, KvaserTabListsEveryCanlibChannelWithItsCanlibNumberAndTheBitRates)
{
    noAutoConnect();
    AdapterWindow w(*client, AdapterWindow::MAIN, nullptr, &settings());
    KvaserConnectionWindow* t = w.kvaserConnectionWindow();
    ASSERT_NE(t, nullptr);
    // The virtual interface's channels are 0 and 1 on their interface, 2 and 3 in CANlib.
    EXPECT_EQ(itemsOf(t->channelDropdown), (QStringList { kLeaf, kMemorator, kVirtual2, kVirtual3 }));
    EXPECT_EQ(t->nameChannelDict.value(kVirtual2), 2);
    EXPECT_EQ(t->nameChannelDict.value(kVirtual3), 3);
    EXPECT_EQ(itemsOf(t->baudDropdwon),
        (QStringList { "1M", "500K", "250K", "125K", "100K", "62K", "50K", "83K", "10K" }));
}

TEST_F(AdapterWindowTest, VectorTabListsTheConfigurationsThatAreNotVirtualAndTheBitRates)
{
    noAutoConnect();
    AdapterWindow w(*client, AdapterWindow::MAIN, nullptr, &settings());
    VectorConnectionWindow* t = w.vectorWin;
    EXPECT_TRUE(t->isDriverLoaded());
    EXPECT_EQ(t->missingDriverLabel, nullptr);
    EXPECT_EQ(itemsOf(t->channelDropdown), QStringList { kVN1630 });
    EXPECT_EQ(t->nameChannelDict.value(kVN1630, -1), kVN1630HwChannel)
        << "the hardware channel, not the list index";
    EXPECT_EQ(itemsOf(t->baudDropdwon), (QStringList { "125k", "250k", "500k", "1000k", "all" }));
}

// Table of the two bit-rate tables: each entry and what it passes.
TEST(BitRateTables, EntriesPassTheirRatesAndUnknownTextsPassNone)
{
    const QList<QPair<QString, std::optional<long>>> kvaser {
        { "1M", canlib::kBitrate1M },
        { "500K", canlib::kBitrate500K },
        { "250K", canlib::kBitrate250K },
        { "125K", canlib::kBitrate125K },
        { "100K", canlib::kBitrate100K },
        { "62K", canlib::kBitrate62K },
        { "50K", canlib::kBitrate50K },
        { "83K", canlib::kBitrate83K },
        { "10K", canlib::kBitrate10K },
        { "500k", std::nullopt },
        { "", std::nullopt },
        { "all", std::nullopt },
    };
    for (const auto& c : kvaser)
        EXPECT_EQ(KvaserConnectionWindow::bitRateOf(c.first), c.second) << c.first.toStdString();
    const QList<QPair<QString, std::optional<int>>> vector {
        { "125k", 125000 },
        { "250k", 250000 },
        { "500k", 500000 },
        { "1000k", 1000000 },
        { "all", std::nullopt },
        { "500K", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& c : vector)
        EXPECT_EQ(VectorConnectionWindow::bitRateOf(c.first), c.second) << c.first.toStdString();
}

TEST(KvaserRowText, TheNumberAfterTheLastChannelWordBecomesTheCanlibNumber)
{
    const struct {
        const char* canlib;
        int channel;
        const char* row;
    } cases[] = {
        { "Leaf Light v2 (channel 0)", 3, "Leaf Light v2 (channel 3)" },
        { "Memorator (channel 1)", 12, "Memorator (channel 12)" },
        { "Two channel box (channel 1)", 5, "Two channel box (channel 5)" },
        { "No number here", 2, "No number here (channel 2)" },
        { "", 4, "Unknown device (channel 4)" },
        { "Box (channel )", 6, "Box (channel 6)" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(KvaserConnectionWindow::rowText(c.canlib, c.channel), QString(c.row)) << c.canlib;
}

TEST(DisplayText, ControlCharactersAreRemoved)
{
    EXPECT_EQ(AdapterTab::displayText(QString::fromUtf8("Evil\tVendor\x01\x1b[31m\r\n")), "EvilVendor[31m");
    EXPECT_EQ(AdapterTab::displayText(QString::fromUtf8("  J\xC3\xBCrgen's <b>Link</b> ")),
        QString::fromUtf8("J\xC3\xBCrgen's <b>Link</b>"));
}

// --- OK on each tab, in both uses ---------------------------------------------

struct OkCase {
    const char* name;
    A adapter;
    bool generator;
};
void PrintTo(const OkCase& c, std::ostream* os)
{
    *os << c.name;
}

class OkOnTab : public AdapterWindowTest, public ::testing::WithParamInterface<OkCase> { };

TEST_P(OkOnTab, SavesTheKeysOfItsUseSwitchesTheClientAndAsksForAConnectInMainUse)
{
    const OkCase c = GetParam();
    noAutoConnect();
    AdapterWindow w(*client, useName(c.generator), nullptr, &settings());
    const QByteArray before = files.fileBytes();
    client->change_client_variable(nameOf(otherThan(c.adapter)));
    GlobalVariables().setAdapterType(QStringLiteral("none"));
    w.show();
    ASSERT_TRUE(w.isVisible());

    switch (c.adapter) {
    case A::RP1210: {
        AdapterSelectionWindow* t = w.rp1210Win;
        t->cmbDevice->setCurrentIndex(1);
        t->cmbBaud->setCurrentText("500");
        t->cmbChannel->setCurrentIndex(1);
        t->autoConnectCheckbox->setChecked(false);
        clickOk(t->buttonBox);
        const QString s = c.generator ? "Generator" : "RP1210";
        EXPECT_EQ(files.fileValue(s, "last_dll"), QString("TARVIKFAKE"));
        EXPECT_EQ(files.fileValue(s, "last_device"), QString("1"));
        EXPECT_EQ(files.fileValue(s, "autoconnect"), QString("0"));
        EXPECT_EQ(files.fileValue(s, "baud"), QString("500"));
        EXPECT_EQ(files.fileValue(s, "channel"), QString("2"));
        // The other use's section is untouched.
        const QString other = c.generator ? "RP1210" : "Generator";
        EXPECT_EQ(files.fileValue(other, "last_dll"), QString(""));
        EXPECT_EQ(files.fileValue(other, "autoconnect"), QString("1"));
        EXPECT_EQ(AdapterFactory::rp1210Of(*client).vendorIndex(), 0);
        EXPECT_EQ(AdapterFactory::rp1210Of(*client).deviceIndex(), 1);
        const int infoLines = files.logLines("INFO")
                                  .filter("MAIN Connected Adapter: vendor: TARVIKFAKE, device: Fake Link 2, "
                                          "baud rate: 500, channel: 2")
                                  .size();
        EXPECT_EQ(infoLines, c.generator ? 0 : 1);
        break;
    }
    case A::Kvaser: {
        KvaserConnectionWindow* t = w.kvaserConnectionWindow();
        t->channelDropdown->setCurrentText(kVirtual3);
        t->baudDropdwon->setCurrentText("250K");
        t->autoConnectCheckbox->setChecked(false);
        clickOk(t->buttonBox);
        const QString s = c.generator ? "Generator_Kvaser" : "Kvaser";
        EXPECT_EQ(files.fileValue(s, "name"), kVirtual3);
        EXPECT_EQ(files.fileValue(s, "channel"), QString("3"));
        EXPECT_EQ(files.fileValue(s, "baud"), QString("250K"));
        EXPECT_EQ(files.fileValue(s, "autoconnect"), QString("0"));
        EXPECT_EQ(files.fileValue(c.generator ? "Kvaser" : "Generator_Kvaser", "name"), QString(""));
        const TarvikKvaserClient* k = AdapterFactory::kvaserOf(*client);
        EXPECT_EQ(k->channel(), 3);
        EXPECT_EQ(k->baud(), canlib::kBitrate250K);
        EXPECT_EQ(k->flag(), canlib::kOpenAcceptVirtual);
        EXPECT_EQ(k->name(), "Fake Virtual CAN Driver (channel 1)"); // CANlib's own name
        break;
    }
    case A::Vector: {
        VectorConnectionWindow* t = w.vectorWin;
        t->baudDropdwon->setCurrentText("1000k");
        t->autoConnectCheckbox->setChecked(false);
        clickOk(t->buttonBox);
        const QString s = c.generator ? "Generator_Vector" : "Vector";
        EXPECT_EQ(files.fileValue(s, "name"), kVN1630);
        EXPECT_EQ(files.fileValue(s, "channel"), QString::number(kVN1630HwChannel));
        EXPECT_EQ(files.fileValue(s, "baud"), QString("1000k"));
        EXPECT_EQ(files.fileValue(s, "autoconnect"), QString("0"));
        EXPECT_EQ(files.fileValue(c.generator ? "Vector" : "Generator_Vector", "name"), QString(""));
        EXPECT_EQ(AdapterFactory::vectorOf(*client).name(), kVN1630);
        EXPECT_EQ(AdapterFactory::vectorOf(*client).channel(), kVN1630HwChannel);
        EXPECT_EQ(AdapterFactory::vectorOf(*client).baud(), std::optional<int>(1000000));
        // The connect opens that configuration: on the fake driver's third
        // place, the VN1630A, not on the first virtual channel.
        fakedrivers::fakeControl(drivers->vxlLibrary, "reset");
        ASSERT_TRUE(AdapterFactory::vectorOf(*client).connect().ok());
        EXPECT_TRUE(fakedrivers::fakeQuery(drivers->vxlLibrary, "calls")
                        .contains(QStringLiteral("xlOpenPort TarvikUDS %1 ").arg(1 << kVN1630Index)))
            << fakedrivers::fakeQuery(drivers->vxlLibrary, "calls").toStdString();
        AdapterFactory::vectorOf(*client).disconnect();
        break;
    }
    }
    EXPECT_NE(files.fileBytes(), before);
    EXPECT_EQ(files.fileValue("Adapter_Type", c.generator ? "generator" : "main"), nameOf(c.adapter));
    EXPECT_EQ(files.fileValue("Adapter_Type", c.generator ? "main" : "generator"), QString(""));
    EXPECT_EQ(client->adapter(), c.adapter);
    EXPECT_EQ(GlobalVariables().adapterType(), c.generator ? QString("none") : nameOf(c.adapter));
    EXPECT_EQ(requests.names, c.generator ? QStringList {} : QStringList { "UserConnect" });
    EXPECT_FALSE(w.isVisible());
}

INSTANTIATE_TEST_SUITE_P(Tabs, OkOnTab,
    ::testing::Values(OkCase { "RP1210Main", A::RP1210, false },
        OkCase { "RP1210Generator", A::RP1210, true }, OkCase { "KvaserMain", A::Kvaser, false },
        OkCase { "KvaserGenerator", A::Kvaser, true }, OkCase { "VectorMain", A::Vector, false },
        OkCase { "VectorGenerator", A::Vector, true }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdapterWindowTest, CancelSavesNothingAppliesNothingAndOnlyHides)
{
    noAutoConnect();
    AdapterWindow w(*client, AdapterWindow::MAIN, nullptr, &settings());
    const QByteArray before = files.fileBytes();
    client->change_client_variable("Vector");
    const int kvaserChannel = AdapterFactory::kvaserOf(*client)->channel();
    for (QDialogButtonBox* box :
        { w.rp1210Win->buttonBox, w.kvaserConnectionWindow()->buttonBox, w.vectorWin->buttonBox }) {
        w.show();
        w.kvaserConnectionWindow()->channelDropdown->setCurrentIndex(3);
        clickCancel(box);
        EXPECT_FALSE(w.isVisible());
    }
    EXPECT_EQ(files.fileBytes(), before);
    EXPECT_EQ(client->adapter(), A::Vector);
    EXPECT_EQ(AdapterFactory::kvaserOf(*client)->channel(), kvaserChannel);
    EXPECT_TRUE(requests.names.isEmpty());
}

TEST_F(AdapterWindowTest, EscapeOnATabHidesTheWindowAndKeepsTheTab)
{
    noAutoConnect();
    AdapterWindow w(*client, AdapterWindow::MAIN, nullptr, &settings());
    for (QWidget* tab :
        { static_cast<QWidget*>(w.rp1210Win), w.kvaserWin, static_cast<QWidget*>(w.vectorWin) }) {
        w.show();
        w.setCurrentWidget(tab);
        ASSERT_TRUE(tab->isVisible());
        QTest::keyClick(tab, Qt::Key_Escape);
        EXPECT_FALSE(w.isVisible());
        w.show();
        w.setCurrentWidget(tab);
        EXPECT_TRUE(tab->isVisible());
        w.hide();
    }
    EXPECT_TRUE(requests.names.isEmpty());
}

TEST_F(AdapterWindowTest, KvaserAndVectorKeysAreWrittenAtOnceRp1210KeysByTheTabsOwnSave)
{
    noAutoConnect();
    AdapterWindow w(*client, AdapterWindow::MAIN, nullptr, &settings());
    w.kvaserConnectionWindow()->saveConfig("Some (channel 5)", 5, "10K");
    EXPECT_EQ(files.fileValue("Kvaser", "name"), QString("Some (channel 5)"));
    EXPECT_EQ(files.fileValue("Kvaser", "channel"), QString("5"));
    EXPECT_EQ(files.fileValue("Kvaser", "baud"), QString("10K"));
    EXPECT_EQ(files.fileValue("Adapter_Type", "main"), QString("Kvaser"));
    w.vectorWin->saveConfig("Other", 4, "all");
    EXPECT_EQ(files.fileValue("Vector", "name"), QString("Other"));
    EXPECT_EQ(files.fileValue("Vector", "baud"), QString("all"));
    // The RP1210 keys live in memory until the tab's save writes the whole file.
    settings().setLastDLL("ELSEWHERE");
    EXPECT_EQ(files.fileValue("RP1210", "last_dll"), QString(""));
    w.rp1210Win->cmbBaud->setCurrentText("1000");
    w.rp1210Win->saveConfig();
    EXPECT_EQ(files.fileValue("RP1210", "last_dll"), QString("TARVIKFAKE"));
    EXPECT_EQ(files.fileValue("RP1210", "baud"), QString("1000"));
    EXPECT_EQ(files.fileValue("Adapter_Type", "main"), QString("RP1210"));
}

// A main-use OK on the Vector tab while the RP1210 adapter is connected: the
// RP1210 adapter is disconnected and Vector is current before UserConnect.
TEST_F(AdapterWindowTest, MainOkSwitchesAndDisconnectsBeforeUserConnect)
{
    noAutoConnect();
    fakedrivers::fakeControl(drivers->rp1210Library, "claim_ms=10");
    client->change_client_variable("RP1210");
    const AdapterResult id = client->connect(RP1210::getJ1939ProtocolString("Auto", "1"));
    ASSERT_TRUE(id.ok()) << client->resultText(id).toStdString();
    ASSERT_TRUE(AdapterFactory::rp1210Of(*client).isConnected());

    AdapterWindow w(*client, AdapterWindow::MAIN, nullptr, &settings());
    std::optional<A> adapterAtConnect;
    std::optional<bool> rp1210ConnectedAtConnect;
    requests.onUserConnect = [&] {
        adapterAtConnect = client->adapter();
        rp1210ConnectedAtConnect = AdapterFactory::rp1210Of(*client).isConnected();
    };
    clickOk(w.vectorWin->buttonBox);
    ASSERT_TRUE(adapterAtConnect.has_value());
    EXPECT_EQ(*adapterAtConnect, A::Vector);
    EXPECT_FALSE(*rp1210ConnectedAtConnect);
}

// In generator use OK only makes the adapter current: the open one stays open.
TEST_F(AdapterWindowTest, GeneratorOkKeepsTheAdapterInUseConnected)
{
    noAutoConnect();
    client->change_client_variable("Vector");
    AdapterFactory::vectorOf(*client).update_variables(kVN1630, kVN1630HwChannel, 500000);
    ASSERT_TRUE(client->connect().ok());
    AdapterWindow w(*client, AdapterWindow::GENERATOR, nullptr, &settings());
    clickOk(w.rp1210Win->buttonBox);
    EXPECT_EQ(client->adapter(), A::RP1210);
    EXPECT_TRUE(AdapterFactory::vectorOf(*client).isOpen());
    EXPECT_TRUE(requests.names.isEmpty());
    client->change_client_variable("Vector");
    client->disconnect();
}

TEST_F(AdapterWindowTest, AFailedSaveIsShownAndTheChoiceStaysInMemory)
{
    noAutoConnect();
    // The settings file's folder goes away under the store.
    const QString sub = files.dir.filePath("sub");
    ASSERT_TRUE(QDir().mkpath(sub));
    UDSConfigSettings store(sub + "/uds_config.ini");
    store.setLastAdapterType(QString());
    AdapterWindow w(*client, AdapterWindow::MAIN, nullptr, &store);
    ASSERT_TRUE(QDir(sub).removeRecursively());
    ASSERT_TRUE(testsupport::writeFile(sub, "not a folder"));

    for (QDialogButtonBox* box : { w.rp1210Win->buttonBox, w.vectorWin->buttonBox }) {
        w.show();
        clickOk(box);
        QList<QMessageBox*> boxes;
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* m = qobject_cast<QMessageBox*>(top); m && m->isVisible())
                boxes << m;
        }
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_TRUE(boxes[0]->text().contains(sub + "/uds_config.ini"));
        EXPECT_EQ(boxes[0]->textFormat(), Qt::PlainText);
        boxes[0]->done(QMessageBox::Ok);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(w.isVisible());
    }
    EXPECT_EQ(store.getLastDLL(), "TARVIKFAKE");
    EXPECT_EQ(store.getVectorLastName(), kVN1630);
    EXPECT_EQ(store.getLastAdapterType(), "Vector");
    EXPECT_EQ(client->adapter(), A::Vector);
}

// --- Kvaser rows and their open flags ---------------------------------------------

TEST_F(AdapterWindowTest, KvaserRowsHoldingVirtualOpenWithTheAcceptVirtualFlag)
{
    noAutoConnect();
    AdapterWindow w(*client, AdapterWindow::MAIN, nullptr, &settings());
    KvaserConnectionWindow* t = w.kvaserConnectionWindow();
    const struct {
        int row;
        int channel;
        int flag;
    } cases[] = { { 0, 0, canlib::kOpenNoFlag }, { 1, 1, canlib::kOpenNoFlag },
        { 2, 2, canlib::kOpenAcceptVirtual }, { 3, 3, canlib::kOpenAcceptVirtual } };
    for (const auto& c : cases) {
        t->channelDropdown->setCurrentIndex(c.row);
        t->connectKvaser();
        EXPECT_EQ(AdapterFactory::kvaserOf(*client)->channel(), c.channel) << c.row;
        EXPECT_EQ(AdapterFactory::kvaserOf(*client)->flag(), c.flag) << c.row;
    }
    EXPECT_EQ(KvaserConnectionWindow::openFlagsFor("my VIRTUAL one"), canlib::kOpenAcceptVirtual);
    EXPECT_EQ(KvaserConnectionWindow::openFlagsFor("Virt ual"), canlib::kOpenNoFlag);
}

// --- saved selections and auto-connect at start --------------------------------

struct AutoCase {
    const char* name;
    A adapter;
    bool generator;
    bool autoConnect;
};
void PrintTo(const AutoCase& c, std::ostream* os)
{
    *os << c.name;
}

class AutoConnectAtStart : public AdapterWindowTest, public ::testing::WithParamInterface<AutoCase> { };

// The saved selections point at rows other than the first; with auto-connect
// the shown rows are applied, without it the client keeps the saved values.
TEST_P(AutoConnectAtStart, AppliesTheShownSelectionAndAsksForAConnectInMainUseOnly)
{
    const AutoCase c = GetParam();
    UDSConfigSettings& s = settings();
    const QString type = nameOf(c.adapter);
    // The other use names another tab: only the type of this use decides.
    const QString other = nameOf(otherThan(c.adapter));
    s.setLastAdapterType(c.generator ? other : type);
    s.setLastAdapterType_generator(c.generator ? type : other);
    if (c.generator) {
        s.setAutoConnect_generator(c.autoConnect);
        s.setLastDevice_generator(1);
        s.setKvaserLastName_generator(kMemorator);
        s.setKvaserLastChannel_generator(3);
        s.setKvaserAutoConnect_generator(c.autoConnect);
        s.setVectorLastName_generator(kVN1630);
        s.setVectorLastChannel_generator(7);
        s.setVectorLastBaud_generator("250k");
        s.setVectorAutoConnect_generator(c.autoConnect);
    } else {
        s.setAutoConnect(c.autoConnect);
        s.setLastDevice(1);
        s.setKvaserLastName(kMemorator);
        s.setKvaserLastChannel(3);
        s.setKvaserAutoConnect(c.autoConnect);
        s.setVectorLastName(kVN1630);
        s.setVectorLastChannel(7);
        s.setVectorLastBaud("250k");
        s.setVectorAutoConnect(c.autoConnect);
    }
    ASSERT_TRUE(s.writeToFile());
    AdapterFactory::rp1210Of(*client).setDeviceIndex(0);
    const QByteArray before = files.fileBytes();
    const A current = client->adapter();

    AdapterWindow w(*client, useName(c.generator), nullptr, &s);
    const bool applies = c.autoConnect;
    EXPECT_EQ(requests.names, applies && !c.generator ? QStringList { "StartConnect" } : QStringList {});

    // RP1210: the saved device row (1), applied only by the auto-connect.
    EXPECT_EQ(AdapterFactory::rp1210Of(*client).deviceIndex(), applies && c.adapter == A::RP1210 ? 1 : 0);
    // Kvaser: the saved row shows channel 1; the saved channel 3 is handed
    // over as it is unless the auto-connect applies the row.
    EXPECT_EQ(w.kvaserConnectionWindow()->channelDropdown->currentText(), kMemorator);
    EXPECT_EQ(AdapterFactory::kvaserOf(*client)->channel(), applies && c.adapter == A::Kvaser ? 1 : 3);
    // Vector: the saved channel 7 as it is, or the shown row's channel.
    EXPECT_EQ(w.vectorWin->channelDropdown->currentText(), kVN1630);
    EXPECT_EQ(w.vectorWin->baudDropdwon->currentText(), "250k");
    EXPECT_EQ(AdapterFactory::vectorOf(*client).channel(),
        applies && c.adapter == A::Vector ? kVN1630HwChannel : 7);
    EXPECT_EQ(AdapterFactory::vectorOf(*client).baud(), std::optional<int>(250000));

    // Nothing is saved and the client is not switched.
    EXPECT_EQ(files.fileBytes(), before);
    EXPECT_EQ(client->adapter(), current);
    EXPECT_FALSE(w.isVisible());
}

INSTANTIATE_TEST_SUITE_P(SavedTypes, AutoConnectAtStart,
    ::testing::Values(AutoCase { "RP1210Main", A::RP1210, false, true },
        AutoCase { "RP1210MainOff", A::RP1210, false, false },
        AutoCase { "RP1210Generator", A::RP1210, true, true },
        AutoCase { "KvaserMain", A::Kvaser, false, true },
        AutoCase { "KvaserMainOff", A::Kvaser, false, false },
        AutoCase { "KvaserGenerator", A::Kvaser, true, true },
        AutoCase { "VectorMain", A::Vector, false, true },
        AutoCase { "VectorMainOff", A::Vector, false, false },
        AutoCase { "VectorGenerator", A::Vector, true, true }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdapterWindowTest, AnUnlistedSavedNameShowsTheFirstRowAndAutoConnectAppliesIt)
{
    for (bool autoConnect : { false, true }) {
        requests.names.clear();
        settings().setLastAdapterType("Kvaser");
        settings().setKvaserLastName("Gone Interface (channel 0)");
        settings().setKvaserLastChannel(3);
        settings().setKvaserAutoConnect(autoConnect);
        AdapterWindow w(*client, AdapterWindow::MAIN, nullptr, &settings());
        EXPECT_EQ(w.kvaserConnectionWindow()->channelDropdown->currentIndex(), 0);
        EXPECT_EQ(AdapterFactory::kvaserOf(*client)->channel(), autoConnect ? 0 : 3);
        EXPECT_EQ(requests.names, autoConnect ? QStringList { "StartConnect" } : QStringList {});
    }
}

TEST_F(AdapterWindowTest, FreshSettingsShowTheFirstRowsAndDoNotAutoConnectOtherTabs)
{
    // The defaults: empty names and bauds, auto-connect on, adapter type RP1210.
    AdapterWindow w(*client, AdapterWindow::MAIN, nullptr, &settings());
    EXPECT_EQ(w.kvaserConnectionWindow()->channelDropdown->currentIndex(), 0);
    EXPECT_EQ(w.kvaserConnectionWindow()->baudDropdwon->currentText(), "1M");
    EXPECT_TRUE(w.kvaserConnectionWindow()->autoConnectCheckbox->isChecked());
    EXPECT_EQ(w.vectorWin->channelDropdown->currentIndex(), 0);
    EXPECT_EQ(w.vectorWin->baudDropdwon->currentText(), "125k");
    // The saved empty baud passes no bit rate.
    EXPECT_EQ(AdapterFactory::vectorOf(*client).baud(), std::nullopt);
    EXPECT_EQ(AdapterFactory::vectorOf(*client).name(), "");
    // Only the RP1210 tab (the saved type) asked for a connect.
    EXPECT_EQ(requests.names, QStringList { "StartConnect" });
}

// CANlib refuses to describe a channel it does not list: the tab is still
// built, the refusal is logged, and OK still saves and switches.
TEST_F(AdapterWindowTest, ASavedKvaserChannelCanlibDoesNotListIsLoggedAndOkStillWorks)
{
    noAutoConnect();
    settings().setKvaserLastChannel(9);
    settings().setKvaserLastName("Gone (channel 9)");
    AdapterWindow w(*client, AdapterWindow::MAIN, nullptr, &settings());
    EXPECT_EQ(AdapterFactory::kvaserOf(*client)->channel(), 9);
    EXPECT_EQ(AdapterFactory::kvaserOf(*client)->name(), "");
    EXPECT_EQ(files.logLines("ERROR").filter("CANlib lists no channel 9").size(), 1);
    EXPECT_EQ(w.kvaserConnectionWindow()->channelDropdown->count(), 4);
    clickOk(w.kvaserConnectionWindow()->buttonBox);
    EXPECT_EQ(files.fileValue("Kvaser", "channel"), QString("0"));
    EXPECT_EQ(files.fileValue("Kvaser", "name"), kLeaf);
    EXPECT_EQ(client->adapter(), A::Kvaser);
    EXPECT_EQ(requests.names, QStringList { "UserConnect" });
}

// --- show and the saved adapter type ---------------------------------------------

TEST_F(AdapterWindowTest, ShowOpensOnTheTabOfTheSavedTypeOfItsUse)
{
    const struct {
        const char* saved;
        int tab;
    } cases[]
        = { { "RP1210", 0 }, { "Kvaser", 1 }, { "Vector", 2 }, { "", 0 }, { "vector", 0 }, { "CAN", 0 } };
    noAutoConnect();
    AdapterWindow mainWindow(*client, AdapterWindow::MAIN, nullptr, &settings());
    AdapterWindow generatorWindow(*client, AdapterWindow::GENERATOR, nullptr, &settings());
    for (const auto& c : cases) {
        settings().setLastAdapterType(c.saved);
        settings().setLastAdapterType_generator("Kvaser");
        mainWindow.show();
        EXPECT_EQ(mainWindow.currentIndex(), c.tab) << c.saved;
        EXPECT_TRUE(mainWindow.isVisible());
        mainWindow.hide();
        settings().setLastAdapterType("Kvaser");
        settings().setLastAdapterType_generator(c.saved);
        generatorWindow.show();
        EXPECT_EQ(generatorWindow.currentIndex(), c.tab) << c.saved;
        generatorWindow.hide();
    }
}

TEST_F(AdapterWindowTest, ConnectButtonPressedShowsTheMainUseWindowOnly)
{
    noAutoConnect();
    settings().setLastAdapterType("Vector");
    AdapterWindow mainWindow(*client, AdapterWindow::MAIN, nullptr, &settings());
    AdapterWindow generatorWindow(*client, AdapterWindow::GENERATOR, nullptr, &settings());
    emit GlobalSignals().GUI.ConnectButtonPressed();
    EXPECT_TRUE(mainWindow.isVisible());
    EXPECT_EQ(mainWindow.currentIndex(), 2);
    EXPECT_FALSE(generatorWindow.isVisible());
}

// --- odd vendor INI files ---------------------------------------------------------

struct IniCase {
    const char* name;
    QStringList apiNames;
    QMap<QString, QByteArray> inis;
    QStringList vendorRows;
    QStringList deviceRows;
    QStringList baudRows;
    int channels; // entries "1" to this
    bool missing; // rp121032_missing
};
void PrintTo(const IniCase& c, std::ostream* os)
{
    *os << c.name;
}

class OddIni : public AdapterWindowTest, public ::testing::WithParamInterface<IniCase> { };

TEST_P(OddIni, CrashesNothingAndOffersWhatCanBeUsed)
{
    const IniCase& c = GetParam();
    Rp1210Folder folder(c.apiNames, c.inis);
    auto odd = clientOn(folder.path());
    noAutoConnect();
    AdapterWindow w(*odd, AdapterWindow::MAIN, nullptr, &settings());
    AdapterSelectionWindow* t = w.rp1210Win;
    EXPECT_EQ(itemsOf(t->cmbVendor), c.vendorRows);
    EXPECT_EQ(itemsOf(t->cmbDevice), c.deviceRows);
    EXPECT_EQ(itemsOf(t->cmbBaud), c.baudRows);
    QStringList channels;
    for (int n = 1; n <= c.channels; ++n)
        channels << QString::number(n);
    EXPECT_EQ(itemsOf(t->cmbChannel), channels);
    EXPECT_EQ(GlobalSignals().rp121032_missing, c.missing);
    // The rows shown are the vendors' own positions.
    for (int row = 0; row < t->cmbVendor->count(); ++row) {
        const int position = t->vendorPositionOfRow(row);
        ASSERT_GE(position, 0);
        EXPECT_TRUE(t->cmbVendor->itemText(row).startsWith(
            AdapterFactory::rp1210Of(*odd).vendors().at(position).apiName));
    }
    // Every row of every list can be chosen and applied.
    for (int v = 0; v < t->cmbVendor->count(); ++v) {
        t->cmbVendor->setCurrentIndex(v);
        for (int d = 0; d < t->cmbDevice->count(); ++d) {
            t->cmbDevice->setCurrentIndex(d);
            t->connectAdpater();
            EXPECT_EQ(AdapterFactory::rp1210Of(*odd).vendorIndex(), t->vendorPositionOfRow(v));
            EXPECT_EQ(AdapterFactory::rp1210Of(*odd).deviceIndex(), d);
        }
    }
}

const QList<DeviceSpec> kOneDevice { { "1", "Link", "1" } };

INSTANTIATE_TEST_SUITE_P(Files, OddIni,
    ::testing::Values(
        IniCase { "NoDevices", { "V1" }, { { "V1", vendorIni("Vendor One", {}, QString("250,500")) } },
            { "V1 - Vendor One" }, {}, { "250", "500" }, 0, false },
        IniCase { "ChannelCountZero", { "V1" },
            { { "V1", vendorIni("Vendor One", { { "1", "Link", "0" } }, QString("250")) } },
            { "V1 - Vendor One" }, { "1 - Link" }, { "250" }, 1, false },
        IniCase { "ChannelCountMissing", { "V1" },
            { { "V1", vendorIni("Vendor One", { { "1", "Link", "" } }, QString("250")) } },
            { "V1 - Vendor One" }, { "1 - Link" }, { "250" }, 1, false },
        IniCase { "ChannelCountNegative", { "V1" },
            { { "V1", vendorIni("Vendor One", { { "1", "Link", "-4" } }, QString("250")) } },
            { "V1 - Vendor One" }, { "1 - Link" }, { "250" }, 1, false },
        IniCase { "ChannelCountText", { "V1" },
            { { "V1", vendorIni("Vendor One", { { "1", "Link", "many" } }, QString("250")) } },
            { "V1 - Vendor One" }, { "1 - Link" }, { "250" }, 1, false },
        IniCase { "ChannelCountHuge", { "V1" },
            { { "V1", vendorIni("Vendor One", { { "1", "Link", "2000000000" } }, QString("250")) } },
            { "V1 - Vendor One" }, { "1 - Link" }, { "250" }, AdapterSelectionWindow::MAX_J1939_CHANNELS,
            false },
        IniCase { "ChannelCountBeyondInt", { "V1" },
            { { "V1", vendorIni("Vendor One", { { "1", "Link", "99999999999999" } }, QString("250")) } },
            { "V1 - Vendor One" }, { "1 - Link" }, { "250" }, 1, false },
        IniCase { "UnknownSpeeds", { "V1" },
            { { "V1", vendorIni("Vendor One", kOneDevice, QString("125,foo,, 9600 ,Auto")) } },
            { "V1 - Vendor One" }, { "1 - Link" }, { "125", "foo", "9600", "Auto" }, 1, false },
        IniCase { "ControlCharacters", { "V1" },
            { { "V1",
                vendorIni(QString::fromUtf8("Evil\x01 Vendor\x1b[2J"), { { "1", "Li\x07nk", "1" } },
                    QString::fromUtf8("250\x08,\x1b")) } },
            { "V1 - Evil Vendor[2J" }, { "1 - Link" }, { "250" }, 1, false },
        IniCase { "NoProtocolSpeed", { "V1" },
            { { "V1", vendorIni("Vendor One", kOneDevice, std::nullopt) } }, { "V1 - Vendor One" },
            { "1 - Link" }, { "Auto" }, 1, false },
        IniCase { "NoJ1939Protocol", { "V1" },
            { { "V1", vendorIni("Vendor One", kOneDevice, QString("250"), false) } }, { "V1 - Vendor One" },
            { "1 - Link" }, { "" }, 1, false },
        IniCase { "InvalidDeviceIdAndEmptyDescription", { "V1" },
            { { "V1", vendorIni("Vendor One", { { "x1", "Bad", "1" }, { "7", "", "2" } }, QString("250")) } },
            { "V1 - Vendor One" }, { "(Invalid Device)", "7" }, { "250" }, 1, false },
        IniCase { "MissingVendorName", { "V1" }, { { "V1", vendorIni("", kOneDevice, QString("250")) } },
            { "V1 - (Vendor Name Missing)" }, { "1 - Link" }, { "250" }, 1, false },
        IniCase { "VendorIniMissing", { "V0", "V1" },
            { { "V1", vendorIni("Vendor One", kOneDevice, QString("250")) } }, { "V1 - Vendor One" },
            { "1 - Link" }, { "250" }, 1, false },
        IniCase { "Vrp32Skipped", { "VRP32", "V1" },
            { { "VRP32", vendorIni("Old", kOneDevice, QString("125")) },
                { "V1", vendorIni("Vendor One", kOneDevice, QString("250")) } },
            { "V1 - Vendor One" }, { "1 - Link" }, { "250" }, 1, false },
        IniCase { "ApiNameWithAPath", { "../V1" }, {}, {}, {}, { "" }, 0, true },
        IniCase { "NoVendors", {}, {}, {}, {}, { "" }, 0, true }),
    [](const auto& info) { return std::string(info.param.name); });

struct NoDeviceOkCase {
    const char* name;
    bool generator;
};
void PrintTo(const NoDeviceOkCase& c, std::ostream* os)
{
    *os << c.name;
}

class OkWithoutDevices : public AdapterWindowTest, public ::testing::WithParamInterface<NoDeviceOkCase> { };

TEST_P(OkWithoutDevices, MainUseSavesNothingGeneratorUseSavesNoDevice)
{
    const bool generator = GetParam().generator;
    Rp1210Folder folder({ "V1" }, { { "V1", vendorIni("Vendor One", {}, QString("250,500")) } });
    auto odd = clientOn(folder.path());
    noAutoConnect();
    AdapterWindow w(*odd, useName(generator), nullptr, &settings());
    odd->change_client_variable("Vector");
    const QByteArray before = files.fileBytes();
    w.show();
    clickOk(w.rp1210Win->buttonBox);
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(requests.names.isEmpty());
    if (!generator) {
        EXPECT_EQ(files.fileBytes(), before);
        EXPECT_EQ(odd->adapter(), A::Vector);
        EXPECT_EQ(files.logLines("ERROR").filter("has no device; nothing is saved").size(), 1);
        return;
    }
    EXPECT_EQ(files.fileValue("Generator", "last_dll"), QString("V1"));
    EXPECT_EQ(files.fileValue("Generator", "last_device"), QString("-1"));
    EXPECT_EQ(files.fileValue("Generator", "channel"), QString("1"));
    EXPECT_EQ(files.fileValue("Generator", "baud"), QString("250"));
    EXPECT_EQ(files.fileValue("Adapter_Type", "generator"), QString("RP1210"));
    EXPECT_EQ(odd->adapter(), A::RP1210);
}

INSTANTIATE_TEST_SUITE_P(Uses, OkWithoutDevices,
    ::testing::Values(NoDeviceOkCase { "Main", false }, NoDeviceOkCase { "Generator", true }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdapterWindowTest, WithoutAnyVendorOkSavesAndSwitchesNothingAndAutoConnectAsksNothing)
{
    Rp1210Folder folder({}, {});
    auto none = clientOn(folder.path());
    // Saved type RP1210 with auto-connect on (the defaults).
    AdapterWindow w(*none, AdapterWindow::MAIN, nullptr, &settings());
    EXPECT_TRUE(GlobalSignals().rp121032_missing);
    EXPECT_TRUE(requests.names.isEmpty());
    none->change_client_variable("Vector");
    const QByteArray before = files.fileBytes();
    w.show();
    clickOk(w.rp1210Win->buttonBox);
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(files.fileBytes(), before);
    EXPECT_EQ(none->adapter(), A::Vector);
    EXPECT_TRUE(requests.names.isEmpty());
}

// Three vendors: ALPHAX before ALPHA (a name holding another), BRAVO with
// speeds that hold one another and two two-channel devices.
struct SavedCase {
    const char* name;
    const char* dll;
    int device;
    const char* baud;
    int channel;
    int vendorRow;
    int deviceRow;
    const char* shownBaud;
    const char* shownChannel;
};
void PrintTo(const SavedCase& c, std::ostream* os)
{
    *os << c.name;
}

class SavedSelection : public AdapterWindowTest, public ::testing::WithParamInterface<SavedCase> { };

TEST_P(SavedSelection, ShowsTheSavedRowsOrTheFirstOnes)
{
    const SavedCase& c = GetParam();
    Rp1210Folder folder({ "ALPHAX", "ALPHA", "BRAVO" },
        { { "ALPHAX", vendorIni("Alpha Extra", kOneDevice, QString("250,Auto")) },
            { "ALPHA", vendorIni("Alpha Adapters", kOneDevice, QString("250,500,Auto")) },
            { "BRAVO",
                vendorIni(
                    "Bravo Links", { { "1", "B1", "2" }, { "2", "B2", "2" } }, QString("125,1500,500")) } });
    auto three = clientOn(folder.path());
    noAutoConnect();
    for (bool generator : { false, true }) {
        UDSConfigSettings& s = settings();
        if (generator) {
            s.setLastDLL_generator(c.dll);
            s.setLastDevice_generator(c.device);
            s.setBaud_generator(c.baud);
            s.setChannel_generator(c.channel);
        } else {
            s.setLastDLL(c.dll);
            s.setLastDevice(c.device);
            s.setBaud(c.baud);
            s.setChannel(c.channel);
        }
        ASSERT_TRUE(s.writeToFile());
        AdapterWindow w(*three, useName(generator), nullptr, &s);
        AdapterSelectionWindow* t = w.rp1210Win;
        EXPECT_EQ(t->cmbVendor->currentIndex(), c.vendorRow) << generator;
        EXPECT_EQ(t->cmbDevice->currentIndex(), c.deviceRow) << generator;
        EXPECT_EQ(t->cmbBaud->currentText(), QString(c.shownBaud)) << generator;
        EXPECT_EQ(t->cmbChannel->currentText(), QString(c.shownChannel)) << generator;
        // OK applies and saves the row shown, whatever was saved.
        clickOk(t->buttonBox);
        const QString apiNames[] = { "ALPHAX", "ALPHA", "BRAVO" };
        EXPECT_EQ(AdapterFactory::rp1210Of(*three).vendorIndex(), c.vendorRow);
        EXPECT_EQ(files.fileValue(generator ? "Generator" : "RP1210", "last_dll"), apiNames[c.vendorRow]);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, SavedSelection,
    ::testing::Values(SavedCase { "ExactNameBeforeSubstring", "ALPHA", 0, "500", 1, 1, 0, "500", "1" },
        SavedCase { "SubstringAnyCase", "bravo", 1, "500", 2, 2, 1, "500", "2" },
        SavedCase { "ExactBaudBeforeOneHoldingIt", "BRAVO", 0, "500", 1, 2, 0, "500", "1" },
        SavedCase { "BaudHeldByAnEntry", "BRAVO", 0, "50", 1, 2, 0, "1500", "1" },
        SavedCase { "UnknownBaud", "BRAVO", 0, "9999", 1, 2, 0, "125", "1" },
        SavedCase { "SavedChannelBeyondTheDevice", "BRAVO", 1, "125", 3, 2, 1, "125", "1" },
        SavedCase { "DeviceBeyondTheList", "BRAVO", 5, "125", 2, 2, 0, "125", "2" },
        SavedCase { "UnknownVendor", "ZULU", 0, "Auto", 1, 0, 0, "Auto", "1" },
        SavedCase { "EmptyVendor", "", 0, "", 1, 0, 0, "250", "1" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdapterWindowTest, AVrp32VendorBeforeTheChosenOneIsNeitherListedNorApplied)
{
    Rp1210Folder folder({ "VRP32", "BRAVO" },
        { { "VRP32", vendorIni("Old", kOneDevice, QString("125")) },
            { "BRAVO",
                vendorIni("Bravo Links", { { "1", "B1", "2" }, { "2", "B2", "2" } }, QString("250,500")) } });
    auto two = clientOn(folder.path());
    noAutoConnect();
    AdapterWindow w(*two, AdapterWindow::MAIN, nullptr, &settings());
    AdapterSelectionWindow* t = w.rp1210Win;
    ASSERT_EQ(itemsOf(t->cmbVendor), QStringList { "BRAVO - Bravo Links" });
    t->cmbDevice->setCurrentIndex(1);
    clickOk(t->buttonBox);
    EXPECT_EQ(AdapterFactory::rp1210Of(*two).vendorIndex(), 1);
    EXPECT_EQ(AdapterFactory::rp1210Of(*two).getCurrentVendor().apiName, "BRAVO");
    EXPECT_EQ(AdapterFactory::rp1210Of(*two).getCurrentDevice().name, "Dev 2");
    EXPECT_EQ(files.fileValue("RP1210", "last_dll"), QString("BRAVO"));
    EXPECT_EQ(files.fileValue("RP1210", "last_device"), QString("1"));
}

TEST_F(AdapterWindowTest, CancelAfterChangingTheVendorKeepsTheChangedListsForTheNextShow)
{
    Rp1210Folder folder({ "ALPHA", "BRAVO" },
        { { "ALPHA", vendorIni("Alpha Adapters", kOneDevice, QString("250")) },
            { "BRAVO",
                vendorIni("Bravo Links", { { "1", "B1", "2" }, { "2", "B2", "2" } }, QString("125,500")) } });
    auto two = clientOn(folder.path());
    noAutoConnect();
    AdapterWindow w(*two, AdapterWindow::MAIN, nullptr, &settings());
    AdapterSelectionWindow* t = w.rp1210Win;
    const QByteArray before = files.fileBytes();
    w.show();
    t->cmbVendor->setCurrentIndex(1);
    EXPECT_EQ(itemsOf(t->cmbDevice), (QStringList { "1 - B1", "2 - B2" }));
    EXPECT_EQ(itemsOf(t->cmbBaud), (QStringList { "125", "500" }));
    EXPECT_EQ(itemsOf(t->cmbChannel), (QStringList { "1", "2" }));
    clickCancel(t->buttonBox);
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(files.fileBytes(), before);
    EXPECT_EQ(AdapterFactory::rp1210Of(*two).vendorIndex(), 0);
    w.show();
    EXPECT_EQ(t->cmbVendor->currentText(), "BRAVO - Bravo Links");
    EXPECT_EQ(itemsOf(t->cmbDevice), (QStringList { "1 - B1", "2 - B2" }));
}

// --- the connection loop reaches the fake adapter ---------------------------------

struct LoopCase {
    const char* name;
    A adapter;
    bool byOk; // false: auto-connect at start
};
void PrintTo(const LoopCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConnectionLoop : public AdapterWindowTest, public ::testing::WithParamInterface<LoopCase> { };

TEST_P(ConnectionLoop, ConnectsTheChosenAdapterAndReportsSuccess)
{
    const LoopCase c = GetParam();
    fakedrivers::fakeControl(drivers->rp1210Library, "claim_ms=10");
    ConnectionHandler handler(*client);
    handler.start();
    testsupport::GuiSpy results(&GlobalSignals(), &GlobalSignalsContainer::StatusBarError);
    const QString type = nameOf(c.adapter);

    if (c.byOk) {
        noAutoConnect();
        client->change_client_variable(nameOf(otherThan(c.adapter)));
    } else {
        // The saved type was chosen by the client at start; every tab auto-connects.
        settings().setLastAdapterType(type);
        client->change_client_variable(type);
    }
    settings().setKvaserLastName(kVirtual2);
    settings().setKvaserLastBaud("250K");
    settings().setVectorLastName(kVN1630);
    settings().setVectorLastBaud("250k");
    settings().setLastDevice(1);
    ASSERT_TRUE(settings().writeToFile());

    AdapterWindow w(*client, AdapterWindow::MAIN, nullptr, &settings());
    if (c.byOk) {
        QDialogButtonBox* box = c.adapter == A::RP1210 ? w.rp1210Win->buttonBox
            : c.adapter == A::Kvaser                   ? w.kvaserConnectionWindow()->buttonBox
                                                       : w.vectorWin->buttonBox;
        clickOk(box);
    }
    EXPECT_EQ(requests.names, c.byOk ? QStringList { "UserConnect" } : QStringList { "StartConnect" });

    auto succeeded = [&] {
        for (const QList<QVariant>& args : results) {
            bool number = false;
            const double code = args.at(0).toDouble(&number);
            if (number && args.at(0).type() != QVariant::String
                && client->translateErrorCode(code) == "NO_ERRORS")
                return true;
        }
        return false;
    };
    EXPECT_TRUE(testsupport::waitUntil(succeeded, 10000)) << results.count() << " results";
    handler.shutdown();
    client->stop_rx();
    client->disconnect();

    // The fake driver saw the chosen device, channel, flags and bit rate.
    switch (c.adapter) {
    case A::RP1210:
        EXPECT_TRUE(
            fakedrivers::fakeQuery(drivers->rp1210Library, "calls").contains("RP1210_ClientConnect 2 "));
        break;
    case A::Kvaser: {
        const QString calls = fakedrivers::fakeQuery(drivers->canlibLibrary, "calls");
        EXPECT_TRUE(calls.contains(QStringLiteral("canOpenChannel 2 %1").arg(canlib::kOpenAcceptVirtual)))
            << calls.toStdString();
        EXPECT_TRUE(calls.contains(QStringLiteral(" %1\n").arg(canlib::kBitrate250K))) << calls.toStdString();
        break;
    }
    case A::Vector: {
        const QString calls = fakedrivers::fakeQuery(drivers->vxlLibrary, "calls");
        EXPECT_TRUE(calls.contains("xlCanSetChannelBitrate")) << calls.toStdString();
        EXPECT_TRUE(calls.contains(" 250000")) << calls.toStdString();
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Adapters, ConnectionLoop,
    ::testing::Values(LoopCase { "RP1210ByOk", A::RP1210, true }, LoopCase { "KvaserByOk", A::Kvaser, true },
        LoopCase { "VectorByOk", A::Vector, true }, LoopCase { "RP1210AtStart", A::RP1210, false },
        LoopCase { "KvaserAtStart", A::Kvaser, false }, LoopCase { "VectorAtStart", A::Vector, false }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
