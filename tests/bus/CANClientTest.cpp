#include "bus/CANClient.h"
#include "adapters/AdapterFactory.h"
#include "adapters/TarvikKvaserClient.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "efan/FunctionHelpers.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using A = CANClient::Adapter;

TEST(CANClient, TranslateErrorCodeOnEveryAdapter)
{
    struct Case {
        A adapter;
        double code;
        const char* text; // nullptr: any failure text
    } cases[] = {
        { A::Kvaser, -2.5, "KVASER HAS NOT BEEN CONNECTED" },
        { A::Vector, -2.5, "VECTOR HAS NOT BEEN CONNECTED" },
        { A::RP1210, -2.5, nullptr },
        { A::RP1210, 5, "NO_ERRORS" },
        { A::Kvaser, 5, "NO_ERRORS" },
        { A::Vector, 5, "NO_ERRORS" },
        { A::Kvaser, -13, "Transmit buffer overflow" },
        { A::Kvaser, -14, "KVASER UNKNOWN ERROR" },
        { A::Kvaser, -17, " A DLL seems to have wrong version" },
        { A::Kvaser, -1.5, "Error in one or more parameters" },
        { A::Kvaser, -2, "There were no messages to read" },
        { A::Kvaser, -1, "KVASER IS DISCONNECTED" },
        { A::Kvaser, -3.5, "KVASER ERROR" },
        { A::Vector, -1.5, "XL_PENDING" },
        { A::Vector, -0.5, "XL_SUCCESS" },
        { A::Vector, -2, "VECTOR UNKNOWN ERROR" },
        { A::Vector, -518, "XL_ERR_UNKNOWN_FLAG" },
        { A::Vector, -1, "VECTOR IS DISCONNECTED" },
        { A::RP1210, 140, "ERR_RX_QUEUE_CORRUPT" },
        { A::RP1210, 128, "ERR_DLL_NOT_INITIALIZED" },
        { A::RP1210, 146, "ERR_ADDRESS_CLAIM_FAILED" },
        { A::RP1210, 127, "NO_ERRORS" },
        { A::RP1210, -2, nullptr },
        { A::RP1210, -1, nullptr },
        { A::RP1210, -3.5, nullptr },
        { A::RP1210, -1.5, nullptr },
    };
    for (const Case& c : cases) {
        const QString got = CANClient::translateErrorCode(c.adapter, c.code);
        if (c.text)
            EXPECT_EQ(got, QString::fromLatin1(c.text)) << c.code;
        else
            EXPECT_TRUE(!got.isEmpty() && got != QLatin1String("NO_ERRORS"))
                << c.code << " " << got.toStdString();
    }
}

TEST(CANClient, IdentifiersBothWays)
{
    struct Case {
        int pri;
        quint32 pgn;
        int sa, da;
        quint32 id;
    } cases[] = {
        { 6, 0xEE00, 0xF9, 0xFF, 0x18EEFFF9 }, { 6, 0xEA00, 0xF9, 0x4E, 0x18EA4EF9 },
        { 6, 0xFEEE, 0xF9, 0x12, 0x18FEEEF9 }, { 6, 0xF000, 0xF9, 0x4E, 0x18F000F9 },
        { 6, 0xE04E, 0xF9, 0x4E, 0x18E04EF9 }, { 6, 0xE000, 0xF9, 0x4E, 0x18E04EF9 },
        { 7, 0x1FECA, 0x35, 0xFF, 0x1DFECA35 }, // data page 1
    };
    for (const Case& c : cases)
        EXPECT_EQ(generate_29_bit_id(c.pri, c.pgn, c.sa, c.da).value_or(0), c.id) << std::hex << c.pgn;

    for (auto [pri, pgn, sa, da] : { std::tuple { 8, 0xFECA, 0, 0 }, std::tuple { 6, 0x40000, 0, 0 },
             std::tuple { 6, 0xFECA, 256, 0 }, std::tuple { -1, 0xFECA, 0, 0 } })
        EXPECT_FALSE(generate_29_bit_id(pri, pgn, sa, da).has_value()) << pri << " " << pgn << " " << sa;

    const J1939Id uds = decode_29_bit_id(0x18DAFA4E);
    EXPECT_EQ(uds.priority, 6);
    EXPECT_EQ(uds.pgn, 0xDA00u);
    EXPECT_EQ(uds.source, 0x4E);
    EXPECT_EQ(uds.destination, 0xFA);
    const J1939Id dm1 = decode_29_bit_id(0x18FECA35);
    EXPECT_EQ(dm1.pgn, 0xFECAu);
    EXPECT_EQ(dm1.destination, 0xFF);
    // The data page stays part of the group: such a frame is another group.
    EXPECT_EQ(decode_29_bit_id(0x19FECA35).pgn, 0x1FECAu);
}

TEST(CANClient, SendWithoutReceivingIsRefusedAndNotCaptured)
{
    CANClient client;
    QSignalSpy captured(&GlobalSignals().RP1210, &RP1210SignalsContainer::SendDataToCANCapture);
    GlobalVariables().can_capturing = true;
    EXPECT_EQ(client.tx(0xEA4E, 6, 0xF9, 0x4E, QByteArray::fromHex("DAFE00")), AdapterResult::refused());
    EXPECT_EQ(
        client.tx(0xEA4E, 8, 0xF9, 0x4E, QByteArray::fromHex("DAFE00")), AdapterResult::fieldOutOfRange());
    GlobalVariables().can_capturing = false;
    EXPECT_EQ(captured.count(), 0);
}

TEST(CANClient, ChangeClientVariableByName)
{
    CANClient client;
    client.change_client_variable(QStringLiteral("vector"));
    EXPECT_EQ(client.clientName(), QStringLiteral("Vector"));
    client.change_client_variable(QStringLiteral("Nonsense"));
    EXPECT_EQ(client.clientName(), QStringLiteral("Vector"));
    client.change_client_variable(QStringLiteral("RP1210"));
    EXPECT_EQ(client.clientName(), QStringLiteral("RP1210"));
    // Without the Kvaser driver the Kvaser client is absent and cannot be chosen.
    if (!AdapterFactory::kvaserOf(client)) {
        client.change_client_variable(QStringLiteral("kvaser"));
        EXPECT_EQ(client.clientName(), QStringLiteral("RP1210"));
    }
    EXPECT_EQ(client.connectionResult(), AdapterResult::neverConnected());
    EXPECT_EQ(client.client_id(), -2);
}

} // namespace
