// The main window connected to the simulated controllers through the
// bench's RP1210 driver: the status bar shows the adapter and the
// controllers' part numbers, and a screenshot is saved for a look.

#include "BusPeer.h"
#include "ControlMainWindow.h"
#include "ControllerBench.h"
#include "ControllerFactory.h"
#include "bus/CANClient.h"
#include "connection/ConnectionHandler.h"
#include "core/Backend.h"
#include "core/GlobalSignals.h"
#include "core/UDSConfigSettings.h"
#include "shell/MainStatusBar.h"

#include <QDir>
#include <QLabel>

#include <gtest/gtest.h>

using namespace buspeer;

namespace {

FakeDrivers* drivers = static_cast<FakeDrivers*>(::testing::AddGlobalTestEnvironment(new FakeDrivers));

TEST(MainWindowConnected, ShowsTheControllersFoundAndSavesAScreenshot)
{
    bench::ControllerBench controllers;
    for (const char* kind : { "efan", "ecp", "btms" })
        ASSERT_TRUE(controllers.add(bench::makeController(kind)));
    std::string error;
    ASSERT_TRUE(controllers.start(vbus::busNameFromEnvironment(), &error)) << error;

    backend().start(); // as the start-up does before the windows
    ControlMainWindow window;
    window.show();
    emit GlobalSignals().RP1210.StartConnect();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return window.status->currentMessage().contains(QStringLiteral("PN: ")); }, 60000))
        << window.status->currentMessage().toStdString();
    const QString text = window.status->currentMessage();
    EXPECT_TRUE(text.startsWith(QStringLiteral("Connected: Tarvik Bench Fake RP1210 Adapter   CID: ")));
    EXPECT_TRUE(text.contains(QStringLiteral("58KA0451"))) << text.toStdString();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return window.status->error_label->text().contains("msg/sec"); }, 60000));
    // The result codes read as the main client's texts.
    EXPECT_TRUE(window.status->error_label->text().contains(QStringLiteral("NO_ERRORS")))
        << window.status->error_label->text().toStdString();

    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    EXPECT_TRUE(window.grab().save(folder + QStringLiteral("/main_window_connected.png")));

    // Everything on the bus ends here, before the process's own shutdown.
    ConnectionManager().shutdown();
    TarvikClient().stop_rx();
    TarvikClient().disconnect();
    controllers.stop();
}

} // namespace
