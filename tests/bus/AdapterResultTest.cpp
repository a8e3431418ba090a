// Typed adapter results: each outcome keeps the number and the text the
// status bars have always shown, the vendor layers sort their codes into
// the kinds, and a result is ok exactly when its text is "NO_ERRORS".

#include "adapters/AdapterResult.h"
#include "CanlibApi.h"
#include "adapters/TarvikKvaserClient.h"
#include "adapters/TarvikRP1210Client.h"
#include "adapters/TarvikVectorClient.h"
#include "bus/CANClient.h"
#include "uds/UdsLink.h"

#include <gtest/gtest.h>

namespace {

using A = CANClient::Adapter;
using K = AdapterResult::Kind;

// The text of a result as each adapter shows it.
QString textOn(A adapter, const AdapterResult& r)
{
    return CANClient::translateErrorCode(adapter, r.code());
}

TEST(AdapterResult, TheClientsOwnOutcomesKeepTheirNumbersAndTexts)
{
    struct Case {
        AdapterResult result;
        K kind;
        double code;
        const char* rp1210;
        const char* kvaser;
        const char* vector;
    } cases[] = {
        { AdapterResult::success(3), K::Ok, 3, "NO_ERRORS", "NO_ERRORS", "NO_ERRORS" },
        { AdapterResult::disconnected(), K::Disconnected, -1, "RP1210 ADAPTER IS DISCONNECTED",
            "KVASER IS DISCONNECTED", "VECTOR IS DISCONNECTED" },
        { AdapterResult::neverConnected(), K::NeverConnected, -2, "RP1210 ADAPTER HAS NEVER BEEN CONNECTED",
            "There were no messages to read", "VECTOR UNKNOWN ERROR" },
        { AdapterResult::notConnected(), K::NotConnected, -2.5, "RP1210 ADAPTER HAS NOT BEEN CONNECTED",
            "KVASER HAS NOT BEEN CONNECTED", "VECTOR HAS NOT BEEN CONNECTED" },
        { AdapterResult::refused(), K::Refused, -2.5, "RP1210 ADAPTER HAS NOT BEEN CONNECTED",
            "KVASER HAS NOT BEEN CONNECTED", "VECTOR HAS NOT BEEN CONNECTED" },
        { AdapterResult::fieldOutOfRange(), K::FieldOutOfRange, -3.5, "RP1210 ERROR", "KVASER ERROR",
            "VECTOR ERROR" },
        { AdapterResult::clientFailure(), K::ClientFailure, -3.5, "RP1210 ERROR", "KVASER ERROR",
            "VECTOR ERROR" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(int(c.result.kind()), int(c.kind)) << c.code;
        EXPECT_EQ(c.result.code(), c.code);
        EXPECT_EQ(c.result.ok(), c.kind == K::Ok) << c.code;
        EXPECT_EQ(textOn(A::RP1210, c.result), QLatin1String(c.rp1210)) << c.code;
        EXPECT_EQ(textOn(A::Kvaser, c.result), QLatin1String(c.kvaser)) << c.code;
        EXPECT_EQ(textOn(A::Vector, c.result), QLatin1String(c.vector)) << c.code;
    }
    // A default result is that of a client before its first connect.
    EXPECT_EQ(AdapterResult(), AdapterResult::neverConnected());
    // Same number, different outcome.
    EXPECT_NE(AdapterResult::refused(), AdapterResult::notConnected());
}

VectorError xlStatus(int status)
{
    VectorError e;
    e.kind = VectorError::Kind::Xl;
    e.status = status;
    return e;
}

TEST(AdapterResult, VendorCodesAreSortedIntoKinds)
{
    VectorError missing;
    missing.kind = VectorError::Kind::LibraryMissing;
    struct Case {
        A adapter;
        AdapterResult result;
        K kind;
        double code;
        const char* text;
    } cases[] = {
        { A::RP1210, TarvikRP1210Client::resultOf(0), K::Ok, 0, "NO_ERRORS" },
        { A::RP1210, TarvikRP1210Client::resultOf(127), K::Ok, 127, "NO_ERRORS" },
        { A::RP1210, TarvikRP1210Client::resultOf(128), K::AdapterError, 128, "ERR_DLL_NOT_INITIALIZED" },
        { A::RP1210, TarvikRP1210Client::resultOf(146), K::AdapterError, 146, "ERR_ADDRESS_CLAIM_FAILED" },
        { A::RP1210, TarvikRP1210Client::resultOf(137), K::TransmitQueueFull, 137, "ERR_TX_QUEUE_FULL" },
        { A::RP1210, TarvikRP1210Client::resultOf(-137), K::TransmitQueueFull, -137, "ERR_TX_QUEUE_FULL" },
        { A::RP1210, TarvikRP1210Client::resultOf(-1), K::AdapterError, -1,
            "RP1210 ADAPTER IS DISCONNECTED" },
        { A::Kvaser, TarvikKvaserClient::errorResult(canlib::kErrParam), K::AdapterError, -1.5,
            "Error in one or more parameters" },
        { A::Kvaser, TarvikKvaserClient::errorResult(canlib::kErrTxBufOverflow), K::TransmitQueueFull, -13,
            "Transmit buffer overflow" },
        { A::Kvaser, TarvikKvaserClient::errorResult(-14), K::AdapterError, -14, "KVASER UNKNOWN ERROR" },
        { A::Vector, TarvikVectorClient::errorResult(xlStatus(11)), K::TransmitQueueFull, -11,
            "XL_ERR_QUEUE_IS_FULL" },
        { A::Vector, TarvikVectorClient::errorResult(xlStatus(12)), K::AdapterError, -12,
            "XL_ERR_TX_NOT_POSSIBLE" },
        { A::Vector, TarvikVectorClient::errorResult(xlStatus(1)), K::AdapterError, -1.5, "XL_PENDING" },
        { A::Vector, TarvikVectorClient::errorResult(xlStatus(0)), K::AdapterError, -0.5, "XL_SUCCESS" },
        { A::Vector, TarvikVectorClient::errorResult(missing), K::ClientFailure, -3.5, "VECTOR ERROR" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(int(c.result.kind()), int(c.kind)) << c.text;
        EXPECT_EQ(c.result.code(), c.code) << c.text;
        const QString text = textOn(c.adapter, c.result);
        EXPECT_EQ(text, QLatin1String(c.text));
        // The typed reading and the shown text agree.
        EXPECT_EQ(c.result.ok(), text == QLatin1String("NO_ERRORS")) << c.text;
    }
}

TEST(AdapterResult, UdsLinkReturnsTheClientsResult)
{
    CANClient client;
    client.change_client_variable(QStringLiteral("RP1210"));
    const UdsLink link(client);
    // Not receiving: refused, with the text the tools show.
    const AdapterResult refused = link.send(0x4E, QByteArray(8, '\0'));
    EXPECT_EQ(refused, AdapterResult::refused());
    EXPECT_EQ(link.text(refused), QStringLiteral("RP1210 ADAPTER HAS NOT BEEN CONNECTED"));
    // A frame that is not eight bytes never reaches the adapter.
    client.generator_tx = true;
    EXPECT_EQ(link.send(0x4E, QByteArray(7, '\0')), AdapterResult::fieldOutOfRange());
    EXPECT_EQ(link.send(0x4E, QByteArray(9, '\0')), AdapterResult::fieldOutOfRange());
    client.generator_tx = false;
}

} // namespace
