// The adapter selection window on a computer without any adapter driver:
// no RP1210 vendor, no Kvaser driver, no Vector XL library. Each tab shows
// what it can, nothing is saved or connected, and the main window builds
// its adapter window and shows it when asked.

#include "AdapterSelectionWindow.h"
#include "AdapterWindow.h"
#include "AdapterWindowTestSupport.h"
#include "ControlMainWindow.h"
#include "KvaserDriverCheck.h"
#include "VectorConnectionWindow.h"
#include "adapters/AdapterFactory.h"
#include "adapters/RP1210Support.h"
#include "adapters/TarvikVectorClient.h"
#include "bus/CANClient.h"
#include "connection/ConnectionHandler.h"
#include "core/GlobalVariables.h"
#include "kvaser/KvaserConnectionWindow.h"
#include "kvaser/KvaserDriverCheckerWidget.h"
#include "shell/AdapterConnectButton.h"
#include "shell/CANCaptureButton.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace adaptertest;

namespace {

InstalledDrivers* drivers = nullptr;

class NoDrivers : public ::testing::Environment {
public:
    void SetUp() override { drivers = new InstalledDrivers(DriverChoice { false, false, false }); }
    void TearDown() override
    {
        delete drivers;
        drivers = nullptr;
    }
};
const auto* const kNoDrivers = ::testing::AddGlobalTestEnvironment(new NoDrivers);

QString plainTextOf(const QLabel* label)
{
    QTextDocument doc;
    doc.setHtml(label->text());
    return doc.toPlainText();
}

class MissingDriversTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        GlobalSignals().rp121032_missing = false;
        ASSERT_FALSE(is_KVASER_DRIVER_INSTALLED());
        client = std::make_unique<CANClient>();
    }

    UDSConfigSettings& settings() { return *files.settings; }

    PrivateSettings files;
    std::unique_ptr<CANClient> client;
    ConnectRequests requests;
};

// Empty lists: the window sizes itself to its texts. Every tab shows its
// whole text, and no tab hides behind scroll arrows.
TEST_F(MissingDriversTest, EmptyListsKeepEveryTabWholeAndInView)
{
    AdapterWindow w(*client, AdapterWindow::MAIN, nullptr, &settings());
    w.show();
    w.resize(w.minimumSizeHint()); // as small as the window lets itself be made
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QTabBar* bar = w.tabBar();
    for (int i = 0; i < w.count(); ++i) {
        const QRect tab = bar->tabRect(i);
        EXPECT_TRUE(bar->rect().contains(tab)) << i << ": the tab is cut off or scrolled away";
        EXPECT_GE(tab.width(), bar->fontMetrics().horizontalAdvance(w.tabText(i)) + 16) << i;
    }
    for (QToolButton* arrow : bar->findChildren<QToolButton*>())
        EXPECT_FALSE(arrow->isVisible()) << "scroll arrows";
    for (int i = 0; i < w.count(); ++i) {
        w.setCurrentIndex(i);
        QCoreApplication::processEvents();
        const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
        ASSERT_TRUE(QDir().mkpath(folder));
        EXPECT_TRUE(w.grab().save(folder + QStringLiteral("/adapter_window_no_drivers_tab%1.png").arg(i)));
    }
    w.hide();
}

TEST_F(MissingDriversTest, KvaserTabIsThePageAskingForTheDriverAndTheSdk)
{
    AdapterWindow w(*client, AdapterWindow::MAIN, nullptr, &settings());
    ASSERT_EQ(w.count(), 3);
    EXPECT_EQ(w.tabText(1), "Kvaser Adapter");
    EXPECT_EQ(w.kvaserConnectionWindow(), nullptr);
    auto* page = qobject_cast<KvaserDriverCheckerWidget*>(w.kvaserWin);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(w.widget(1), page);
    EXPECT_EQ(page->label->textFormat(), Qt::RichText);
    EXPECT_TRUE(page->label->openExternalLinks());
    EXPECT_EQ(plainTextOf(page->label),
        "We detected you haven't installed Kvaser Driver or CANlib SDK. To continue to use Kvaser adapter, \n"
        "please install BOTH Kvaser Driver and Kvaser CANlib SDK: Download here");
    EXPECT_TRUE(page->label->text().contains("<u>BOTH</u>"));
    EXPECT_TRUE(page->label->text().contains("<a href=\"" + KvaserDriverCheckerWidget::DOWNLOAD_URL + "\">"));
    EXPECT_TRUE(page->label->text().contains("color:#0000ff;\">Download here"));
    EXPECT_TRUE(page->findChildren<QDialogButtonBox*>().isEmpty());
    EXPECT_TRUE(page->findChildren<QPushButton*>().isEmpty());
}

