// The restart on a landing window in this process, with the system's part
// (starting the new instance, ending this one, the message box) recorded:
// the capture is saved before the new instance starts, a good start ends
// with code 0, a failed one is logged, shown and ends with its own code.

#include "Application.h"
#include "ControlMainWindow.h"
#include "LandingPageWindow.h"
#include "Log.h"
#include "PageSelection.h"
#include "ProcessControl.h"
#include "SingleInstance.h"
#include "TestSupport.h"
#include "bus/CANDataCapture.h"
#include "core/GlobalSignals.h"
#include "core/UDSConfigSettings.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

class RestartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Log::openFile(dir.filePath(QStringLiteral("test.log"))));
        settings = std::make_unique<UDSConfigSettings>(dir.filePath(QStringLiteral("uds_config.ini")));
        settings->setNotShowLandingPage(false);
        landing = std::make_unique<LandingPageWindow>(*settings);
        landing->exitProcess = [this](int code) { steps << QStringLiteral("landing exit %1").arg(code); };
        CANDataCapture* capture = landing->pageSelectionBtn->controlMW->can_capture;
        capture->setFolder(dir.filePath(QStringLiteral("traces")));
        capture->setUi({});
        // The capture outlives the test: the connection goes with the test's
        // own receiver.
        QObject::connect(capture, &CANDataCapture::traceSaved, &receiver, [this](const QString& path) {
            steps << QStringLiteral("trace saved");
            trace = path;
        });

        actions.startNewInstance = [this](QString* error) {
            steps << QStringLiteral("start");
            traceThereAtStart = !trace.isEmpty() && QFile::exists(trace);
            if (startFails) {
                *error = QStringLiteral("no such file");
                return false;
            }
            return true;
        };
        actions.exitNow = [this](int code) { steps << QStringLiteral("exit %1").arg(code); };
        actions.showFailure = [this](const QString& text) { steps << QStringLiteral("box: ") + text; };
    }

    void TearDown() override
    {
        landing.reset();
        Log::closeFile();
    }

    QString logText() const
    {
        return QString::fromUtf8(testsupport::readFile(dir.filePath(QStringLiteral("test.log"))));
    }

    QTemporaryDir dir;
    QObject receiver; // of the test's connections to what outlives it
    std::unique_ptr<UDSConfigSettings> settings;
    std::unique_ptr<LandingPageWindow> landing;
    Application::RestartActions actions;
    QStringList steps;
    QString trace;
    bool traceThereAtStart = false;
    bool startFails = false;
};

TEST_F(RestartTest, TheCaptureIsSavedThenTheNewInstanceStartsAndThisOneEndsWithZero)
{
    emit GlobalSignals().RP1210.StartCANCapture();
    SingleInstance instance(
        nullptr, QStringLiteral("tarvik-test-%1").arg(QCoreApplication::applicationPid()));
    ASSERT_TRUE(instance.listen());

    Application::restartWith(*landing, &instance, actions);
    EXPECT_EQ(steps, (QStringList { "trace saved", "start", "exit 0" }));
    EXPECT_TRUE(traceThereAtStart);
    // The new instance finds no one to ask.
    EXPECT_FALSE(instance.isListening());
    EXPECT_FALSE(logText().contains(QStringLiteral("When restarting the software")));
}

TEST_F(RestartTest, ANewInstanceThatCannotStartIsLoggedShownAndEndsWithTheRestartFailureCode)
{
    startFails = true;
    Application::restartWith(*landing, nullptr, actions);
    EXPECT_EQ(
        steps, (QStringList { "start", "box: The software could not be restarted: no such file", "exit 3" }));
    EXPECT_EQ(ExitCode::RestartFailed, 3);
    EXPECT_TRUE(logText().contains(QStringLiteral(" ERROR (Application.cpp:")));
    EXPECT_TRUE(logText().contains(QStringLiteral("When restarting the software: no such file")));
}

TEST_F(RestartTest, AFailureInsideTheRestartEndsTheSameWay)
{
    actions.startNewInstance = [](QString*) -> bool { throw std::runtime_error("out of handles"); };
    Application::restartWith(*landing, nullptr, actions);
    EXPECT_EQ(steps, (QStringList { "box: The software could not be restarted: out of handles", "exit 3" }));
    EXPECT_TRUE(logText().contains(QStringLiteral("When restarting the software: out of handles")));
}

} // namespace
