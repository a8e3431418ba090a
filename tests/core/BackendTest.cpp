// The owner of the bus side: what it builds, and the order in which it
// starts and stops its parts around the clients and the connection loop.

#include "core/Backend.h"
#include "Log.h"
#include "TestSupport.h"
#include "bus/CANClient.h"
#include "bus/CANDataCapture.h"
#include "connection/ConnectionHandler.h"
#include "core/GlobalSignals.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>

namespace {

TEST(Backend, TheProgramsClientsLoopAndCaptureAreTheOwnersOwn)
{
    Backend& owner = backend();
    EXPECT_EQ(&TarvikClient(), &owner.mainClient());
    EXPECT_EQ(&GeneratorClient(), &owner.generatorClient());
    EXPECT_NE(&owner.mainClient(), &owner.generatorClient());
    EXPECT_EQ(&ConnectionManager(), &owner.connection());
}

TEST(Backend, PartsStartAfterTheLoopAndStopBeforeKillThreadsInTheirOrder)
{
    QTemporaryDir logDir;
    const QString logPath = logDir.filePath("test.log");
    ASSERT_TRUE(Log::openFile(logPath));
    {
        Backend owner;
        QStringList steps;
        QObject context;
        GlobalSignalsContainer& hub = GlobalSignals();
        QObject::connect(&hub.RP1210, &RP1210SignalsContainer::StopCANCapture, &context,
            [&] { steps << QStringLiteral("StopCANCapture"); });
        QObject::connect(&hub, &GlobalSignalsContainer::KillThreads, &context,
            [&] { steps << QStringLiteral("KillThreads"); });
        QObject::connect(&hub.RP1210, &RP1210SignalsContainer::DisconnectAdapter, &context,
            [&] { steps << QStringLiteral("DisconnectAdapter"); });
        const auto part = [&](const QString& name, bool ends) {
            return Backend::Part { name, [&steps, name] { steps << name + QStringLiteral(" start"); },
                [&steps, name] { steps << name + QStringLiteral(" stop"); },
                [&steps, name, ends](std::chrono::milliseconds) {
                    steps << name + QStringLiteral(" join");
                    return ends;
                } };
        };
        owner.addPart(part(QStringLiteral("fan handler"), true));
        owner.addPart(part(QStringLiteral("gauge decoder"), false));
        EXPECT_TRUE(steps.isEmpty());

        owner.start();
        EXPECT_TRUE(owner.connection().isRunning());
        owner.start(); // parts start once
        owner.addPart(part(QStringLiteral("late part"), true)); // starts at once
        EXPECT_EQ(steps, (QStringList { "fan handler start", "gauge decoder start", "late part start" }));
        steps.clear();

        owner.stopCapture();
        owner.stopThreads();
        EXPECT_FALSE(owner.joinThreads(std::chrono::milliseconds(2000)));
        EXPECT_FALSE(owner.connection().isThreadAlive());
        EXPECT_EQ(steps,
            (QStringList { "StopCANCapture", "fan handler stop", "gauge decoder stop", "late part stop",
                "KillThreads", "DisconnectAdapter", "fan handler join", "gauge decoder join",
                "late part join" }));
    }
    Log::closeFile();
    const QString log = QString::fromUtf8(testsupport::readFile(logPath));
    EXPECT_TRUE(log.contains(QStringLiteral("Unclosed thread: gauge decoder. Alive: True. Daemon: False")));
    EXPECT_FALSE(log.contains(QStringLiteral("Unclosed thread: fan handler")));
}

TEST(Backend, APartWithAnOwnerGoesWithIt)
{
    Backend owner;
    int stops = 0;
    auto* window = new QObject;
    owner.addPart({ QStringLiteral("window's handler"), {}, [&] { ++stops; }, {} }, window);
    owner.addPart({ QStringLiteral("for the run"), {}, [&] { stops += 10; }, {} });
    EXPECT_EQ(owner.parts().size(), 2u);
    delete window;
    ASSERT_EQ(owner.parts().size(), 1u);
    EXPECT_EQ(owner.parts().front().name, QStringLiteral("for the run"));
    owner.stopThreads();
    EXPECT_EQ(stops, 10);
}

TEST(Backend, StandardFramesOfTheMainClientReachTheCapture)
{
    Backend owner;
    QTemporaryDir traces;
    owner.capture().setFolder(traces.path());
    owner.capture().startCANdump();
    emit owner.mainClient().StandardFrameReceived(0x123, QByteArray::fromHex("0102"));
    emit owner.generatorClient().StandardFrameReceived(0x124, QByteArray::fromHex("03"));
    EXPECT_EQ(owner.capture().entryCount(), 1);
    owner.capture().stopCANdump();
}

} // namespace