TEST_F(MissingDriversTest, VectorTabIsThePageAskingForTheDriverWithNoListsAndNoOk)
{
    // Saved so that the Vector tab would auto-connect if it had a driver.
    settings().setLastAdapterType("Vector");
    settings().setVectorAutoConnect(true);
    settings().setVectorLastName("VN1630A Channel 1");
    settings().setVectorLastChannel(2);
    const QByteArray before = files.fileBytes();
    AdapterWindow w(*client, AdapterWindow::MAIN, nullptr, &settings());
    VectorConnectionWindow* t = w.vectorWin;
    EXPECT_FALSE(t->isDriverLoaded());
    EXPECT_EQ(t->buttonBox, nullptr);
    EXPECT_EQ(t->channelDropdown, nullptr);
    EXPECT_EQ(t->baudDropdwon, nullptr);
    EXPECT_EQ(t->autoConnectCheckbox, nullptr);
    ASSERT_NE(t->missingDriverLabel, nullptr);
    EXPECT_TRUE(t->missingDriverLabel->openExternalLinks());
    EXPECT_EQ(plainTextOf(t->missingDriverLabel),
        "We detected you haven't installed Vector Driver. To continue to use Vector adapterplease install, \n"
        "Vector Driver Download here");
    EXPECT_TRUE(
        t->missingDriverLabel->text().contains("<a href=\"" + VectorConnectionWindow::DRIVER_DOWNLOAD_URL));
    // No saved settings reached the adapter client and nothing asked for a connect.
    EXPECT_EQ(AdapterFactory::vectorOf(*client).name(), "");
    EXPECT_EQ(AdapterFactory::vectorOf(*client).channel(), 0);
    EXPECT_TRUE(requests.names.isEmpty());
    EXPECT_EQ(files.fileBytes(), before);
    // show opens on the Vector page.
    w.show();
    EXPECT_EQ(w.currentIndex(), 2);
}

TEST_F(MissingDriversTest, WithoutAnRp1210VendorTheFlagIsSetAndOkSavesNothing)
{
    for (const QString& use : { AdapterWindow::MAIN, AdapterWindow::GENERATOR }) {
        GlobalSignals().rp121032_missing = false;
        requests.names.clear();
        // The defaults: RP1210 in both uses, auto-connect on.
        AdapterWindow w(*client, use, nullptr, &settings());
        AdapterSelectionWindow* t = w.rp1210Win;
        EXPECT_TRUE(GlobalSignals().rp121032_missing);
        EXPECT_EQ(t->cmbVendor->count(), 0);
        EXPECT_EQ(t->cmbDevice->count(), 0);
        EXPECT_EQ(t->cmbChannel->count(), 0);
        EXPECT_EQ(itemsOf(t->cmbBaud), QStringList { "" });
        EXPECT_TRUE(requests.names.isEmpty()) << use.toStdString();

        client->change_client_variable("Vector");
        const QByteArray before = files.fileBytes();
        w.show();
        for (QAbstractButton* b : t->buttonBox->buttons()) {
            if (t->buttonBox->buttonRole(b) == QDialogButtonBox::AcceptRole)
                b->click();
        }
        EXPECT_FALSE(w.isVisible());
        EXPECT_EQ(files.fileBytes(), before);
        EXPECT_EQ(client->adapter(), CANClient::Adapter::Vector);
        EXPECT_TRUE(requests.names.isEmpty());
        EXPECT_FALSE(files.logLines("ERROR").filter("In populateDevices: ").isEmpty());
    }
}

// The dashboards' Connect Adapter and capture buttons are gated only when no
// adapter driver of any kind is there: with neither an RP1210 vendor nor the
// Kvaser driver, a loadable Vector library (the bench's fake one, found where
// the Vector layer looks) keeps them usable; without it they are disabled.
TEST_F(MissingDriversTest, DashboardButtonsFollowALoadableVectorLibrary)
{
    CANCaptureButton::setAdapterDriverCheck({}); // the program's own check
    GlobalSignals().rp121032_missing = true;
    // What the start-up leaves without the Kvaser driver, whatever was saved.
    const QString savedType = GlobalVariables().adapterType();
    GlobalVariables().setAdapterType(CLIENT_NAMES::RP1210);
    for (const bool vector : { true, false }) {
        if (vector)
            qputenv("TARVIK_VXL_LIBRARY", QByteArray(TARVIK_FAKE_VXLAPI_LIB));
        else
            qunsetenv("TARVIK_VXL_LIBRARY");
        AdapterConnectButton connectButton;
        CANCaptureButton captureButton;
        emit GlobalSignals().GUI.DisableUserConnect(); // as the start-up does without an RP1210 vendor
        EXPECT_EQ(connectButton.isEnabled(), vector) << "Vector library present: " << vector;
        emit GlobalSignals().GUI.EnableCANDownload(); // as the connection loop does after a connect
        EXPECT_EQ(captureButton.isEnabled(), vector) << "Vector library present: " << vector;
    }
    qunsetenv("TARVIK_VXL_LIBRARY");
    GlobalVariables().setAdapterType(savedType);
    GlobalSignals().rp121032_missing = false;
}

TEST_F(MissingDriversTest, ShowOpensTheKvaserPageForASavedKvaserType)
{
    settings().setLastAdapterType_generator("Kvaser");
    AdapterWindow w(*client, AdapterWindow::GENERATOR, nullptr, &settings());
    w.show();
    EXPECT_EQ(w.currentIndex(), 1);
    EXPECT_EQ(w.currentWidget(), w.kvaserWin);
}

TEST_F(MissingDriversTest, MainWindowBuildsItsAdapterWindowHiddenAndShowsItOnConnectButtonPressed)
{
    settings().setLastAdapterType("Vector");
    {
        ControlMainWindow window(settings());
        AdapterWindow* device = window.deviceWindow;
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->use(), AdapterWindow::MAIN);
        EXPECT_EQ(device->parentWidget(), nullptr);
        EXPECT_TRUE(device->isWindow());
        EXPECT_FALSE(device->isVisible());
        emit GlobalSignals().GUI.ConnectButtonPressed();
        EXPECT_TRUE(device->isVisible());
        EXPECT_EQ(device->currentIndex(), 2);
        device->rp1210Win->reject();
        EXPECT_FALSE(device->isVisible());
    }
    ConnectionManager().shutdown();
}

} // namespace
