// The adapter interface of the three clients: capabilities, and success
// told by the code itself, the same as its text says.

#include "CANAdapter.h"
#include "TarvikKvaserClient.h"
#include "TarvikRP1210Client.h"
#include "TarvikVectorClient.h"
#include "UDSConfigSettings.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(AdapterInterface, CapabilitiesSayWhoClaimsFiltersListsAndReassembles)
{
    TarvikRP1210Client rp1210(QStringLiteral("/nonexistent"), QStringLiteral("/nonexistent"), false);
    TarvikVectorClient vector;
    const CANAdapter& r = rp1210;
    const CANAdapter& v = vector;
    EXPECT_TRUE(r.capabilities().claimsOwnAddress);
    EXPECT_TRUE(r.capabilities().hardwareFilters);
    EXPECT_TRUE(r.capabilities().reassemblesLongMessages);
    EXPECT_FALSE(r.capabilities().listsChannels);
    EXPECT_FALSE(v.capabilities().claimsOwnAddress);
    EXPECT_FALSE(v.capabilities().hardwareFilters);
    EXPECT_FALSE(v.capabilities().reassemblesLongMessages);
    EXPECT_TRUE(v.capabilities().listsChannels);
    // The raw adapters need no protocol text; a vendor list without the
    // vendor's library gives none. In generator use the RP1210 text is the
    // generator's saved baud and channel (the defaults here), always.
    QTemporaryDir dir;
    UDSConfigSettings settings(dir.filePath(QStringLiteral("uds_config.ini")));
    EXPECT_EQ(v.savedProtocol(AdapterUse::Main, settings), std::optional<QString>(QString()));
    EXPECT_EQ(r.savedProtocol(AdapterUse::Main, settings), std::nullopt);
    EXPECT_EQ(v.savedProtocol(AdapterUse::Generator, settings), std::optional<QString>(QString()));
    EXPECT_EQ(r.savedProtocol(AdapterUse::Generator, settings),
        std::optional<QString>(QStringLiteral("J1939:Baud=Auto,Channel=1")));
}

TEST(AdapterInterface, SuccessIsTheCodeNotItsText)
{
    TarvikRP1210Client rp1210(QStringLiteral("/nonexistent"), QStringLiteral("/nonexistent"), false);
    TarvikVectorClient vector;
    const double codes[]
        = { -518, -146, -128, -13, -3.5, -2.5, -2, -1.5, -1, -0.5, 0, 1, 5, 127, 128, 146, 0.5 };
    for (const CANAdapter* a :
        { static_cast<const CANAdapter*>(&rp1210), static_cast<const CANAdapter*>(&vector) }) {
        for (double code : codes)
            EXPECT_EQ(a->succeeded(code), a->resultText(code) == QLatin1String("NO_ERRORS")) << code;
    }
    for (double code : codes)
        EXPECT_EQ(code >= 0, TarvikKvaserClient::resultTextOf(code) == QLatin1String("NO_ERRORS")) << code;
    EXPECT_TRUE(rp1210.succeeded(0));
    EXPECT_FALSE(rp1210.succeeded(128));
    EXPECT_FALSE(vector.succeeded(-0.5));
}

} // namespace
