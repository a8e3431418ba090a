// Connection status texts: every text exactly, and the signals each builder
// emits before it returns, in order.

#include "connection/StatusBarMessages.h"
#include "core/GlobalSignals.h"

#include <gtest/gtest.h>

#include <ostream>

#include <functional>

// Readable QString values in failure messages.
static void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Records StatusBarError and DisableLoginMenuAction as they are emitted.
class Recorder : public QObject {
public:
    Recorder()
    {
        connect(&GlobalSignals(), &GlobalSignalsContainer::StatusBarError, this, [this](const QVariant& v) {
            events << QStringLiteral("StatusBarError(%1:%2)")
                          .arg(QString::fromLatin1(v.typeName()), v.toString());
        });
        connect(&GlobalSignals().GUI, &GUISignalsContainer::DisableLoginMenuAction, this, [this](bool b) {
            events << QStringLiteral("DisableLoginMenuAction(%1)").arg(b ? "true" : "false");
        });
    }
    QStringList events;
};

struct TextCase {
    const char* what;
    std::function<QString()> build;
    QString text;
    QStringList events;
};

} // namespace

TEST(StatusBarMessages, ConstantTexts)
{
    EXPECT_EQ(StatusBarMessageHandler::PLEASE_SELECT_DEVICE,
        QStringLiteral("Please Select Datalink Device Using 'Connect Adapter's Button"));
    EXPECT_EQ(StatusBarMessageHandler::UNABLE_TO_CONNECT,
        QStringLiteral("RP1210 Adapter Not Detected. Please select a new device, or wait to attempt to "
                       "connect automatically."));
    EXPECT_EQ(StatusBarMessageHandler::UNABLE_TO_LOAD_DLL,
        QStringLiteral("Unable to load RP1210 adapter drivers."));
    EXPECT_EQ(StatusBarMessageHandler::RP121032_MISSING,
        QStringLiteral("RP1210 drivers not detected. Please install RP1210 drivers for your adapter."));
    EXPECT_EQ(StatusBarMessageHandler_nonRP1210::UNABLE_TO_CONNECT,
        QStringLiteral("%s Adapter Not Detected. Please select a new device, or wait to attempt to "
                       "connect automatically."));
}

TEST(StatusBarMessages, BuiltTextsAndTheirSignals)
{
    auto& rp = StatusBarMessages();
    auto& other = StatusBarMessages_nonRP1210();
    const QString rpNotDetected = QStringLiteral("RP1210 Adapter Not Detected. Please select a new device, "
                                                 "or wait to attempt to connect automatically.");
    const QStringList failed = { QStringLiteral("DisableLoginMenuAction(true)") };

    const TextCase cases[] = {
        { "RP1210 connect refused", [&] { return rp.UnableToConnect(128); }, rpNotDetected,
            { "StatusBarError(int:128)", "DisableLoginMenuAction(true)" } },
        { "RP1210 never connected", [&] { return rp.UnableToConnect(-2.5); }, rpNotDetected,
            { "StatusBarError(double:-2.5)", "DisableLoginMenuAction(true)" } },
        { "RP1210 exception", [&] { return rp.UnableToConnect(-3.5); }, rpNotDetected,
            { "StatusBarError(double:-3.5)", "DisableLoginMenuAction(true)" } },
        { "vendor not valid", [&] { return rp.UnableToLoadDLL(128); },
            QStringLiteral("Unable to load RP1210 adapter drivers."), { "StatusBarError(int:128)" } },
        { "online, no part number",
            [&] { return rp.AdapterOnlineNoPN(QStringLiteral("DPA 5 Dual CAN"), 0, 1); },
            QStringLiteral(
                "Connected: DPA 5 Dual CAN   CID: 0    Channel: 1    No Controller Part Number Read"),
            {} },
        { "connected, nothing read", [&] { return rp.SuccessfullyConnected(QStringLiteral("DPA 5"), 1, 2); },
            QStringLiteral("Connected: DPA 5   CID: 1   Channel: 2   "),
            { "DisableLoginMenuAction(false)" } },
        { "connected, part number",
            [&] {
                return rp.SuccessfullyConnected(QStringLiteral("DPA 5"), 1, 2, QStringLiteral("58KA0451"));
            },
            QStringLiteral("Connected: DPA 5   CID: 1   Channel: 2      PN: 58KA0451"),
            { "DisableLoginMenuAction(false)" } },
        { "connected, part numbers and revision",
            [&] {
                return rp.SuccessfullyConnected(QStringLiteral("Kvaser Leaf"), 65, 0,
                    QStringLiteral("58KA0451 | QK1729073412"), QStringLiteral("B"));
            },
            QStringLiteral("Connected: Kvaser Leaf   CID: 65   Channel: 0      PN: 58KA0451 | QK1729073412   "
                           "Software Revision: B"),
            { "DisableLoginMenuAction(false)" } },
        { "connected, revision only",
            [&] {
                return rp.SuccessfullyConnected(
                    QStringLiteral("DPA 5"), 1, 2, QString(), QStringLiteral("02"));
            },
            QStringLiteral("Connected: DPA 5   CID: 1   Channel: 2      Software Revision: 02"),
            { "DisableLoginMenuAction(false)" } },
        { "Vector connect failed", [&] { return other.UnableToConnect(QStringLiteral("Vector"), -1); },
            QStringLiteral(
                "Vector Adapter Not Detected. Please select a new device, or wait to attempt to connect "
                "automatically."),
            { "StatusBarError(int:-1)", "DisableLoginMenuAction(true)" } },
        { "Kvaser connect failed", [&] { return other.UnableToConnect(QStringLiteral("Kvaser"), -1.5); },
            QStringLiteral(
                "Kvaser Adapter Not Detected. Please select a new device, or wait to attempt to connect "
                "automatically."),
            { "StatusBarError(double:-1.5)", "DisableLoginMenuAction(true)" } },
        { "Kvaser online, no part number",
            [&] { return other.AdapterOnlineNoPN(QStringLiteral("Kvaser Leaf Light v2"), 3, 0); },
            QStringLiteral(
                "Connected: Kvaser Leaf Light v2   CID: 3    Channel: 0    No Controller Part Number Read"),
            {} },
    };

    for (const TextCase& c : cases) {
        Recorder recorder;
        EXPECT_EQ(c.build(), c.text) << c.what;
        EXPECT_EQ(recorder.events, c.events) << c.what;
    }
}
